// The Windows layer of files.h: new files that must not exist yet and
// renames that never replace, over the C runtime's wide-character file
// functions; entries seen and removed as themselves, reparse points
// included, over Win32.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "errors.h"
#include "files.h"
#include "win32.h"

namespace tarvik {

using win32::wide;

namespace {

// A call that the test hook fails does not reach the system: it fails as an
// I/O error would, through errno for the C runtime's calls and the thread's
// last error for Win32's.
bool faultedRuntime(FileCall call, const std::string& path) {
  if (!injectedFault(call, path)) return false;
  errno = EIO;
  return true;
}

bool faultedWin32(FileCall call, const std::string& path) {
  if (!injectedFault(call, path)) return false;
  SetLastError(ERROR_IO_DEVICE);
  return true;
}

}  // namespace

Result<void> createNewFile(const std::string& path, std::string_view data, unsigned) {
  // The POSIX mode has no counterpart here: the file inherits the access of
  // its folder, which below the user's profile is the user's alone.
  const std::wstring name = wide(path);
  int fd = -1;
  errno = 0;
  if (faultedRuntime(FileCall::Open, path) ||
      _wsopen_s(&fd, name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
                _S_IREAD | _S_IWRITE) != 0) {
    return Error{"create " + path + ": " + errnoText(errno ? errno : EIO)};
  }
  int err = 0;
  for (std::size_t done = 0; !err && done < data.size();) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, INT_MAX / 2);
    const int n =
        faultedRuntime(FileCall::Write, path) ? -1 : _write(fd, data.data() + done, static_cast<unsigned>(chunk));
    if (n < 0) {
      err = errno ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the caller renames it into place, so that after a crash
  // the name holds either the old file or the whole new one.
  if (!err && (faultedRuntime(FileCall::Flush, path) || _commit(fd) != 0)) err = errno ? errno : EIO;
  if (_close(fd) != 0 && !err) err = errno ? errno : EIO;
  if (!err && faultedRuntime(FileCall::Close, path)) err = EIO;
  if (err) {
    _wunlink(name.c_str());
    return Error{"create " + path + ": " + errnoText(err)};
  }
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // The runtime's rename never replaces an existing name (MoveFile without
  // MOVEFILE_REPLACE_EXISTING), for files and folders alike.
  errno = 0;
  if (!faultedRuntime(FileCall::Rename, from) && _wrename(wide(from).c_str(), wide(to).c_str()) == 0) return {};
  return Error{"rename " + from + " to " + to + ": " + errnoText(errno ? errno : EIO)};
}

namespace {

// The attributes of `path` itself: GetFileAttributesW never follows a
// reparse point at the end of the path.
DWORD attributesOf(const std::string& path) {
  return faultedWin32(FileCall::Examine, path) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide(path).c_str());
}

Error systemError(const std::string& operation, const std::string& path, DWORD code) {
  return Error{operation + " " + path + ": " + win32::systemMessage(code)};
}

}  // namespace

Result<EntryKind> entryKind(const std::string& path) {
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing, or a file where a folder of the path should be: nothing there.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::None;
    return systemError("examine", path, code);
  }
  // Junctions, mount points and symbolic links are all reparse points; the
  // C++ library of this toolchain does not see junctions at all.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
}

Result<void> makeFolder(const std::string& path) {
  if (faultedWin32(FileCall::MakeFolder, path) || !CreateDirectoryW(wide(path).c_str(), nullptr))
    return systemError("create folder", path, GetLastError());
  return {};
}

Result<void> removeEntry(const std::string& path) {
  const std::wstring name = wide(path);
  DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return systemError("remove", path, code);
  }
  // The read-only attribute belongs to the entry itself, a link included;
  // clearing it never touches what a link points at.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(name.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
  }
  // A folder link (a junction or a directory symbolic link) goes with
  // RemoveDirectoryW, which removes the reparse point and never what it
  // points at; a file link with DeleteFileW, likewise.
  const BOOL done =
      !faultedWin32(FileCall::Remove, path) &&
      ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str()));
  if (!done) return systemError("remove", path, GetLastError());
  return {};
}

bool isReadOnlyFile(const std::string& path) {
  const DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_READONLY);
}

bool isFolder(const std::string& path) {
  const DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  const std::wstring pattern = wide(path.ends_with('\\') || path.ends_with('/') ? path + "*" : path + "\\*");
  HANDLE search = faultedWin32(FileCall::Open, path)
                      ? INVALID_HANDLE_VALUE
                      : FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return systemError("list", path, GetLastError());
  std::vector<std::string> names;
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
    // The end of the listing is the one failure that ends it well.
    if (faultedWin32(FileCall::List, path) || !FindNextFileW(search, &found)) {
      code = GetLastError();
      break;
    }
  }
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return systemError("list", path, code);
  return names;
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (faultedWin32(FileCall::Rename, from) ||
      !MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error{"rename " + from + " to " + to + ": " + win32::systemMessage(GetLastError())};
  }
  return {};
}

Result<void> flushFile(const std::string& path) {
  // FlushFileBuffers needs write access; sharing everything keeps the flush
  // from failing on a reader. A reparse point is opened as itself.
  HANDLE file =
      faultedWin32(FileCall::Open, path)
          ? INVALID_HANDLE_VALUE
          : CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return systemError("flush", path, GetLastError());
  const BOOL flushed = !faultedWin32(FileCall::Flush, path) && FlushFileBuffers(file);
  const DWORD code = flushed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (!flushed) return systemError("flush", path, code);
  return {};
}

Result<void> flushFolder(const std::string&) { return {}; }

void grantOwnerAccess(const std::string&) {}

namespace {

// The runtime's descriptor of `path` opened with `flags` (binary, not
// inherited, shared with every other opener), or the error of `operation`.
Result<int> openShared(const std::string& path, int flags, const char* operation) {
  int fd = -1;
  errno = 0;
  if (faultedRuntime(FileCall::Open, path) ||
      _wsopen_s(&fd, wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(errno ? errno : EIO)};
  }
  return fd;
}

}  // namespace

Result<File> File::openRead(const std::string& path) {
  auto fd = openShared(path, _O_RDONLY, "read");
  if (!fd) return Error{fd.error()};
  return File(*fd, path);
}

Result<File> File::create(const std::string& path, unsigned) {
  auto fd = openShared(path, _O_WRONLY | _O_CREAT | _O_TRUNC, "create");
  if (!fd) return Error{fd.error()};
  return File(*fd, path);
}

Result<File> File::append(const std::string& path) {
  auto fd = openShared(path, _O_WRONLY | _O_CREAT | _O_APPEND, "write");
  if (!fd) return Error{fd.error()};
  return File(*fd, path);
}

Result<File> File::appendRegular(const std::string& path) {
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else
  // appends. FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, which the
  // check below then refuses, as it refuses a pipe, a device or a folder.
  HANDLE handle =
      CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("write", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(handle);
    return Error{"write " + path + ": not a regular file"};
  }
  errno = 0;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return Error{"write " + path + ": " + errnoText(errno ? errno : EMFILE)};
  }
  return File(fd, path);
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  errno = 0;
  const int n = faultedRuntime(FileCall::Read, path_)
                    ? -1
                    : _read(fd_, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX / 2)));
  if (n < 0) return Error{"read " + path_ + ": " + errnoText(errno ? errno : EIO)};
  return static_cast<std::size_t>(n);
}

Result<void> File::write(std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, INT_MAX / 2);
    errno = 0;
    const int n =
        faultedRuntime(FileCall::Write, path_) ? -1 : _write(fd_, data.data() + done, static_cast<unsigned>(chunk));
    if (n <= 0) return Error{"write " + path_ + ": " + errnoText(errno ? errno : EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void File::setMode(unsigned) {}

std::int64_t File::size() const { return _filelengthi64(fd_); }

Result<void> File::close() {
  if (fd_ < 0) return {};
  errno = 0;
  if (_close(std::exchange(fd_, -1)) != 0) return Error{"write " + path_ + ": " + errnoText(errno ? errno : EIO)};
  return {};
}

}  // namespace tarvik
