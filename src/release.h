#pragma once
// The release channel: channel pointer, signed release manifest, detached
// signature, and the release check that publishes `latest` and `comps`.

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// One downloadable component of a release.
struct Comp {
  std::string Key;     // fingerprint of the component's files once installed
  std::string URL;     // where its zip archive is downloaded
  std::string Sha256;  // 64 lowercase hex digits of the archive
  std::int64_t Size = 0;
  bool operator==(const Comp&) const = default;
};

using Comps = std::map<std::string, Comp>;

struct ChannelInfo {
  std::string Version;  // decoded, never used
  std::string Release;  // URL of the release manifest
  std::string Sig;      // URL of the manifest's detached signature
  bool operator==(const ChannelInfo&) const = default;
};

struct Release {
  std::string Version;
  Comps Components;
  bool operator==(const Release&) const = default;
};

// Decoders. Keys match field names without regard to letter case, unknown keys
// are ignored, a missing key or null leaves the field empty. They return no
// value for malformed JSON, trailing data or a value of the wrong type.
std::optional<ChannelInfo> decodeChannelInfo(std::string_view json);
std::optional<Release> decodeRelease(std::string_view json);

// "https://" host "/" repo "/main/channels/" channel ".json?t=" unix seconds.
std::string channelPointerUrl(std::string_view host, std::string_view repo,
                              std::string_view channel, std::time_t now);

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
// The same under the built-in `releaseSigningKey`.
bool verify(std::string_view manifest, std::string_view signature);

// The release check. Runs on a background task; reports only through
// `status` ("ready" with `latest` and `comps`, or "error" with "net"/"sig").
void fetchRelease();

// The failure step: under the status mutex, phase "error", errKind := kind,
// and errDetail := error's text only when an error is given.
void failCheck(const std::string& kind, const Error* error = nullptr);

}  // namespace tarvik
