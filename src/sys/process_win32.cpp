// `run`, the own executable's path and leaving a folder for the Windows layer.
//
// The program is looked up here, through PATH and PATHEXT, and CreateProcessW
// gets the full path as the application name. Windows' own search would look
// first in the folder of the running executable (for a setup program, the
// downloads folder, where anything may lie) and then in the current folder.
// Neither is ever consulted here, so a same-named program in either is never
// started, and whether the current folder holds another file of that name
// needs no check at all.
//
// The child inherits exactly its three standard handles: they are listed in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST. Without the list, every inheritable
// handle of the process would go along, and one that another thread made
// inheritable for its own child at the same moment would keep our pipe open.
// Where the attribute list is not available, the start falls back to plain
// inheritance, which is right as long as no other thread starts programs.

#include <windows.h>
#include <wtsapi32.h>

// The snapshot functions; they need windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "process_common.h"
#include "win32.h"

namespace tarvik {

namespace {

using win32::narrow;
using win32::systemMessage;
using win32::wide;

class Handle {
 public:
  Handle() = default;
  // INVALID_HANDLE_VALUE (CreateFileW's failure) is taken as no handle.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace

std::optional<std::string> findOnPath(const std::string& program) {
  auto names = windowsProgramNames(program, envVar("PATHEXT"));
  for (const auto& folder : searchFolders(envVar("PATH").value_or(""), ';', '\\')) {
    bool slash = folder.back() == '\\' || folder.back() == '/';
    for (const auto& name : names) {
      std::string candidate = folder + (slash ? "" : "\\") + name;
      DWORD attributes = GetFileAttributesW(win32::extendedPath(candidate).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The attribute-list functions arrived with Vista; bound once by name so
// that their absence means the fallback, not a failure to load.
using win32::kernel32;
TARVIK_BOUND(kernel32, InitializeProcThreadAttributeList)
TARVIK_BOUND(kernel32, UpdateProcThreadAttribute)
TARVIK_BOUND(kernel32, DeleteProcThreadAttributeList)

// An attribute list naming the handles the child may inherit; empty (get()
// is null) when the system offers none.
class InheritList {
 public:
  InheritList(HANDLE first, HANDLE second) : handles_{first, second} {
    auto initialize = boundInitializeProcThreadAttributeList();
    auto update = boundUpdateProcThreadAttribute();
    if (!initialize || !update || !boundDeleteProcThreadAttributeList()) return;
    SIZE_T size = 0;
    initialize(nullptr, 1, 0, &size);
    if (size == 0) return;
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!initialize(list, 1, 0, &size)) return;
    list_ = list;
    if (!update(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_, nullptr, nullptr)) {
      boundDeleteProcThreadAttributeList()(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_) boundDeleteProcThreadAttributeList()(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[2];  // must outlive the list, which points at it
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string exitText(const std::string& program, DWORD code) {
  // NTSTATUS-style codes (a crash, for one) read better in hexadecimal.
  if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return program + " exited with status " + hex;
  }
  return program + " exited with status " + std::to_string(code);
}

}  // namespace

RunOutput runProgram(const std::string& program, const std::vector<std::string>& args) {
  RunOutput result;
  auto path = locateProgram(program);
  if (!path) {
    result.outcome = Error{path.error()};
    return result;
  }
  std::string fileName = path->substr(path->find_last_of("\\/") + 1);
  auto fail = [&](const std::string& what) {
    result.outcome = Error{startError(*path, what + systemMessage(GetLastError(), fileName))};
    return result;
  };

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = wide(quoteCommandLine(all));
  if (commandLine.size() >= 32767) {
    result.outcome = Error{startError(*path, "the command line is too long")};
    return result;
  }

  // Both ends start out private; only the child's end is made inheritable.
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, nullptr, 0)) return fail("cannot make a pipe: ");
  Handle readEnd(readRaw);
  Handle writeEnd(writeRaw);
  if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail("cannot make a pipe: ");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return fail("cannot open NUL: ");

  InheritList inherit(nul.get(), writeEnd.get());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = inherit.get() ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inherit.get();
  DWORD flags = CREATE_NO_WINDOW | (inherit.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);

  std::wstring application = wide(*path);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets its own buffer.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return fail("");
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Our copies must go, or the read below never sees the pipe break.
  writeEnd.reset();
  nul.reset();

  Result<void> readError;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr)) {
      result.output.append(buffer, n);  // a zero-byte read is a zero-byte write, not the end
      continue;
    }
    DWORD code = GetLastError();
    if (code != ERROR_BROKEN_PIPE) readError = Error{"read the output of " + program + ": " + systemMessage(code)};
    break;
  }
  // Closed before the wait, so a tool still writing after a read error fails
  // instead of blocking forever on a full pipe.
  readEnd.reset();

  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
    result.outcome = Error{"wait for " + program + ": " + systemMessage(GetLastError())};
  } else if (code != 0) {
    result.outcome = Error{exitText(program, code)};
  } else if (!readError) {
    result.outcome = readError;
  }
  return result;
}

namespace {

// Starts `path` with the whole `commandLine`, hidden, and does not wait for
// it, with this process's environment. The current folder `folder` is the
// child's when given, else this process's. With `input`
// (an inheritable handle) the child reads it as its standard input and
// writes its output to NUL, and inherits those handles alone; without, it
// inherits nothing. False when it could not be started, with GetLastError's
// code set.
bool startHidden(const std::string& path, const std::string& commandLine, const std::string* folder = nullptr,
                 HANDLE input = nullptr) {
  std::wstring line = wide(commandLine);
  std::wstring application = wide(path);
  std::wstring current = folder ? wide(*folder) : std::wstring();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul;
  if (input) {
    nul = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return false;
  }
  std::optional<InheritList> inherit;
  if (input) inherit.emplace(nul.get(), input);
  STARTUPINFOEXW si{};
  si.lpAttributeList = inherit ? inherit->get() : nullptr;
  si.StartupInfo.cb = si.lpAttributeList ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | (input ? STARTF_USESTDHANDLES : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  const DWORD flags = CREATE_NO_WINDOW | (si.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, input ? TRUE : FALSE, flags, nullptr,
                      folder ? current.c_str() : nullptr, &si.StartupInfo, &pi)) {
    return false;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  return true;
}

// The system folder ("C:\Windows\System32"); no value when unknown.
std::optional<std::string> systemFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);  // n is then the size needed, terminator included
  }
  return std::nullopt;
}

}  // namespace

bool startDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all{path.substr(path.find_last_of("\\/") + 1)};
  all.insert(all.end(), args.begin(), args.end());
  return startHidden(path, quoteCommandLine(all));
}

namespace {

// Where a file or folder is: its volume and its index there, the same
// whichever of its names (long or short, in any letter case) is used.
struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of what `path` names, a link followed; no value when nothing
// is there, an error when it cannot be read.
Result<std::optional<Identity>> identityOf(const std::string& path) {
  // No access to the data is asked for, so that no sharing mode stands in the way.
  Handle handle(CreateFileW(win32::extendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<Identity>();
    return Error{"open " + path + ": " + systemMessage(code)};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    return Error{"read the attributes of " + path + ": " + systemMessage(GetLastError())};
  }
  return std::optional<Identity>(Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow});
}

// Whether `path` is the folder `folder` or lies below it: `path` and each
// folder above it compared by identity, since the two paths may name the
// same place in different letter case or with short names. A folder above
// `path` that cannot be opened (the root of a network share's server, one
// closed to this user) is taken as not `folder`: a file wrongly taken as
// outside stays in place, and the removal that then fails on it says so.
bool inside(std::string path, const Identity& folder) {
  for (;;) {
    if (auto id = identityOf(path); id && *id && **id == folder) return true;
    // "C:" would name the drive's current folder, not a folder above.
    const std::string_view parent = parentOf(path);
    if (parent.size() >= path.size() || !isFullPath(parent, '\\')) return false;
    path = std::string(parent);
  }
}

std::optional<std::string> currentFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);  // n is then the size needed, terminator included
  }
  return std::nullopt;
}

std::optional<std::string> tempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return narrow(std::wstring_view(buffer, n));
}

// Moves `file` to a name of its own in `folder`, never replacing anything
// there; the new path, or the system's reason.
Result<std::string> moveInto(const std::string& file, const std::string& folder, const std::string& name) {
  const std::string to = joinPath({folder, name}, '\\');
  // Without MOVEFILE_COPY_ALLOWED: a running program's file can only be
  // renamed, never copied and deleted, so another volume must fail here.
  if (!MoveFileExW(win32::extendedPath(file).c_str(), win32::extendedPath(to).c_str(), 0)) {
    return Error{"move " + file + " to " + to + ": " + systemMessage(GetLastError())};
  }
  return to;
}

}  // namespace

Result<std::optional<std::string>> leaveFolder(const std::string& folder) {
  auto id = identityOf(folder);
  if (!id) return Error{id.error()};
  if (!*id) return std::optional<std::string>();  // nothing lies inside a folder that is not there
  const std::string clean = cleanPath(folder, '\\');
  const std::string parent(parentOf(clean));

  // A process's current folder is open in it, and an open folder cannot be removed.
  if (auto current = currentFolder(); current && inside(*current, **id)) {
    if (!SetCurrentDirectoryW(wide(parent).c_str())) {
      return Error{"change the current folder to " + parent + ": " + systemMessage(GetLastError())};
    }
  }

  auto own = ownExecutablePath();
  if (!own) return Error{"find this program's own file: " + systemMessage(GetLastError())};
  if (!inside(std::string(parentOf(*own)), **id)) return std::optional<std::string>();
  // The process id keeps two uninstallers that end at once apart.
  const std::string name = kUninstallerCopyPrefix + std::to_string(GetCurrentProcessId()) + "-" + uniqueSuffix();
  const auto temp = tempFolder();
  Result<std::string> moved = temp ? moveInto(*own, *temp, name + ".tmp")
                                   : Error{"find the temporary folder: " + systemMessage(GetLastError())};
  if (moved) return std::optional<std::string>(*moved);
  // The temporary folder may lie on another volume; the folder's parent does not.
  auto beside = moveInto(*own, parent, "." + name + ".tmp");
  if (!beside) return Error{moved.error() + "; " + beside.error()};
  return std::optional<std::string>(*beside);
}

void removeLeftUninstallerCopies() {
  const auto temp = tempFolder();
  if (!temp) return;
  auto names = listFolder(*temp);
  if (!names) return;
  for (const auto& name : *names) {
    if (!isUninstallerCopyName(name)) continue;
    const std::string path = joinPath({*temp, name}, '\\');
    // Once, and never retried: a copy still running, or read by a scanner,
    // is refused, and stays for the next start.
    if (DeleteFileW(win32::extendedPath(path).c_str())) {
      logLine("start: removed " + path + ", the copy of an earlier uninstall");
    }
  }
}

Result<void> deleteFileLater(const std::string& path) {
  // The interpreter is taken from the system folder by full path, so a
  // same-named program on PATH or in any current folder never runs. The
  // interpreter's current folder is the file's own (the temporary folder, or
  // beside the install folder), never one that is to be removed; its command
  // line names the file, so that whoever reads it (a security log) sees what
  // it deletes.
  auto system = systemFolder();
  if (!system) return Error{"delete " + path + " later: " + systemMessage(GetLastError())};
  auto deletion = deferredDeletion(path, *system);
  if (!deletion) return Error{"delete " + path + " later: " + deletion.error()};
  // The interpreter's input is a pipe whose write end only this process
  // holds, never inheritable and never written: the system closes it when
  // this process ends, however it ends, and that end of input is what the
  // interpreter waits for. So it is left open on purpose.
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, nullptr, 0)) {
    return Error{"delete " + path + " later: cannot make a pipe: " + systemMessage(GetLastError())};
  }
  Handle readEnd(readRaw);
  Handle writeEnd(writeRaw);
  const std::string cmd = joinPath({*system, "cmd.exe"}, '\\');
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !startHidden(cmd, deletion->commandLine, &deletion->currentFolder, readEnd.get())) {
    return Error{"delete " + path + " later: " + startError(cmd, systemMessage(GetLastError(), "cmd.exe"))};
  }
  static_cast<void>(writeEnd.release());
  return {};
}

std::optional<std::string> ownExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the name was cut (XP says so without an error code).
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 4);
  }
  return std::nullopt;
}

ProcessListFaultHook processListFaultHook = nullptr;
ProcessSessionHook processSessionHook = nullptr;
ProcessOpenHook processOpenHook = nullptr;

namespace {

// The list of every session's processes with their sessions, read without
// opening any of them: an elevated process is closed to an unelevated
// setup, which could not learn its session by asking for it.
TARVIK_SYSTEM_LIBRARY(wtsapi32, L"wtsapi32.dll")
TARVIK_BOUND(wtsapi32, WTSEnumerateProcessesW)
TARVIK_BOUND(wtsapi32, WTSFreeMemory)

struct Listed {
  std::wstring image;
  DWORD pid = 0;
  DWORD session = 0;
};

// Every process the system lists, with its session; none when the list
// cannot be had (the fallback below takes over).
std::optional<std::vector<Listed>> listedProcesses() {
  auto enumerate = boundWTSEnumerateProcessesW();
  auto release = boundWTSFreeMemory();
  WTS_PROCESS_INFOW* info = nullptr;
  DWORD count = 0;
  if (!enumerate || !release) return std::nullopt;
  if (DWORD fault = processListFaultHook ? processListFaultHook() : 0) {
    SetLastError(fault);
    return std::nullopt;
  }
  if (!enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return std::nullopt;
  std::vector<Listed> listed;
  for (DWORD k = 0; k < count; ++k) {
    listed.push_back({info[k].pProcessName ? info[k].pProcessName : L"", info[k].ProcessId, info[k].SessionId});
  }
  release(info);
  return listed;
}

// The session of the process `pid`; none when the system does not say (a
// process that has ended, one closed to this user).
std::optional<DWORD> sessionOf(DWORD pid) {
  if (processSessionHook) {
    const long long session = processSessionHook(pid);
    return session < 0 ? std::nullopt : std::optional<DWORD>(static_cast<DWORD>(session));
  }
  if (DWORD refused = processOpenHook ? processOpenHook(pid) : 0) {
    SetLastError(refused);
    return std::nullopt;
  }
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

// The session the list gives the process `pid` (or the tests' seam does).
DWORD listedSession(const Listed& process) {
  if (!processSessionHook) return process.session;
  const long long session = processSessionHook(process.pid);
  return session < 0 ? static_cast<DWORD>(-1) : static_cast<DWORD>(session);
}

bool sameImage(const wchar_t* name, const std::wstring& wanted) {
  // The whole name in any letter case, as the file system compares names.
  return CompareStringOrdinal(name, -1, wanted.c_str(), static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<bool> processRunning(const std::string& image) {
  const std::wstring wanted = wide(image);
  // The process list holds every session's processes: on a shared machine
  // another user's Premiere Pro is no concern of this one. This process's
  // own session is always open to it.
  const auto own = sessionOf(GetCurrentProcessId());
  if (auto listed = listedProcesses()) {
    for (const auto& process : *listed) {
      if (sameImage(process.image.c_str(), wanted) && (!own || listedSession(process) == *own)) return true;
    }
    return false;
  }
  logLine("premiere check: the list of sessions' processes cannot be had (" + systemMessage(GetLastError()) +
          "); looking at each process");
  HANDLE taken = INVALID_HANDLE_VALUE;
  if (DWORD fault = processListFaultHook ? processListFaultHook() : 0) {
    SetLastError(fault);
  } else {
    taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  }
  if (taken == INVALID_HANDLE_VALUE) return Error{"list the running programs: " + systemMessage(GetLastError())};
  Handle snapshot(taken);
  // Where the list is missing: each process is asked for its session, and
  // one that does not tell (another user's, or an elevated one) is taken as
  // not this user's.
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (sameImage(entry.szExeFile, wanted) && (!own || sessionOf(entry.th32ProcessID) == own)) return true;
  }
  // The list ends with ERROR_NO_MORE_FILES; anything else cut it short.
  const DWORD last = GetLastError();
  if (last != ERROR_NO_MORE_FILES) return Error{"list the running programs: " + systemMessage(last)};
  return false;
}

}  // namespace tarvik
