/*
 * Turns UTF-8 paths into wide names for Windows' file functions and error codes into UTF-8 text. A
 * path is widened, completed by fullPath and then prefixed, while a code goes through messageText,
 * with systemMessage adding a numeric fallback. The hooks are plain globals without locking.
 */
#include "win32.h"

#include <cwctype>

namespace tarvik::win32 {

void (*retryPauseHook)(DWORD milliseconds) = nullptr;
DWORD (*accountCallHook)(const char* function) = nullptr;
DWORD (*reparseTagHook)(const std::string& path) = nullptr;

namespace {

bool hasPrefix(std::wstring_view name) { return name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\"); }

// GetFullPathNameW's answer for `name`; empty when it refuses. The current
// folder may change between asking for the size and the call, hence the
// second try.
std::wstring fullPath(const std::wstring& name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && size; ++attempt) {
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    // Success returns the length without the null, so "C:\a" asks for 5 and then gives 4. A larger
    // n is the new size needed; 0 is a failure and yields the empty string.
    if (n < size) {
      full.resize(n);
      return full;
    }
    size = n;
  }
  return {};
}

}  // namespace

std::wstring extendedPath(std::string_view path) {
  const std::wstring name = wide(path);
  if (hasPrefix(name)) return name;
  const std::wstring full = fullPath(name);
  // A device name ("NUL") comes back as "\\.\NUL", and stays so.
  if (full.empty() || hasPrefix(full)) return full.empty() ? name : full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string messageText(DWORD code, HMODULE module, std::string_view file) {
  // No arguments are passed, so inserts must be ignored; "%1" then survives for the loop below.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n && text) {
    std::wstring_view t(text, n);
    while (!t.empty() && (std::iswspace(t.back()) || t.back() == L'.')) t.remove_suffix(1);
    message = narrow(t);
    // The search resumes after the inserted name, so a file name that itself contains "%1" cannot
    // loop forever.
    for (std::size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1", at + file.size())) {
      message.replace(at, 2, file);
    }
  }
  if (text) LocalFree(text);
  return message;
}

std::string systemMessage(DWORD code, std::string_view file) {
  std::string message = messageText(code, nullptr, file);
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace tarvik::win32
