#pragma once
// Text as lowercase hex digits, two per byte: how the update journal writes
// a path, for tests that write a journal by hand.

#include <string>
#include <string_view>

namespace tarvik::test {

inline std::string hexText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tarvik::test
