#pragma once
// What the two layers of `run` (process_posix.cpp, process_win32.cpp) share:
// how a bare program name is looked up. Portable, so it is tested natively
// as well as under Wine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "result.h"

namespace tarvik {

// True for a plain file name: not empty, not "." or "..", and free of '/',
// '\\' and ':' (a name with a folder or drive in it is never looked up).
bool isBareName(std::string_view program);

// The folders of a search-path value such as PATH, in order: the value split
// at `listSep` (';' on Windows, ':' elsewhere). Empty and relative entries are
// skipped, since both would mean the current folder. `pathSep` is the
// platform's folder separator and decides what counts as absolute.
std::vector<std::string> searchFolders(std::string_view pathValue, char listSep, char pathSep);

// The file names under which `program` is looked for in each folder on
// Windows, from PATHEXT (no value or "" means ".COM;.EXE;.BAT;.CMD"): the name
// alone when it already ends in one of the extensions, else the name with
// each extension in turn. Only program images (.exe, .com) are kept: a batch
// file would run through cmd.exe, which parses its command line by other
// rules, and the arguments would no longer arrive whole.
std::vector<std::string> windowsProgramNames(std::string_view program, std::optional<std::string_view> pathext);

// The executable that `program` names in the folders of PATH (with the
// PATHEXT names on Windows); no value when there is none. Implemented by
// each platform layer.
std::optional<std::string> findOnPath(const std::string& program);

// The full path that `run` starts for `program`, or the start error saying
// why there is none (not a bare name, not on PATH).
Result<std::string> locateProgram(const std::string& program);

// `run` without its line in the log: what each platform layer implements.
RunOutput runProgram(const std::string& program, const std::vector<std::string>& args);

// The most bytes of a program's output that its line in the log holds.
inline constexpr std::size_t kLoggedOutput = 600;

// "start <what>: <reason>", the error of a program that could not be started.
std::string startError(std::string_view what, std::string_view reason);

}  // namespace tarvik
