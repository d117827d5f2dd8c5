#include "win32.h"

#include <cwctype>

namespace tarvik::win32 {

std::string messageText(DWORD code, HMODULE module, std::string_view file) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n && text) {
    std::wstring_view t(text, n);
    while (!t.empty() && (std::iswspace(t.back()) || t.back() == L'.')) t.remove_suffix(1);
    message = narrow(t);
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
