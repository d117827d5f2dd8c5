#include "options.h"

#include "process.h"
#include "registration.h"
#include "sources.h"
#include "text.h"

namespace tarvik {

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };

  // The program name: quotes group, backslashes are plain characters.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      program += c;
    }
  }
  args.push_back(program);

  for (;;) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the next round as a delimiter.
        } else {
          arg.append(n, '\\');
        }
      } else if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote; quoting goes on
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else if (!inQuotes && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Options readOptions(const std::vector<std::string>& args, std::string_view programFile) {
  Options options;
  // The copy in the plug-in folder is what a user double-clicks to remove
  // it; Windows compares file names without regard to case, and so does this.
  const auto slash = programFile.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? programFile : programFile.substr(slash + 1);
  options.uninstall = foldCase(name) == foldCase(kUninstallerName);
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::string word = foldCase(args[k]);
    if (word == "/silent") {
      options.silent = true;
    } else if (word == "/force") {
      options.force = true;
    } else if (word == "/uninstall") {
      options.uninstall = true;
    } else if (word == "/source") {
      if (k + 1 == args.size()) {
        if (options.sourceFault.empty()) options.sourceFault = "/source needs a URL after it";
        continue;
      }
      auto base = sourceBase(args[++k]);
      if (base) {
        options.sources.push_back(*base);
      } else if (options.sourceFault.empty()) {
        options.sourceFault = "/source " + base.error();
      }
    } else {
      options.unknown.push_back(quoteCommandLine({args[k]}));
    }
  }
  return options;
}

}  // namespace tarvik
