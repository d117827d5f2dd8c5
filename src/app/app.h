#pragma once
// The entry: start-up order, language detection and the command-line switch.

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Language code for a Windows LANGID by its primary language (low 10 bits).
std::string detectLang(unsigned langId);

// Splits a Windows command line by the C runtime's rules (the first element is
// the program name, which ends at the first space or tab outside quotes).
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// True when an argument after the program name equals `name` (a switch in
// lower case, "/silent") under simple Unicode case folding.
bool hasSwitch(const std::vector<std::string>& args, std::string_view name);

// hasSwitch(args, "/uninstall").
bool hasUninstallSwitch(const std::vector<std::string>& args);

// The exit status when another copy of the program runs already.
inline constexpr int kExitAnotherCopy = 7;

// The whole run, installer or uninstaller, on the calling (initial) thread;
// with "/silent" the run of silent.h, without a window. args[0] is the
// program name. Returns the exit status: 0, or kExitAnotherCopy when another
// copy runs, or silent mode's status.
int appMain(const std::vector<std::string>& args);

}  // namespace tarvik
