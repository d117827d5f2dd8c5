#pragma once
// The detached Ed25519 signature of a release manifest and the public key
// that checks it.

#include <array>
#include <optional>
#include <string_view>

namespace tarvik {

// A DER SubjectPublicKeyInfo of an Ed25519 key (RFC 8410) is this prefix
// followed by the 32-byte key.
inline constexpr std::array<unsigned char, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The raw 32-byte Ed25519 key inside `text`, the Base64 of a DER
// SubjectPublicKeyInfo in the one encoding RFC 8410 gives an Ed25519 key; no
// value for any other text, another algorithm's key included.
std::optional<std::array<unsigned char, 32>> parsePublicKey(std::string_view text);

// True only when `signature` (Base64 text; surrounding white space and inner
// line breaks skipped) is a valid Ed25519 signature of exactly `manifest`
// under `publicKey` (Base64 of a DER SubjectPublicKeyInfo). Never throws.
bool verify(std::string_view manifest, std::string_view signature, std::string_view publicKey);

}  // namespace tarvik
