#pragma once
// The command line, read once before anything runs into one record that the
// dialog run and the silent run take.

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Splits a Windows command line by the C runtime's rules (the first element is
// the program name, which ends at the first space or tab outside quotes).
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// What the command line asks for. The program knows four switches,
// "/silent", "/uninstall", "/force" and "/source BASE_URL", in any letter
// case (simple case folding), anywhere after the program name.
struct Options {
  bool silent = false;
  bool force = false;
  // "/uninstall" was given, or the program runs under the uninstaller's name.
  bool uninstall = false;
  // Every other argument, as a command line would quote it, in order. A
  // silent run refuses the first; the dialog run ignores them all.
  std::vector<std::string> unknown;
  // The base URLs of "/source", in the order given: copies of the channel
  // asked before the built-in sources. Each is an https URL (sourceBase).
  std::vector<std::string> sources;
  // Why a "/source" was not taken (no URL after it, or not an https base
  // URL); "" when every one was. A silent run refuses it as it refuses an
  // unknown switch.
  std::string sourceFault;
};

// Reads `args` (args[0] is the program name, never a switch). `programFile`
// is the file the process runs from, a path or a bare name: when its last
// name is the uninstaller's ("Удалить Tarvik Edit.exe", compared without
// regard to letter case), the run uninstalls as if "/uninstall" were given.
Options readOptions(const std::vector<std::string>& args, std::string_view programFile);

}  // namespace tarvik
