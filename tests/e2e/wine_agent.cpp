// The Windows half of the GUI end-to-end test (gui_e2e.py): a console program
// that runs under Wine for the whole test and does what only a program inside
// the prefix can do. It trusts the test CA, opens a desktop of its own (a
// Wine virtual desktop on the test's X display), starts the installer there,
// reads back what the dialog shows and where its controls are, and reads the
// registry.
//
// Usage: tarvik-e2e-agent CA_PEM DESKTOP
//
// Commands come on standard input, one a line, fields separated by tabs, in
// UTF-8; each gets one line of JSON on standard output:
//   env NAME VALUE         {"ok":true}           for the programs started later
//   start PROGRAM ARG...   {"pid":N}             or {"error":TEXT}
//   wait PID SECONDS       {"exit":N}            or {"exit":null} while it runs
//   window TITLE           {"window":null}       or the visible top-level window
//                          of that title: {"window":{"title","rect","children":
//                          [{"id","class","text","rect","enabled","checked"}]}}
//                          rects are [left, top, right, bottom] on the desktop
//   reg KEY                {"exists":BOOL}       KEY as "HKCU\..."
//   reg KEY NAME           {"value":TEXT}        or {"value":null}
// At the end of its input it ends whatever it started that still runs, drops
// the desktop's settings and stops trusting the CA (the last user removes it).

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "test_ca_store.h"
#include "text.h"

namespace {

using tarvik::utf16ToUtf8;

std::wstring wide(const std::string& text) {
  auto w = tarvik::utf8ToUtf16(text);
  return {w.begin(), w.end()};
}

std::string narrow(const wchar_t* text, std::size_t size) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

std::string json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "]";
}

std::string windowText(HWND hwnd) {
  int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  int n = GetWindowTextW(hwnd, text.data(), length + 1);
  return narrow(text.data(), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string className(HWND hwnd) {
  wchar_t name[256] = {};
  int n = GetClassNameW(hwnd, name, 256);
  return narrow(name, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The visible top-level window titled `title` on this thread's desktop, with
// every child window.
std::string describeWindow(const std::string& title) {
  HWND hwnd = FindWindowW(nullptr, wide(title).c_str());
  if (!hwnd || !IsWindowVisible(hwnd)) return R"({"window":null})";
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  std::vector<HWND> children;
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM out) {
        reinterpret_cast<std::vector<HWND>*>(out)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  std::string out = R"({"window":{"title":)" + json(windowText(hwnd)) + R"(,"rect":)" + json(rect) + R"(,"children":[)";
  bool first = true;
  for (HWND child : children) {
    if (!IsWindowVisible(child)) continue;
    RECT r{};
    GetWindowRect(child, &r);
    std::string cls = className(child);
    DWORD_PTR checked = 0;
    // The dialog's thread answers at once; the limit only keeps a hung
    // dialog from hanging the test.
    if (cls == "Button") SendMessageTimeoutW(child, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 2000, &checked);
    out += std::string(first ? "" : ",") + R"({"id":)" + std::to_string(GetDlgCtrlID(child)) + R"(,"class":)" +
           json(cls) + R"(,"text":)" + json(windowText(child)) + R"(,"rect":)" + json(r) + R"(,"enabled":)" +
           (IsWindowEnabled(child) ? "true" : "false") + R"(,"checked":)" +
           (checked == BST_CHECKED ? "true" : "false") + "}";
    first = false;
  }
  return out + "]}}";
}

// Quoted by the C runtime's rules, which the programs started here split by.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct Agent {
  std::wstring desktopName;
  std::map<DWORD, HANDLE> started;

  std::string start(const std::vector<std::string>& args) {
    std::wstring line;
    for (const auto& a : args) line += (line.empty() ? L"" : L" ") + quoteArgument(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktopName.data();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wide(args[0]).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return R"({"error":)" + json("CreateProcessW(" + args[0] + ") failed: " + std::to_string(GetLastError())) + "}";
    }
    CloseHandle(pi.hThread);
    started[pi.dwProcessId] = pi.hProcess;
    return R"({"pid":)" + std::to_string(pi.dwProcessId) + "}";
  }

  std::string wait(DWORD pid, double seconds) {
    auto it = started.find(pid);
    if (it == started.end()) return R"({"error":"no such program"})";
    if (WaitForSingleObject(it->second, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) {
      return R"({"exit":null})";
    }
    DWORD code = 0;
    GetExitCodeProcess(it->second, &code);
    CloseHandle(it->second);
    started.erase(it);
    return R"({"exit":)" + std::to_string(code) + "}";
  }

  // A test that failed half-way leaves no dialog behind.
  void endStarted() {
    for (auto& [pid, process] : started) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    started.clear();
  }
};

std::string readRegistry(const std::vector<std::string>& args) {
  std::string key = args[1];
  if (key.rfind("HKCU\\", 0) != 0) return R"({"error":"only HKCU keys"})";
  std::wstring subkey = wide(key.substr(5));
  if (args.size() == 2) {
    HKEY handle = nullptr;
    bool exists = RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS;
    if (handle) RegCloseKey(handle);
    return std::string(R"({"exists":)") + (exists ? "true" : "false") + "}";
  }
  std::wstring name = wide(args[2]);
  DWORD type = 0, size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, nullptr,
                   &size) != ERROR_SUCCESS) {
    return R"({"value":null})";
  }
  std::vector<BYTE> data(size + sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type,
                   data.data(), &size) != ERROR_SUCCESS) {
    return R"({"value":null})";
  }
  if (type == REG_DWORD) return R"({"value":)" + json(std::to_string(*reinterpret_cast<DWORD*>(data.data()))) + "}";
  const auto* text = reinterpret_cast<const wchar_t*>(data.data());
  return R"({"value":)" + json(narrow(text, wcsnlen(text, size / sizeof(wchar_t)))) + "}";
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
    fields.push_back(line.substr(from, tab - from));
  }
  fields.push_back(line.substr(from));
  return fields;
}

void answer(const std::string& line) {
  std::string out = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

const wchar_t* kDesktopsKey = L"Software\\Wine\\Explorer\\Desktops";

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: tarvik-e2e-agent CA_PEM DESKTOP\n", stderr);
    return 2;
  }
  tarvik::test::TestCaTrust trust(argv[1]);
  if (!trust.error().empty()) {
    std::fprintf(stderr, "tarvik-e2e-agent: %s\n", trust.error().c_str());
    return 1;
  }

  // A desktop of the test's own: under Wine a desktop takes its display from
  // the process that creates it, and the default one may belong to a test
  // program started without any. A size makes it a virtual desktop, drawn
  // with window frames and captions.
  Agent agent;
  agent.desktopName = argv[2];
  RegSetKeyValueW(HKEY_CURRENT_USER, kDesktopsKey, argv[2], REG_SZ, L"800x600", sizeof(L"800x600"));
  HDESK desktop = CreateDesktopW(argv[2], nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop || !SetThreadDesktop(desktop)) {
    std::fprintf(stderr, "tarvik-e2e-agent: cannot open the desktop: %lu\n", GetLastError());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktopsKey, argv[2]);
    return 1;
  }
  GetDesktopWindow();  // Wine brings the desktop up now, on this process's display
  answer(R"({"ready":true})");

  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto f = splitFields(line);
      if (f[0] == "env" && f.size() == 3) {
        SetEnvironmentVariableW(wide(f[1]).c_str(), wide(f[2]).c_str());
        answer(R"({"ok":true})");
      } else if (f[0] == "start" && f.size() >= 2) {
        answer(agent.start({f.begin() + 1, f.end()}));
      } else if (f[0] == "wait" && f.size() == 3) {
        answer(agent.wait(static_cast<DWORD>(std::stoul(f[1])), std::stod(f[2])));
      } else if (f[0] == "window" && f.size() == 2) {
        answer(describeWindow(f[1]));
      } else if (f[0] == "reg" && (f.size() == 2 || f.size() == 3)) {
        answer(readRegistry(f));
      } else {
        answer(R"({"error":)" + json("unknown command: " + line) + "}");
      }
    }
  }

  agent.endStarted();
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktopsKey, argv[2]);
  return 0;
}
