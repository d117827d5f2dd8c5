#include "signature.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "result.h"

namespace tarvik {

namespace {

constexpr std::size_t kSpkiSize = kEd25519SpkiPrefix.size() + crypto_sign_PUBLICKEYBYTES;

// Standard Base64 with "=" padding; `ignore` lists characters skipped anywhere
// inside. No value on any other character, bad padding or non-zero spare bits.
std::optional<Bytes> base64Decode(std::string_view text, const char* ignore) {
  // libsodium looks ignored characters up with strchr, which would also match
  // a NUL byte; a NUL is never part of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// White space as Unicode defines it, in UTF-8.
// clang-format off
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// clang-format on

std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view w : kSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        trimmed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
      }
    }
  }
  return s;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> parsePublicKey(std::string_view text) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32);
  auto der = base64Decode(text, nullptr);
  if (!der || der->size() != kSpkiSize) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der->begin())) return std::nullopt;
  std::array<unsigned char, 32> key{};
  std::copy(der->begin() + kEd25519SpkiPrefix.size(), der->end(), key.begin());
  return key;
}

bool verify(std::string_view manifest, std::string_view signature, std::string_view publicKey) {
  try {
    // No sodium_init: it picks the fastest code for the primitives that have
    // several (BLAKE2b, the stream ciphers, Argon2) and opens the random
    // source. Ed25519 verification, SHA-512 and Base64 have one each and
    // need neither, and calling it would link all of those into the program.
    auto key = parsePublicKey(publicKey);
    if (!key) return false;
    auto sig = base64Decode(trimSpace(signature), "\r\n");
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                       manifest.size(), key->data()) == 0;
  } catch (const std::exception&) {
    // Only decoding a huge signature document can run out of memory; an
    // unreadable signature is an invalid one.
    return false;
  }
}

}  // namespace tarvik
