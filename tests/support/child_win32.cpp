// The Windows side of child.h: CreateProcessW with the three standard
// handles, and a wait with the limit as its time-out.

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "child.h"
#include "process.h"
#include "text.h"

namespace tarvik::test {

namespace {

// wchar_t has 16 bits on Windows, so UTF-16 units are copied one for one and surrogate pairs stay
// whole.
std::wstring wide(const std::string& s) {
  const std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

HANDLE handleOf(long long value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }

long long valueOf(HANDLE handle) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(handle)); }

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  // TRUE makes the handles created with this inheritable; CreateProcessW passes on no others, even
  // when told to inherit.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    error_ = "CreatePipe failed: " + std::to_string(GetLastError());
    return;
  }
  // Only the child's end is inherited; ours keeps its input open.
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  // Stored before anything else can fail, so the destructor closes the write end on every later
  // path.
  input_ = valueOf(writeEnd);
  // The sharing flags let nextLine open the file for reading while the child still has it open for
  // writing.
  HANDLE output = CreateFileW(wide(dir_.str("output")).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    error_ = "create the output file: " + std::to_string(GetLastError());
    CloseHandle(readEnd);
    return;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd;
  si.hStdOutput = output;
  si.hStdError = output;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line it is given, so this is a modifiable string,
  // passed by data().
  std::wstring line = wide(quoteCommandLine(all));
  // Wine, on a loaded machine, now and then fails a start that Windows would
  // make: a start is tried at most three times, and every reason is named.
  std::string failures;
  // A start that works sets process_ and ends the loop. Three failures with code 5 give "5, 5, 5";
  // failures followed by a success are dropped, leaving error_ empty.
  for (int attempt = 0; attempt < 3 && process_ < 0; ++attempt) {
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = valueOf(pi.hProcess);
    } else {
      failures += (failures.empty() ? "" : ", ") + std::to_string(GetLastError());
    }
  }
  if (process_ < 0) error_ = "start " + program + ": " + failures;
  // A started child has its own inherited copies, so this side's handles go whether or not the
  // start worked.
  CloseHandle(readEnd);
  CloseHandle(output);
}

Child::~Child() {
  kill();
  closeInput();
}

void Child::closeInput() {
  if (input_ >= 0) CloseHandle(handleOf(input_));
  input_ = -1;
}

// A zero time-out only polls. The handle stays open, so wait can still read the exit code.
bool Child::running() const { return process_ >= 0 && WaitForSingleObject(handleOf(process_), 0) == WAIT_TIMEOUT; }

void Child::kill() {
  if (process_ < 0) return;
  TerminateProcess(handleOf(process_), 1);
  // TerminateProcess returns before the process is gone; waiting, for at most 30 seconds, lets it
  // end before wait reads the output file.
  WaitForSingleObject(handleOf(process_), 30000);
  CloseHandle(handleOf(process_));
  process_ = -1;
}

ChildEnd Child::wait(std::chrono::milliseconds limit) {
  ChildEnd end;
  if (process_ < 0) {
    end.output = error_;
    return end;
  }
  if (WaitForSingleObject(handleOf(process_), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    // The code is unsigned and turns negative from 0x80000000 up: 0xC0000005 becomes -1073741819.
    // If it cannot be read, status stays -1.
    if (GetExitCodeProcess(handleOf(process_), &code)) end.status = static_cast<int>(code);
    CloseHandle(handleOf(process_));
    // Marks the handle as closed, so the destructor's kill does nothing.
    process_ = -1;
  } else {
    end.timedOut = true;
    kill();
  }
  std::ifstream in(dir_.path() / "output", std::ios::binary);
  end.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return end;
}

}  // namespace tarvik::test
