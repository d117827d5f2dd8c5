#pragma once
// Whole programs run as children by the tests that check what a user or a
// script sees of them: the exit status and the output, within a time limit.
// The child's standard input is a pipe that this side never writes and keeps
// open until the child has ended or closeInput, so a child that waits for
// input waits until its limit; its standard output and error go to one file,
// read line by line as they come (nextLine) or whole at the end (wait).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tarvik::test {

struct ChildEnd {
  int status = -1;        // the exit status; -1 when it did not start or was killed
  bool timedOut = false;  // still running at the limit, and killed then
  std::string output;     // standard output and error together
};

// One child, started by the constructor with this process's environment; a
// child that still runs when its owner goes is killed.
class Child {
 public:
  // `program` is a full path; each element of `args` is one argument.
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Why it could not start; "" once it runs.
  const std::string& startError() const { return error_; }
  // Waits for the end, at most `limit`, killing the child then. Once only.
  ChildEnd wait(std::chrono::milliseconds limit);

  // Closes the child's standard input: a child that reads it sees its end.
  void closeInput();
  // The next line the child prints, without its line break, waited for at
  // most `limit`; once the child has ended or the limit has passed, what is
  // left of its output ("" when nothing).
  std::string nextLine(std::chrono::milliseconds limit);

 private:
  void kill();
  // Whether the child was started and has not ended; never reaps it.
  bool running() const;

  TempDir dir_;  // the output file
  std::string error_;
  long long process_ = -1;  // the pid, or the process handle on Windows
  long long input_ = -1;    // the write end of the input pipe
  std::size_t taken_ = 0;   // the bytes of the output that nextLine returned
};

// A child from start to end.
inline ChildEnd runChild(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return Child(program, args).wait(limit);
}

}  // namespace tarvik::test
