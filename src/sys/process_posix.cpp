// `run`, the own executable's path and leaving a folder for the POSIX layer.
//
// The program is looked up here rather than by posix_spawnp, whose search
// honours empty and "." entries of PATH and so the current folder. Every
// descriptor this file opens carries O_CLOEXEC from birth: another thread
// that starts a program at the same moment must not carry our pipe into its
// child, or our read would wait for that child too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "errors.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "process_common.h"
#include "text.h"

extern char** environ;

namespace tarvik {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    // close is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// Ignored signals would stay ignored across exec, a blocked mask would stay
// blocked; a started program gets the defaults. `flags` adds to them.
int defaultSignals(SpawnAttr& attr, short flags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags);
  return rc;
}

// argv for posix_spawn: `name`, then `args`; pointers into the strings.
std::vector<char*> argvOf(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::optional<std::string> findOnPath(const std::string& program) {
  for (const auto& folder : searchFolders(envVar("PATH").value_or(""), ':', '/')) {
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

RunOutput runProgram(const std::string& program, const std::vector<std::string>& args) {
  RunOutput result;
  auto path = locateProgram(program);
  if (!path) {
    result.outcome = Error{path.error()};
    return result;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.outcome = Error{startError(*path, "cannot make a pipe: " + errnoText(errno))};
    return result;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  // With a standard descriptor closed in this process, the pipe may have
  // landed on 0, 1 or 2, where the child's own redirections would clobber it.
  if (writeEnd.get() <= 2) {
    Fd moved(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (moved.get() < 0) {
      result.outcome = Error{startError(*path, "cannot make a pipe: " + errnoText(errno))};
      return result;
    }
    writeEnd = std::move(moved);
  }

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    result.outcome = Error{startError(*path, "out of memory")};
    return result;
  }
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that someone else opened without O_CLOEXEC stay here too: the
  // tool gets its three standard ones and nothing else, as on Windows.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  if (rc == 0) rc = defaultSignals(attr, 0);
  if (rc != 0) {
    result.outcome = Error{startError(*path, errnoText(rc))};
    return result;
  }

  std::vector<char*> argv = argvOf(program, args);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) {
    result.outcome = Error{startError(*path, errnoText(rc))};
    return result;
  }
  // Our copy of the write end must go, or the read below never sees the end.
  writeEnd.reset();

  Result<void> readError;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readError = Error{"read the output of " + program + ": " + errnoText(errno)};
      break;
    }
  }
  // Closed before the wait, so a tool still writing after a read error gets
  // EPIPE instead of blocking forever on a full pipe.
  readEnd.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.outcome = Error{"wait for " + program + ": " + errnoText(errno)};
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.outcome = Error{program + " exited with status " + std::to_string(WEXITSTATUS(status))};
  } else if (WIFSIGNALED(status)) {
    result.outcome = Error{program + " was ended by signal " + std::to_string(WTERMSIG(status))};
  } else if (!readError) {
    result.outcome = readError;
  }
  return result;
}

bool startDetached(const std::string& path, const std::vector<std::string>& args) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return false;
  // It must not read our input nor write into our output, and in a session
  // of its own it survives a Ctrl+C in this terminal.
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  if (rc == 0) rc = defaultSignals(attr, POSIX_SPAWN_SETSID);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::vector<char*> argv = argvOf(name, args);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return false;
  // Reaped in the background: the program may run for long, and this
  // process may end right after.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

Result<std::optional<std::string>> leaveFolder(const std::string&) {
  // A running program's file is unlinked like any other here, and a current
  // folder keeps nothing from being removed.
  return std::optional<std::string>();
}

void removeLeftUninstallerCopies() {
  // leaveFolder moves nothing out here.
}

Result<void> deleteFileLater(const std::string& path) {
  if (!isFullPath(path, '/')) return Error{"delete " + path + " later: not a full path"};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{"delete " + path + ": " + errnoText(errno)};
  return {};
}

std::optional<std::string> ownExecutablePath() {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 4);  // may have been cut short
  }
  return std::nullopt;
}

ProcessListFaultHook processListFaultHook = nullptr;

Result<bool> processRunning(const std::string& image) {
  // tasklist prints its "no tasks" notice in the system's language, so only
  // the image name itself counts, in whatever letter case.
  std::string text = run("tasklist", {"/FI", "IMAGENAME eq " + image, "/NH"}).output;
  return asciiLower(text).find(asciiLower(image)) != std::string::npos;
}

}  // namespace tarvik
