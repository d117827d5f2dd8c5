// The POSIX layer of files.h: new files with their mode from the start,
// renames that never replace, and entries seen and removed without following
// links (lstat, unlink, rmdir).

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "errors.h"
#include "files.h"

namespace tarvik {

namespace {

// A call that the test hook fails does not reach the system: it fails as an
// I/O error would.
bool faulted(FileCall call, const std::string& path) {
  if (!injectedFault(call, path)) return false;
  errno = EIO;
  return true;
}

int openFile(const std::string& path, int flags, mode_t mode = 0) {
  return faulted(FileCall::Open, path) ? -1 : ::open(path.c_str(), flags, mode);
}

int lstatEntry(const std::string& path, struct stat* st) {
  return faulted(FileCall::Examine, path) ? -1 : ::lstat(path.c_str(), st);
}

int closeFile(int fd, const std::string& path) {
  if (faulted(FileCall::Close, path)) {
    ::close(fd);
    errno = EIO;
    return -1;
  }
  return ::close(fd);
}

ssize_t writeSome(int fd, const void* data, std::size_t size, const std::string& path) {
  return faulted(FileCall::Write, path) ? -1 : ::write(fd, data, size);
}

int flushDescriptor(int fd, const std::string& path) { return faulted(FileCall::Flush, path) ? -1 : ::fsync(fd); }

// The refusal of what `mode` says is no regular file, naming what it is.
Error notRegular(const char* operation, const std::string& path, mode_t mode) {
  const char* what = S_ISLNK(mode)                    ? "a link"
                     : S_ISDIR(mode)                  ? "a folder"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "of another kind";
  return Error{std::string(operation) + " " + path + ": not a regular file (" + what + ")"};
}

// Why an open with O_NONBLOCK (and O_NOFOLLOW when `followed` is false) of
// `path` failed with `err`: a link at its end fails it as a loop, a FIFO
// without a reader (for writing) and a socket as no device, and those are
// told as what they are; anything else is the system's reason.
Error openFailure(const char* operation, const std::string& path, int err, bool followed) {
  struct stat st;
  if ((err == ELOOP || err == ENXIO) && (followed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 &&
      !S_ISREG(st.st_mode)) {
    return notRegular(operation, path, st.st_mode);
  }
  return Error{std::string(operation) + " " + path + ": " + errnoText(err)};
}

// Whether the open `fd` is a regular file; if so it waits for its reads and
// writes again, as O_NONBLOCK made it not to: a network or FUSE file system
// may honour the flag even for a file.
Result<void> keepRegular(int fd, const char* operation, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error{std::string(operation) + " " + path + ": " + errnoText(errno)};
  if (!S_ISREG(st.st_mode)) return notRegular(operation, path, st.st_mode);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(errno)};
  }
  return {};
}

}  // namespace

Result<void> createNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL: the file is ours alone from birth, and no link that someone put
  // in its place is followed.
  const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return Error{"create " + path + ": " + errnoText(errno)};
  int err = 0;
  // The umask can only have taken bits away; this gives the file exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) err = errno;
  for (std::size_t done = 0; !err && done < data.size();) {
    const ssize_t n = writeSome(fd, data.data() + done, data.size() - done, path);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames it into place, so that after a crash
  // the name holds either the old file or the whole new one.
  if (!err && flushDescriptor(fd, path) != 0) err = errno;
  if (closeFile(fd, path) != 0 && !err && errno != EINTR) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return Error{"create " + path + ": " + errnoText(err)};
  }
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (faulted(FileCall::Rename, from)) return Error{"rename " + from + " to " + to + ": " + errnoText(errno)};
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

Result<EntryKind> entryKind(const std::string& path) {
  struct stat st;
  if (lstatEntry(path, &st) != 0) {
    // Missing, or a file where a folder of the path should be: nothing there.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::None;
    return Error{"examine " + path + ": " + errnoText(errno)};
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
}

Result<void> makeFolder(const std::string& path) {
  if (faulted(FileCall::MakeFolder, path) || ::mkdir(path.c_str(), 0755) != 0)
    return Error{"create folder " + path + ": " + errnoText(errno)};
  return {};
}

Result<void> removeEntry(const std::string& path) {
  // POSIX needs no write permission on the file itself, only on its folder;
  // unlink and rmdir never follow a link.
  struct stat st;
  if (lstatEntry(path, &st) != 0) {
    return errno == ENOENT ? Result<void>() : Error{"remove " + path + ": " + errnoText(errno)};
  }
  const int rc = faulted(FileCall::Remove, path) ? -1
                 : S_ISDIR(st.st_mode)           ? ::rmdir(path.c_str())
                                                 : ::unlink(path.c_str());
  if (rc != 0) return Error{"remove " + path + ": " + errnoText(errno)};
  return {};
}

bool isReadOnlyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir(faulted(FileCall::Open, path) ? nullptr : ::opendir(path.c_str()));
  if (!dir) return Error{"list " + path + ": " + errnoText(errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    if (faulted(FileCall::List, path)) break;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno) return Error{"list " + path + ": " + errnoText(errno)};
  return names;
}

Result<std::vector<FolderEntry>> listFolderEntries(const std::string& path) {
  auto names = listFolder(path);
  if (!names) return Error{names.error()};
  std::vector<FolderEntry> entries;
  for (auto& name : *names) {
    const std::string child = path + "/" + name;
    struct stat st;
    if (lstatEntry(child, &st) != 0) {
      if (errno == ENOENT) continue;
      return Error{"examine " + child + ": " + errnoText(errno)};
    }
    const EntryKind kind = S_ISLNK(st.st_mode)   ? EntryKind::Link
                           : S_ISDIR(st.st_mode) ? EntryKind::Folder
                                                 : EntryKind::File;
    entries.push_back({std::move(name), kind, kind == EntryKind::File ? static_cast<std::int64_t>(st.st_size) : 0});
  }
  return entries;
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (faulted(FileCall::Rename, from) || ::rename(from.c_str(), to.c_str()) != 0)
    return Error{"rename " + from + " to " + to + ": " + errnoText(errno)};
  return {};
}

// Nothing retries here: the one attempt is all there is.
Result<void> renameReplacingOnce(const std::string& from, const std::string& to) { return renameReplacing(from, to); }

Result<void> flushFile(const std::string& path) {
  // Read access is enough for fsync on Linux; O_NOFOLLOW keeps a link planted
  // in the file's place from being opened.
  const int fd = openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error{"flush " + path + ": " + errnoText(errno)};
  int err = flushDescriptor(fd, path) != 0 ? errno : 0;
  if (closeFile(fd, path) != 0 && !err && errno != EINTR) err = errno;
  if (err) return Error{"flush " + path + ": " + errnoText(err)};
  return {};
}

Result<void> flushFolder(const std::string& path) {
  const int fd = openFile(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return Error{"flush folder " + path + ": " + errnoText(errno)};
  int err = flushDescriptor(fd, path) != 0 ? errno : 0;
  if (closeFile(fd, path) != 0 && !err && errno != EINTR) err = errno;
  if (err) return Error{"flush folder " + path + ": " + errnoText(err)};
  return {};
}

void grantOwnerAccess(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
    ::chmod(folder.c_str(), (st.st_mode & 07777) | 0700);
  }
}

Result<File> File::openRead(const std::string& path) {
  const int fd = openFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"read " + path + ": " + errnoText(errno)};
  // A folder opens for reading on POSIX; only a read would say what it is.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error{"read " + path + ": " + errnoText(EISDIR)};
  }
  return File(fd, path);
}

Result<File> File::openRecord(const std::string& path) {
  // O_NOFOLLOW: a link at the name is never taken for the file, so a record
  // cannot stand for a device or for a file elsewhere; O_NONBLOCK: a FIFO
  // opens at once instead of waiting for a writer, and is then refused.
  const int fd = openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return openFailure("read", path, errno, false);
  File file(fd, path);
  if (auto regular = keepRegular(fd, "read", path); !regular) return Error{regular.error()};
  return file;
}

Result<File> File::create(const std::string& path, unsigned mode) {
  // O_NONBLOCK: a FIFO opened for writing would wait for a reader; so it
  // fails at once without one and is refused with one. O_TRUNC changes
  // nothing of a FIFO or a device.
  const int fd =
      openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return openFailure("create", path, errno, true);
  File file(fd, path);
  if (auto regular = keepRegular(fd, "create", path); !regular) return Error{regular.error()};
  return file;
}

Result<File> File::append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error{"write " + path + ": " + errnoText(errno)};
  return File(fd, path);
}

Result<File> File::appendRegular(const std::string& path) {
  // O_NONBLOCK: a FIFO opened for writing would wait for a reader; so it
  // fails at once without one, and what opened is checked before any write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return Error{"write " + path + ": " + errnoText(errno)};
  File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error{"write " + path + ": " + errnoText(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"write " + path + ": not a regular file"};
  // Writes to a regular file then block as any others do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error{"write " + path + ": " + errnoText(errno)};
  }
  return file;
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = faulted(FileCall::Read, path_) ? -1 : ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error{"read " + path_ + ": " + errnoText(errno)};
  }
}

Result<void> File::write(std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = writeSome(fd_, data.data() + done, data.size() - done, path_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"write " + path_ + ": " + errnoText(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::flush() {
  if (flushDescriptor(fd_, path_) != 0) return Error{"flush " + path_ + ": " + errnoText(errno)};
  return {};
}

void File::setMode(unsigned mode) { ::fchmod(fd_, static_cast<mode_t>(mode & 07777)); }

std::int64_t File::size() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (closeFile(fd, path_) != 0 && errno != EINTR) return Error{"write " + path_ + ": " + errnoText(errno)};
  return {};
}

}  // namespace tarvik
