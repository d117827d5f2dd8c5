// The POSIX layer of files.h: new files with their mode from the start,
// renames that never replace, and entries seen and removed without following
// links (lstat, unlink, rmdir).

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "files.h"

namespace tarvik {

Result<void> createNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL: the file is ours alone from birth, and no link that someone put
  // in its place is followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return Error{"create " + path + ": " + errnoText(errno)};
  int err = 0;
  // The umask can only have taken bits away; this gives the file exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) err = errno;
  for (std::size_t done = 0; !err && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames it into place, so that after a crash
  // the name holds either the old file or the whole new one.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return Error{"create " + path + ": " + errnoText(err)};
  }
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // File systems without RENAME_NOREPLACE still refuse to link over a name.
  if (err == EINVAL || err == ENOSYS) {
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
      }
      err = errno;
    }
  }
  return Error{"rename " + from + " to " + to + ": " + errnoText(err)};
}

EntryKind entryKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::None;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
}

Result<void> makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return Error{"create folder " + path + ": " + errnoText(errno)};
  return {};
}

Result<void> removeEntry(const std::string& path) {
  // POSIX needs no write permission on the file itself, only on its folder;
  // unlink and rmdir never follow a link.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Result<void>() : Error{"remove " + path + ": " + errnoText(errno)};
  }
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) return Error{"remove " + path + ": " + errnoText(errno)};
  return {};
}

}  // namespace tarvik
