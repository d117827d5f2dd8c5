/*
 * Turns digests into lowercase hex, whether computed from bytes or read as text, so that two
 * digests can be compared as plain strings.
 */
#include "sha256.h"

namespace tarvik {

std::string sha256Hex(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(data, size);
  return sha.hexDigest();
}

std::string hexOf(const unsigned char* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The high half of the byte comes first: 0xA7 at i = 1 puts "a7" at positions 2 and 3.
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}

std::string digestText(std::string_view text) {
  if (text.size() != 64) return {};
  std::string lower(64, '0');
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      lower[i] = c;
    } else if (c >= 'A' && c <= 'F') {
      lower[i] = static_cast<char>(c - 'A' + 'a');
    } else {
      return {};
    }
  }
  return lower;
}

}  // namespace tarvik
