// A stand-in for reg.exe and tasklist.exe in the Windows tests: the tests copy
// it under those names into a folder first on PATH. It records its arguments
// as the C runtime parsed them and behaves as the FAKE_* variables say; the
// native tests use a bash script with the same protocol (fake_tool.h).

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

const wchar_t* env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v && *v ? v : nullptr;
}

void writeAll(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

DWORD WINAPI drainStdin(void* count) {
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    *static_cast<unsigned long long*>(count) += n;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* record = env(L"FAKE_RECORD")) {
    std::string entry = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) entry += utf8(argv[i]) + '\0';
    HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 90;
    writeAll(file, entry);
    CloseHandle(file);
  }

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring mode = env(L"FAKE_MODE") ? env(L"FAKE_MODE") : L"";
  if (mode == L"interleave") {
    writeAll(out, "out1\n");
    writeAll(GetStdHandle(STD_ERROR_HANDLE), "err\n");
    writeAll(out, "out2\n");
  } else if (mode == L"stdin") {
    // Bounded: an input that never ends is reported, not waited for.
    unsigned long long count = 0;
    HANDLE reader = CreateThread(nullptr, 0, drainStdin, &count, 0, nullptr);
    if (!reader || WaitForSingleObject(reader, 10000) != WAIT_OBJECT_0) {
      writeAll(out, "stdin:blocked\n");
      ExitProcess(0);
    }
    writeAll(out, "stdin:" + std::to_string(count) + "\n");
  } else if (mode == L"wait") {
    // A program that runs until its input ends (the test kills it), but
    // never for longer than two minutes.
    unsigned long long count = 0;
    HANDLE reader = CreateThread(nullptr, 0, drainStdin, &count, 0, nullptr);
    if (reader) WaitForSingleObject(reader, 120000);
    ExitProcess(0);
  } else if (mode == L"handle") {
    // Writes through a handle value of the parent's: it only lands if that
    // handle was inherited.
    auto value = static_cast<std::uintptr_t>(std::wcstoull(env(L"FAKE_HANDLE"), nullptr, 10));
    writeAll(reinterpret_cast<HANDLE>(value), "leaked");
  } else if (mode == L"crash") {
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
  }
  if (const wchar_t* text = env(L"FAKE_OUTPUT")) writeAll(out, utf8(text));
  const wchar_t* code = env(L"FAKE_EXIT");
  return code ? _wtoi(code) : 0;
}
