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

namespace {

// Whether `part` of a path may stand between double quotes on the command
// interpreter's line as the plain text it is. The interpreter expands "%"
// even there (and "!", should delayed expansion be on after all), a '"'
// would end the quotes and let "&", "|", "<", ">" and "^" be commands again;
// del takes "*" and "?" as wildcards, and a name of only dots (or spaces) as
// a folder whose files all go. Hence a short list of characters that are
// plain everywhere, rather than a list of those to avoid. The Russian
// letters are there for the uninstaller's own name; `dollar` lets a UNC
// path's hidden share ("users$") through, a character cmd gives no meaning.
bool plainForInterpreter(std::string_view part, bool dollar) {
  bool named = false;
  for (std::size_t i = 0; i < part.size();) {
    char32_t c = 0;
    if (!nextCodePoint(part, i, c)) return false;
    const bool russian = (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451;  // А..я, Ё, ё
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::u32string_view(U" .-_()").find(c) != std::u32string_view::npos || russian ||
                       (dollar && c == '$');
    if (!plain) return false;
    named = named || (c != '.' && c != ' ');
  }
  return named;
}

}  // namespace

Result<DeferredDeletion> deferredDeletion(const std::string& path, const std::string& systemFolder) {
  if (!isFullPath(path, '\\')) return Error{"not a full path"};
  const std::string clean = cleanPath(path, '\\');
  const std::size_t cut = clean.find_last_of('\\');
  const std::string name = clean.substr(cut + 1);
  if (name.empty()) return Error{"not a file's path"};  // "C:\"
  const bool unc = clean.starts_with("\\\\");
  if (unc) {
    for (std::size_t at = 2; at <= cut;) {
      const std::size_t end = clean.find('\\', at);
      const std::string_view folder = std::string_view(clean).substr(at, end - at);
      if (!plainForInterpreter(folder, true)) {
        return Error{"the command interpreter could misread the folder name \"" + std::string(folder) + "\""};
      }
      at = end + 1;
    }
  }
  if (!plainForInterpreter(name, false)) {
    return Error{"the command interpreter could misread the file name \"" + name + "\""};
  }
  // /S: the interpreter drops the first and the last double quote of what
  // follows /C and runs the rest as it stands, the quotes around the file
  // included. /V:OFF keeps "!" plain whatever the registry says. The
  // process's end is the end of the pipe, not a guess at how long it takes.
  // One del, with no loop of pauses (a pattern that endpoint protection
  // flags): a copy that an antivirus still holds then stays in the temporary
  // folder, which Windows cleans up itself.
  const std::string target = unc ? clean : name;
  const std::string line = "(set /p TARVIK_WAIT=) & del /F /Q \"" + target + "\"";
  // "C:\x" keeps the separator of its parent, the root "C:\".
  return DeferredDeletion{unc ? systemFolder : clean.substr(0, cut == 2 ? 3 : cut),
                          "cmd /D /V:OFF /S /C \"" + line + "\""};
}

bool isUninstallerCopyName(std::string_view name) {
  if (!name.starts_with(kUninstallerCopyPrefix) || !name.ends_with(".tmp")) return false;
  name.remove_prefix(std::string_view(kUninstallerCopyPrefix).size());
  name.remove_suffix(4);
  // Three numbers joined by "-": the process id and the unique suffix.
  int numbers = 0;
  for (std::size_t at = 0; at <= name.size(); ++numbers) {
    const std::size_t end = std::min(name.find('-', at), name.size());
    if (end == at || end - at > 20) return false;
    for (std::size_t k = at; k < end; ++k) {
      if (name[k] < '0' || name[k] > '9') return false;
    }
    at = end + 1;
  }
  return numbers == 3;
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
