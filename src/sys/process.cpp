#include "process.h"

#include "log.h"
#include "paths.h"
#include "process_common.h"
#include "text.h"

namespace tarvik {

RunOutput run(const std::string& program, const std::vector<std::string>& args) {
  RunOutput result = runProgram(program, args);
  // Appended piece by piece here and below: gcc 12 at -O3 takes
  // `"literal" + std::string&&` for an overlapping copy (-Wrestrict).
  std::string line = "run " + program;
  if (!args.empty()) {
    line += ' ';
    line += quoteCommandLine(args);
  }
  line += ": ";
  line += result.outcome ? "exit status 0" : result.outcome.error();
  const std::string output = logExcerpt(result.output, kLoggedOutput);
  line += output.empty() ? ", no output" : ", output: " + output;
  logLine(line);
  return result;
}

std::string quoteCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i) line += ' ';
    bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quoted) line += '"';
    // Backslashes mean themselves unless a double quote follows them; so a run
    // of them is held back until we know what comes next.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      line += c;
      backslashes = 0;
    }
    line.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) line += '"';
  }
  return line;
}

bool isBareName(std::string_view program) {
  return !program.empty() && program != "." && program != ".." &&
         program.find_first_of("/\\:") == std::string_view::npos;
}

std::vector<std::string> searchFolders(std::string_view pathValue, char listSep, char pathSep) {
  std::vector<std::string> folders;
  for (std::size_t i = 0; i <= pathValue.size();) {
    std::size_t j = pathValue.find(listSep, i);
    if (j == std::string_view::npos) j = pathValue.size();
    std::string_view entry = pathValue.substr(i, j - i);
    // Windows tolerates PATH entries written in double quotes.
    if (pathSep == '\\' && entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (isFullPath(entry, pathSep)) folders.emplace_back(entry);
    i = j + 1;
  }
  return folders;
}

std::vector<std::string> windowsProgramNames(std::string_view program, std::optional<std::string_view> pathext) {
  std::string_view list = pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> extensions;
  for (std::size_t i = 0; i <= list.size();) {
    std::size_t j = list.find(';', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view ext = list.substr(i, j - i);
    i = j + 1;
    if (ext.empty()) continue;
    std::string e(ext);
    if (e[0] != '.') e.insert(e.begin(), '.');
    if (equalsIgnoringCase(e, ".exe") || equalsIgnoringCase(e, ".com")) extensions.push_back(e);
  }

  std::size_t dot = program.rfind('.');
  if (dot != std::string_view::npos) {
    for (const auto& e : extensions) {
      if (equalsIgnoringCase(program.substr(dot), e)) return {std::string(program)};
    }
  }
  std::vector<std::string> names;
  for (const auto& e : extensions) names.push_back(std::string(program) + e);
  return names;
}

std::string startError(std::string_view what, std::string_view reason) {
  return "start " + std::string(what) + ": " + std::string(reason);
}

std::string deferredDeletionCommand() {
  // /S: the interpreter drops the first and the last double quote of what
  // follows /C and runs the rest as it stands, whatever quotes it holds.
  // The file is not in the line at all: it arrives in the variable. The
  // interpreter replaces %NAME% once and does not look for "%" in what it put
  // there; put between double quotes, "&", "^", "|", "<" and ">" of the value
  // are plain characters too, and a Windows path holds no double quote that
  // could end them early. /V:OFF keeps "!" plain whatever the registry says.
  // (Some interpreters do expand the value again: deferredDeletionPlace keeps
  // the profile's part of the path out of the value where it can.)
  const std::string file = std::string("\"%") + kDeleteFileVariable + "%\"";
  // The process's end is the end of the pipe, not a guess at how long it
  // takes. One del, with no loop of pauses (a pattern that endpoint
  // protection flags): a copy that an antivirus still holds then stays in
  // the temporary folder, which Windows cleans up itself.
  const std::string line = "(set /p TARVIK_WAIT=) & del /F /Q " + file;
  return "cmd /D /V:OFF /S /C \"" + line + "\"";
}

std::optional<DeletionPlace> deferredDeletionPlace(const std::string& path, const std::string& systemFolder) {
  if (!isFullPath(path, '\\')) return std::nullopt;
  const std::string clean = cleanPath(path, '\\');
  const std::size_t cut = clean.find_last_of('\\');
  std::string name = clean.substr(cut + 1);
  if (name.empty()) return std::nullopt;  // "C:\"
  if (clean.starts_with("\\\\")) return DeletionPlace{systemFolder, clean};
  // "C:\x" keeps the separator of its parent, the root "C:\".
  return DeletionPlace{clean.substr(0, cut == 2 ? 3 : cut), std::move(name)};
}

std::optional<std::string> findProgram(const std::string& program) {
  if (!isBareName(program)) return std::nullopt;
  return findOnPath(program);
}

Result<std::string> locateProgram(const std::string& program) {
  if (!isBareName(program)) return Error{startError(program, "not a bare program name")};
  if (auto path = findOnPath(program)) return *path;
  return Error{startError(program, "no such program on PATH")};
}

}  // namespace tarvik
