#include "terminal_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvik {

namespace {

constexpr std::size_t kMaxLine = 4096;

// Standard input, read ahead. Process-wide, since lines typed ahead belong to
// whichever dialog or menu comes next. Standard input is never switched to
// non-blocking mode (its file description may be shared with the shell); it is
// only read after poll() said that a read will not block.
struct Input {
  std::string pending;    // read but not yet taken as lines
  bool skipping = false;  // inside an overlong line, dropped up to its end
};
Input input;

}  // namespace

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> takeLine() {
  auto nl = input.pending.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = input.pending.substr(0, nl);
  input.pending.erase(0, nl + 1);
  return line;
}

void finishInput() {
  if (!input.skipping && !input.pending.empty() && input.pending.back() != '\n') input.pending += '\n';
  input.skipping = false;
}

Fill fillInput() {
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Fill::Nothing : Fill::End;
  if (n == 0) return Fill::End;
  std::string_view got(buffer, static_cast<std::size_t>(n));
  if (input.skipping) {
    auto nl = got.find('\n');
    if (nl == std::string_view::npos) return Fill::Data;
    got.remove_prefix(nl + 1);
    input.skipping = false;
  }
  input.pending.append(got);
  auto lastNl = input.pending.rfind('\n');
  std::size_t tail = lastNl == std::string::npos ? input.pending.size() : input.pending.size() - lastNl - 1;
  if (tail > kMaxLine) {
    input.pending.resize(input.pending.size() - tail);
    input.skipping = true;
    put("? the line is too long and is ignored\n");
  }
  return Fill::Data;
}

std::optional<std::string> waitLine() {
  for (;;) {
    if (auto line = takeLine()) return line;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    Fill got = ready < 0 || (in.revents & POLLNVAL) ? Fill::End : fillInput();
    if (got == Fill::End) {
      finishInput();
      return takeLine();
    }
  }
}

void dropTerminalInput() { input = Input{}; }

}  // namespace tarvik
