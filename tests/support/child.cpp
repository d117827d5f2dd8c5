// The platform-free side of child.h: the output file read line by line.

#include "child.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace tarvik::test {

std::string Child::nextLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the read: all a child that has ended wrote is in the file.
    const bool over = !running() || std::chrono::steady_clock::now() >= deadline;
    std::ifstream in(dir_.path() / "output", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(taken_));
    const std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (const auto end = rest.find('\n'); end != std::string::npos) {
      taken_ += end + 1;
      return rest.substr(0, end > 0 && rest[end - 1] == '\r' ? end - 1 : end);
    }
    if (over) {
      taken_ += rest.size();
      return rest;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarvik::test
