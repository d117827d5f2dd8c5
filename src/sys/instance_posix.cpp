// The POSIX layer of instance.h: an flock on a file in the work folder.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"
#include "instance.h"
#include "paths.h"

namespace tarvik {

bool claimSingleInstance(const std::string& lockFolder) {
  static bool held = false;  // the process holds it already
  if (held || !isFullPath(lockFolder, '/')) return true;
  ignoreFailure(makeFolders(lockFolder));
  const std::string file = joinPath({lockFolder, "setup.lock"}, '/');
  // O_NOFOLLOW: a link planted in the lock's place is never opened.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return true;
  // Held, never closed, until the process ends; the system releases it then,
  // however the process ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held = true;
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return !taken;
}

bool bringWindowToFront(const std::vector<std::string>&) { return false; }

}  // namespace tarvik
