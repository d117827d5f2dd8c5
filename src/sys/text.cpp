/*
 * Converts text between UTF-8 and UTF-16, and folds, compares and trims it without consulting a
 * locale. nextCodePoint and utf8ToUtf16 share one decoder, decodeOne, which moves the index
 * forward by at least one byte on every call, so a loop over it ends on any input. The ASCII
 * helpers leave bytes from 0x80 up alone and so keep multi-byte sequences whole.
 */
#include "text.h"

namespace tarvik {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; malformed input (overlong forms,
// surrogates, truncated sequences, values past U+10FFFF) yields U+FFFD for
// the first byte only.
char32_t decodeOne(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(); nothing here checks it.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Length 0 marks bytes that cannot lead a sequence: 0x80 to 0xBF only continue one, and 0xC0 and
  // 0xC1 could only begin overlong forms.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  // Keeps the lead byte's payload bits. For E2 82 AC the mask is 0x0F, leaving 2, and the two
  // continuation bytes extend that to 0x82 and then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by length: E0 80 80 decodes to 0, below
  // 0x800, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  std::size_t start = i;
  cp = decodeOne(s, i);
  // A literal U+FFFD is three bytes long; a replacement for bad input is one.
  return !(cp == kReplacement && i == start + 1);
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (c == 0xD0 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0xAF) {
      // Cyrillic capitals, U+0400 to U+042F: names of files and accounts here
      // are Russian as often as not.
      auto second = static_cast<unsigned char>(s[++i]);
      if (second < 0x90) {  // U+0400..U+040F to U+0450..U+045F
        // The lead byte changes too: D0 81 (U+0401) becomes D1 91 (U+0451).
        out += '\xD1';
        out += static_cast<char>(second + 0x10);
      } else if (second < 0xA0) {  // U+0410..U+041F to U+0430..U+043F
        out += '\xD0';
        out += static_cast<char>(second + 0x20);
      } else {  // U+0420..U+042F to U+0440..U+044F
        out += '\xD1';
        out += static_cast<char>(second - 0x20);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // With equal sizes, the prefix covers the whole of `a`.
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The result points into the caller's text and is valid only as long as that is.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: a code point never takes more UTF-16 units than it had UTF-8 bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decodeOne(s, i);
    if (cp >= 0x10000) {
      // The 20 bits left are split between two surrogates: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate directly followed by a low one is combined; the replacement branch
    // consumes a single unit, so the next one is still read in its own right.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace tarvik
