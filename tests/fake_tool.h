#pragma once
// Fake console tools for the process and registration tests. A fake placed
// under a tool's name first on PATH appends each run's arguments to the file
// named by FAKE_RECORD (the count on a line, then every argument followed by
// a NUL byte) and then does what these variables say:
//   FAKE_MODE    "interleave": writes out1, err (to standard error), out2;
//                "stdin": reports how many bytes its input held ("stdin:N",
//                or "stdin:blocked" when the input does not end within 10 s);
//                "wait" (Windows only): runs until its input ends, two minutes
//                at most; "handle": writes "leaked" through the descriptor or handle
//                number FAKE_HANDLE; "crash": dies abnormally
//   FAKE_OUTPUT  printed to standard output at the end
//   FAKE_EXIT    the exit status
// Natively the fake is a bash script; on Windows a copy of fake_tool.exe.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_dir.h"

namespace tarvik::test {

using Runs = std::vector<std::vector<std::string>>;

#ifdef _WIN32
inline constexpr char kPathListSep = ';';
#else
inline constexpr char kPathListSep = ':';
#endif

inline constexpr const char* kFakeScript = R"SH(#!/bin/bash
if [ -n "$FAKE_RECORD" ]; then
  printf '%s\n' "$#" >> "$FAKE_RECORD"
  if [ $# -gt 0 ]; then printf '%s\0' "$@" >> "$FAKE_RECORD"; fi
fi
case "$FAKE_MODE" in
  interleave) printf 'out1\n'; printf 'err\n' >&2; printf 'out2\n' ;;
  stdin) n=$(/usr/bin/timeout 10 /usr/bin/wc -c) || n=blocked; printf 'stdin:%s\n' "$n" ;;
  handle) { printf leaked >&"$FAKE_HANDLE"; } 2>/dev/null ;;
  crash) kill -KILL $$ ;;
esac
printf '%s' "$FAKE_OUTPUT"
exit "${FAKE_EXIT:-0}"
)SH";

// Places a fake named `name` into `folder` (as name.exe on Windows).
inline void installFakeTool(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  fs::copy_file(fs::path(TARVIK_FAKE_TOOL), folder / (name + ".exe"), fs::copy_options::overwrite_existing);
#else
  fs::path file = folder / name;
  std::ofstream(file, std::ios::binary) << kFakeScript;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
}

// The runs recorded in `file`, each the list of its arguments; none when the
// file does not exist.
inline Runs readRecord(const std::string& file) {
  std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Runs runs;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string::npos) break;
    std::size_t count = std::stoul(text.substr(i, eol - i));
    i = eol + 1;
    std::vector<std::string> args;
    for (std::size_t k = 0; k < count && i < text.size(); ++k) {
      std::size_t nul = text.find('\0', i);
      if (nul == std::string::npos) nul = text.size();
      args.push_back(text.substr(i, nul - i));
      i = nul + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

// A folder of fakes first on PATH, all recording into one file, with the
// FAKE_* variables cleared; everything is put back when it goes.
class FakeTools {
 public:
  explicit FakeTools(std::initializer_list<std::string> names) {
    for (const auto& n : names) installFakeTool(dir_.path(), n);
  }
  Runs runs() const { return readRecord(record_); }
  const TempDir& dir() const { return dir_; }
  const std::string& record() const { return record_; }

 private:
  TempDir dir_;
  std::string record_ = dir_.str("record");
  ScopedEnv path_{"PATH", dir_.str() + kPathListSep + envVar("PATH").value_or("")};
  ScopedEnv recordEnv_{"FAKE_RECORD", record_};
  ScopedEnv mode_{"FAKE_MODE", std::nullopt};
  ScopedEnv output_{"FAKE_OUTPUT", std::nullopt};
  ScopedEnv exit_{"FAKE_EXIT", std::nullopt};
  ScopedEnv handle_{"FAKE_HANDLE", std::nullopt};
};

}  // namespace tarvik::test
