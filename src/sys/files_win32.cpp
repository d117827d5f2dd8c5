// The Windows layer of files.h: files read and written over the C runtime's
// wide-character functions; renames, and entries seen and removed as
// themselves, over Win32. Every name reaches Windows in its "\\?\" form
// (extendedPath), so that a deep plug-in folder may pass MAX_PATH, while
// errors show the path as the caller gave it. A rename or removal that a
// busy file refuses is tried again in one place, retryWhileBusy.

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
#include "log.h"
#include "win32.h"

namespace tarvik {

using win32::extendedPath;

namespace {

// A call that a test hook fails does not reach the system: it fails as an
// I/O error would (fileFaultHook), or with the hook's Win32 code
// (fileErrorHook), through errno for the C runtime's calls and the thread's
// last error for Win32's.
DWORD injectedCode(FileCall call, const std::string& path, const std::wstring& name) {
  if (injectedFault(call, path)) return ERROR_IO_DEVICE;
  return fileErrorHook ? fileErrorHook(call, path, win32::narrow(name)) : 0;
}

// The C runtime's errno for the codes a test injects.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    default: return EIO;
  }
}

bool faultedRuntime(FileCall call, const std::string& path, const std::wstring& name) {
  const DWORD code = injectedCode(call, path, name);
  if (code) errno = errnoOf(code);
  return code != 0;
}

bool faultedWin32(FileCall call, const std::string& path, const std::wstring& name) {
  const DWORD code = injectedCode(call, path, name);
  if (code) SetLastError(code);
  return code != 0;
}

// A call on a file already open names no path to Windows.
bool faultedRuntime(FileCall call, const std::string& path) { return faultedRuntime(call, path, std::wstring()); }

// What a busy file answers a rename or removal with: the sharing violation
// of a file open without delete sharing, the access denied of one whose
// deletion is pending or whose scanner has it locked, a lock violation.
bool busy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// The first attempt and one after each of kBusyPauses.
constexpr std::size_t kBusyAttempts = kBusyPauses.size() + 1;

// The one place that retries: `attempt` (true on success, the thread's last
// error set on failure) again after each of kBusyPauses while it fails as
// busy (or with `alsoBusy`), each retry logged, `attempts` times in all at
// most; the last failure as "<operation>: <system text>".
template <typename Attempt>
Result<void> retryWhileBusy(const std::string& operation, Attempt attempt, std::size_t attempts = kBusyAttempts,
                            DWORD alsoBusy = ERROR_SUCCESS) {
  for (std::size_t n = 1;; ++n) {
    if (attempt()) return {};
    const DWORD code = GetLastError();
    Error error{operation + ": " + win32::systemMessage(code)};
    if (!(busy(code) || (alsoBusy != ERROR_SUCCESS && code == alsoBusy)) || n >= attempts) return error;
    const auto pause = kBusyPauses[n - 1];
    logLine(error.text + " (attempt " + std::to_string(n) + " of " + std::to_string(attempts) + "); trying again in " +
            std::to_string(pause.count()) + " ms");
    const auto ms = static_cast<DWORD>(pause.count());
    win32::retryPauseHook ? win32::retryPauseHook(ms) : Sleep(ms);
  }
}

Error systemError(const std::string& operation, const std::string& path, DWORD code) {
  return Error{operation + " " + path + ": " + win32::systemMessage(code)};
}

}  // namespace

Result<void> createNewFile(const std::string& path, std::string_view data, unsigned) {
  // The POSIX mode has no counterpart here: the file inherits the access of
  // its folder, which below the user's profile is the user's alone.
  const std::wstring name = extendedPath(path);
  int fd = -1;
  errno = 0;
  if (faultedRuntime(FileCall::Open, path, name) ||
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

namespace {

// A move of `from` to `to` with MoveFileExW's `flags`, retried while busy
// up to `attempts` times in all.
Result<void> moveEntry(const std::string& from, const std::string& to, DWORD flags,
                       std::size_t attempts = kBusyAttempts) {
  const std::wstring source = extendedPath(from);
  const std::wstring destination = extendedPath(to);
  return retryWhileBusy(
      "rename " + from + " to " + to,
      [&] {
        return !faultedWin32(FileCall::Rename, from, source) && MoveFileExW(source.c_str(), destination.c_str(), flags);
      },
      attempts);
}

}  // namespace

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced,
  // for files and folders alike; without MOVEFILE_COPY_ALLOWED another
  // volume fails rather than being copied.
  return moveEntry(from, to, 0);
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  return moveEntry(from, to, MOVEFILE_REPLACE_EXISTING);
}

Result<void> renameReplacingOnce(const std::string& from, const std::string& to) {
  return moveEntry(from, to, MOVEFILE_REPLACE_EXISTING, 1);
}

namespace {

// The attributes of `path` itself: GetFileAttributesW never follows a
// reparse point at the end of the path.
DWORD attributesOf(const std::string& path, const std::wstring& name) {
  return faultedWin32(FileCall::Examine, path, name) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(name.c_str());
}

DWORD attributesOf(const std::string& path) { return attributesOf(path, extendedPath(path)); }

// The reparse tag of `path`, whose attributes are `attributes`: 0 for no
// reparse point. A listing of the name alone reports it without opening the
// entry, which for a cloud placeholder would fetch its content.
Result<DWORD> reparseTag(const std::string& path, const std::wstring& name, DWORD attributes) {
  if (win32::reparseTagHook) return win32::reparseTagHook(path);
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return DWORD{0};
  WIN32_FIND_DATAW found;
  HANDLE search = faultedWin32(FileCall::Examine, path, name)
                      ? INVALID_HANDLE_VALUE
                      : FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return systemError("examine", path, GetLastError());
  FindClose(search);
  return DWORD{found.dwReserved0};
}

}  // namespace

Result<EntryKind> entryKind(const std::string& path) {
  const std::wstring name = extendedPath(path);
  const DWORD attributes = attributesOf(path, name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing, or a file where a folder of the path should be: nothing there.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::None;
    return systemError("examine", path, code);
  }
  // Junctions, mount points and symbolic links stand for another name; the
  // C++ library of this toolchain does not see junctions at all. Any other
  // reparse point (a OneDrive placeholder, a deduplicated or compressed
  // file) is the file or folder it holds.
  auto tag = reparseTag(path, name, attributes);
  if (!tag) return Error{tag.error()};
  if (IsReparseTagNameSurrogate(*tag)) return EntryKind::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
}

Result<void> makeFolder(const std::string& path) {
  const std::wstring name = extendedPath(path);
  if (faultedWin32(FileCall::MakeFolder, path, name) || !CreateDirectoryW(name.c_str(), nullptr))
    return systemError("create folder", path, GetLastError());
  return {};
}

Result<void> removeEntry(const std::string& path) {
  const std::wstring name = extendedPath(path);
  DWORD attributes = attributesOf(path, name);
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
  // A folder whose last entry just went may still count it for a moment:
  // FAT32 and exFAT, a redirected folder on a network share, and a file
  // that a scanner holds with delete sharing all delete late, and
  // RemoveDirectoryW answers ERROR_DIR_NOT_EMPTY meanwhile.
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  return retryWhileBusy(
      "remove " + path,
      [&] {
        return !faultedWin32(FileCall::Remove, path, name) &&
               (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str()));
      },
      kBusyAttempts, folder ? ERROR_DIR_NOT_EMPTY : ERROR_SUCCESS);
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

namespace {

// Calls `each` with every entry of the folder but "." and "..", as the
// listing finds it; an error when the folder cannot be listed to its end.
template <typename Each>
Result<void> walkFolder(const std::string& path, Each each) {
  WIN32_FIND_DATAW found;
  const std::wstring name = extendedPath(path);
  const std::wstring pattern = name + (name.ends_with(L'\\') ? L"*" : L"\\*");
  HANDLE search = faultedWin32(FileCall::Open, path, name)
                      ? INVALID_HANDLE_VALUE
                      : FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return systemError("list", path, GetLastError());
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view entry = found.cFileName;
    if (entry != L"." && entry != L"..") each(found);
    // The end of the listing is the one failure that ends it well.
    if (faultedWin32(FileCall::List, path, name) || !FindNextFileW(search, &found)) {
      code = GetLastError();
      break;
    }
  }
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return systemError("list", path, code);
  return {};
}

}  // namespace

Result<std::vector<std::string>> listFolder(const std::string& path) {
  std::vector<std::string> names;
  auto walked =
      walkFolder(path, [&](const WIN32_FIND_DATAW& found) { names.push_back(win32::narrow(found.cFileName)); });
  if (!walked) return Error{walked.error()};
  return names;
}

Result<std::vector<FolderEntry>> listFolderEntries(const std::string& path) {
  std::vector<FolderEntry> entries;
  auto walked = walkFolder(path, [&](const WIN32_FIND_DATAW& found) {
    FolderEntry e{.name = win32::narrow(found.cFileName)};
    // The listing carries the reparse tag, as entryKind reads it.
    const DWORD tag = win32::reparseTagHook ? win32::reparseTagHook(path + "\\" + e.name)
                      : (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0
                                                                                : 0;
    e.kind = IsReparseTagNameSurrogate(tag)                        ? EntryKind::Link
             : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder
                                                                   : EntryKind::File;
    if (e.kind == EntryKind::File) {
      e.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
    }
    entries.push_back(std::move(e));
  });
  if (!walked) return Error{walked.error()};
  return entries;
}

Result<void> flushFile(const std::string& path) {
  // FlushFileBuffers needs write access; sharing everything keeps the flush
  // from failing on a reader. A reparse point is opened as itself.
  // A scanner that holds the file without write sharing refuses the open
  // for a moment: it is waited for as a rename is.
  const std::wstring name = extendedPath(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  auto opened = retryWhileBusy("flush " + path, [&] {
    file = faultedWin32(FileCall::Open, path, name)
               ? INVALID_HANDLE_VALUE
               : CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (!opened) return opened;
  const BOOL flushed = !faultedWin32(FileCall::Flush, path, name) && FlushFileBuffers(file);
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
  const std::wstring name = extendedPath(path);
  int fd = -1;
  errno = 0;
  if (faultedRuntime(FileCall::Open, path, name) ||
      _wsopen_s(&fd, name.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(errno ? errno : EIO)};
  }
  return fd;
}

}  // namespace

namespace {

// What a handle that is no disk file is, for the refusal that names it.
Error notRegular(const char* operation, const std::string& path, const char* what) {
  return Error{std::string(operation) + " " + path + ": not a regular file (" + what + ")"};
}

const char* nonDiskKind(DWORD type) { return type == FILE_TYPE_PIPE ? "a pipe" : "a device"; }

// Whether two handles are one file: the same volume and file index.
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// `path` opened for reading, a regular disk file or an error. It is opened
// as itself first (FILE_FLAG_OPEN_REPARSE_POINT, and a folder with
// FILE_FLAG_BACKUP_SEMANTICS), so that what stands at the name is told by
// its handle: a reparse point that stands for another name (a symbolic
// link, a junction) is refused as a link, like a folder, a pipe or a device.
// Any other reparse point (a cloud placeholder, a deduplicated file) holds
// its content only for an open that goes through it, which is made next and
// kept when it reaches the very file that was there.
Result<HANDLE> openRegularForReading(const std::string& path) {
  const std::wstring name = extendedPath(path);
  auto open = [&](DWORD flags) {
    return faultedWin32(FileCall::Open, path, name)
               ? INVALID_HANDLE_VALUE
               : CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, flags, nullptr);
  };
  HANDLE self = open(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (self == INVALID_HANDLE_VALUE) return systemError("read", path, GetLastError());
  auto refuse = [&](Error error) {
    CloseHandle(self);
    return error;
  };
  if (const DWORD type = GetFileType(self); type != FILE_TYPE_DISK) {
    return refuse(notRegular("read", path, nonDiskKind(type)));
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(self, FileAttributeTagInfo, &info, sizeof info)) {
    return refuse(systemError("read", path, GetLastError()));
  }
  const DWORD tag = win32::reparseTagHook                                  ? win32::reparseTagHook(path)
                    : (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag
                                                                           : 0;
  if (IsReparseTagNameSurrogate(tag)) return refuse(notRegular("read", path, "a link"));
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse(notRegular("read", path, "a folder"));
  if (tag == 0) return self;
  HANDLE through = open(0);
  if (through == INVALID_HANDLE_VALUE) return refuse(systemError("read", path, GetLastError()));
  // Held open until now, the first handle keeps its file from being
  // replaced by another of the same index meanwhile.
  const bool same = GetFileType(through) == FILE_TYPE_DISK && sameFile(self, through);
  CloseHandle(self);
  if (!same) {
    CloseHandle(through);
    return Error{"read " + path + ": it changed while it was opened"};
  }
  return through;
}

}  // namespace

Result<File> File::openRead(const std::string& path) {
  auto fd = openShared(path, _O_RDONLY, "read");
  if (!fd) return Error{fd.error()};
  return File(*fd, path);
}

Result<File> File::openRecord(const std::string& path) {
  auto handle = openRegularForReading(path);
  if (!handle) return Error{handle.error()};
  errno = 0;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(*handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(*handle);
    return Error{"read " + path + ": " + errnoText(errno ? errno : EMFILE)};
  }
  return File(fd, path);
}

Result<File> File::create(const std::string& path, unsigned) {
  auto fd = openShared(path, _O_WRONLY | _O_CREAT | _O_TRUNC, "create");
  if (!fd) return Error{fd.error()};
  File file(*fd, path);
  // A name may lead to a pipe or a device, whose writes may wait for a
  // reader: only a disk file is written.
  if (const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(*fd))); type != FILE_TYPE_DISK) {
    return notRegular("create", path, nonDiskKind(type));
  }
  return file;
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
      CreateFileW(extendedPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

Result<void> File::flush() {
  errno = 0;
  if (faultedRuntime(FileCall::Flush, path_) || _commit(fd_) != 0) {
    return Error{"flush " + path_ + ": " + errnoText(errno ? errno : EIO)};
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
