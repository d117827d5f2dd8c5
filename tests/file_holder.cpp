// Holds a file open as an antivirus scanner or the search indexer does for a
// moment: read access, shared for reading and writing but not for deletion,
// so that Windows refuses to rename or delete it meanwhile. Opens FILE,
// prints "held" and keeps it open for MILLISECONDS or until its standard
// input has a line or ends, whichever comes first; then closes it, prints
// "released" and exits 0. Prints "cannot hold: error N" and exits 1 when the
// file cannot be opened.

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HANDLE toldToLetGo = nullptr;

DWORD WINAPI readInput(void*) {
  char byte = 0;
  DWORD n = 0;
  // One byte of a line, or the end of the input: either lets go.
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
  SetEvent(toldToLetGo);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: file_holder FILE MILLISECONDS\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot hold: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  toldToLetGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE reader = toldToLetGo ? CreateThread(nullptr, 0, readInput, nullptr, 0, nullptr) : nullptr;
  const auto hold = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  reader ? WaitForSingleObject(toldToLetGo, hold) : SleepEx(hold, FALSE);
  CloseHandle(file);
  std::puts("released");
  std::fflush(stdout);
  // The reader may still wait for input: the process's end takes it along.
  ExitProcess(0);
}
