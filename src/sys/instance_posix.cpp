// The POSIX layer of instance.h: an flock on a file in the work folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "files.h"
#include "instance.h"
#include "paths.h"

namespace tarvik {

Result<bool> claimSingleInstance(const std::string& lockFolder) {
  static bool held = false;  // the process holds it already
  if (held) return true;
  if (!isFullPath(lockFolder, '/')) return Error{"lock: no work folder to hold setup.lock"};
  if (auto made = makeFolders(lockFolder); !made) return Error{made.error()};
  const std::string file = joinPath({lockFolder, "setup.lock"}, '/');
  // O_NOFOLLOW: a link planted in the lock's place is never opened;
  // O_NONBLOCK: nor is a FIFO waited on.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return Error{"lock " + file + ": " + errnoText(errno)};
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (!err && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"lock " + file + ": not a regular file"};
  }
  // Held, never closed, until the process ends; the system releases it then,
  // however the process ends.
  if (!err && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return held = true;
  if (!err) err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return false;
  return Error{"lock " + file + ": " + errnoText(err)};
}

bool bringWindowToFront(const std::vector<std::string>&) { return false; }

}  // namespace tarvik
