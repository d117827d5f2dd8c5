// The POSIX side of child.h: posix_spawn, and waitpid polled against the limit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "child.h"

extern char** environ;

namespace tarvik::test {

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  int ends[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on descriptor
  // 0 lacks the flag and survives. If the child held the write end too, closeInput could not make
  // it see the end of its input.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  const std::string output = dir_.str("output");
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so descriptor 1 is already the output file here. Sharing
  // one open file means one offset, so output and error follow each other instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  input_ = ends[1];
  // posix_spawn returns the error number itself, hence rc and not errno. input_ is already set, so
  // the destructor closes the pipe on this path too.
  if (rc != 0) {
    error_ = "start " + program + ": " + std::strerror(rc);
    return;
  }
  process_ = pid;
}

Child::~Child() {
  kill();
  closeInput();
}

void Child::closeInput() {
  if (input_ >= 0) ::close(static_cast<int>(input_));
  input_ = -1;
}

bool Child::running() const {
  if (process_ < 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped, so wait can still collect its status. With WNOHANG
  // a child still running gives success and si_pid 0.
  return ::waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void Child::kill() {
  if (process_ < 0) return;
  const auto pid = static_cast<pid_t>(process_);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Once reaped, the pid may be given to another process, so it must not be signalled again.
  process_ = -1;
}

ChildEnd Child::wait(std::chrono::milliseconds limit) {
  ChildEnd end;
  if (process_ < 0) {
    end.output = error_;
    return end;
  }
  const auto pid = static_cast<pid_t>(process_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      end.timedOut = true;
      kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!end.timedOut) {
    process_ = -1;
    // A child ended by a signal keeps status -1; one that calls exit(3) gives 3.
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  }
  std::ifstream in(dir_.path() / "output", std::ios::binary);
  end.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return end;
}

}  // namespace tarvik::test
