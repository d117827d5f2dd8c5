// The Windows layer of instance.h: a named mutex in the session's namespace.

#include <windows.h>

#include "instance.h"
#include "win32.h"

namespace tarvik {

namespace {

using win32::narrow;

struct Search {
  const std::vector<std::string>* titles;
  HWND found = nullptr;
};

TARVIK_SYSTEM_LIBRARY(user32, L"user32.dll")
TARVIK_BOUND(user32, EnumWindows)
TARVIK_BOUND(user32, GetWindowThreadProcessId)
TARVIK_BOUND(user32, IsWindowVisible)
TARVIK_BOUND(user32, GetWindowTextW)
TARVIK_BOUND(user32, SetForegroundWindow)
TARVIK_BOUND(user32, ShowWindow)
TARVIK_BOUND(user32, IsIconic)

}  // namespace

Result<bool> claimSingleInstance(const std::string&) {
  static bool held = false;  // the process holds it already
  if (held) return true;
  // Never closed: the mutex lives as long as this process, and the system
  // closes it however the process ends.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\TarvikEditSetup");
  if (!mutex) {
    const DWORD code = GetLastError();
    // The mutex is there and closed to this process: a copy running
    // elevated made it, and its access rules keep a standard process out.
    if (code == ERROR_ACCESS_DENIED) return false;
    // No mutex (the name taken by another kind of object, no resources)
    // means no lock, and no lock means no run.
    return Error{"lock Local\\TarvikEditSetup: " + win32::systemMessage(code)};
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  return held = true;
}

bool bringWindowToFront(const std::vector<std::string>& titles) {
  if (!boundEnumWindows() || !boundGetWindowThreadProcessId() || !boundIsWindowVisible() || !boundGetWindowTextW() ||
      !boundSetForegroundWindow() || !boundShowWindow() || !boundIsIconic()) {
    return false;
  }
  Search search{&titles};
  boundEnumWindows()(
      [](HWND window, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        boundGetWindowThreadProcessId()(window, &pid);
        if (pid == GetCurrentProcessId() || !boundIsWindowVisible()(window)) return TRUE;
        wchar_t text[512];
        const int n = boundGetWindowTextW()(window, text, 512);
        if (n <= 0) return TRUE;
        const std::string title = narrow(std::wstring_view(text, static_cast<std::size_t>(n)));
        for (const auto& t : *search.titles) {
          if (title == t) {
            search.found = window;
            return FALSE;
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (boundIsIconic()(search.found)) boundShowWindow()(search.found, SW_RESTORE);
  return boundSetForegroundWindow()(search.found) != FALSE;
}

}  // namespace tarvik
