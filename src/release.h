#pragma once
// The release channel: channel pointer, signed release manifest, detached
// signature, and the release check that publishes `latest` and `comps`.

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
};

using Comps = std::map<std::string, Comp>;

struct ChannelInfo {
  std::string Version;  // decoded, never used
  std::string Release;  // URL of the release manifest
  std::string Sig;      // URL of the manifest's detached signature
};

struct Release {
  std::string Version;
  Comps Components;
};

// Decoders. Keys match field names without regard to letter case, unknown keys
// are ignored, a missing key or null leaves the field empty. They return no
// value for malformed JSON, trailing data or a value of the wrong type.
std::optional<ChannelInfo> decodeChannelInfo(std::string_view json);
std::optional<Release> decodeRelease(std::string_view json);

// "https://" host "/" repo "/main/channels/" channel ".json?t=" unix seconds.
std::string channelPointerUrl(std::string_view host, std::string_view repo,
                              std::string_view channel, std::time_t now);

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
