#pragma once
// The release channel's documents: the channel pointer and the release
// manifest with its components, and their decoders.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarvik {

// The largest archive a release may announce: 1 TiB.
inline constexpr std::int64_t kMaxComponentSize = std::int64_t{1} << 40;

// The most mirrors one component may name.
inline constexpr std::size_t kMaxMirrors = 8;

// A component's twin: an archive of the same files whose entries are xz
// streams, smaller to download; installers from before it skip the member.
struct TwinArchive {
  std::string URL;
  std::string Sha256;                // 64 lowercase hex digits of the twin
  std::int64_t Size = 0;             // 0 to kMaxComponentSize, as a component's
  std::vector<std::string> Mirrors;  // as a component's, of the twin
  std::string Method;                // how its entries are compressed: kTwinMethod
  bool operator==(const TwinArchive&) const = default;
};

// The one method a twin's entries use today: an xz stream each (zip method 95).
inline constexpr char kTwinMethod[] = "xz";

// One downloadable component of a release.
struct Comp {
  std::string Key;     // fingerprint of the component's files once installed
  std::string URL;     // where its zip archive is downloaded
  std::string Sha256;  // 64 hex digits of the archive, lowercase once decoded
  // The archive's length, 0 to kMaxComponentSize; its download may not exceed it.
  std::int64_t Size = 0;
  // Further https URLs of the same archive, tried in this order after URL;
  // empty when the manifest names none. Never holds URL, nor a URL twice.
  std::vector<std::string> Mirrors;
  // The member "twin"; none when the manifest names none.
  std::optional<TwinArchive> Twin = {};
  bool operator==(const Comp&) const = default;
};

// Whether this installer takes the twin of `comp` before its zip: there is
// one, of a method it reads, with a URL.
bool takesTwin(const Comp& comp);

// The bytes the installer downloads for `comp`: the twin's size when it takes
// the twin, else the zip's.
std::int64_t downloadSize(const Comp& comp);

// Component name ("core", "ffmpeg", ...) -> component; names compare exactly.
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
  // What the manifest says of its own freshness; each is absent in a manifest
  // published before these keys existed (and when the key is null).
  std::optional<std::string> Channel;     // the channel it was published on
  std::optional<std::int64_t> Published;  // Unix seconds when it was signed; rises with each manifest of a channel
  std::optional<std::int64_t> Expires;    // Unix seconds after which it must not be used
  bool operator==(const Release&) const = default;
};

// Decoders. Keys match field names without regard to letter case, unknown keys
// are ignored, a missing key or null leaves the field empty (an optional field
// absent). They return no value for malformed JSON, trailing data, a value of
// the wrong type or a "size" outside 0 to kMaxComponentSize. A component's
// "mirrors" is an array of strings, each an https URL with a host, at most
// kMaxMirrors of them; any other makes the whole release undecodable. A
// mirror equal to the component's URL or to an earlier mirror is dropped.
// A "sha256" of 64 hex digits in either case is kept in lowercase; any other
// text is kept as written. A component's "twin" is an object of "url",
// "sha256", "size", "mirrors" and "method", read by the same rules (its
// mirrors against its own URL).
std::optional<ChannelInfo> decodeChannelInfo(std::string_view json);
std::optional<Release> decodeRelease(std::string_view json);

// decodeRelease, with the reason when it returns no value: what is wrong
// with a mirror (naming the component and the URL), or "malformed JSON or a
// field of the wrong type".
Result<Release> parseRelease(std::string_view json);

// "https://" host "/" repo "/main/channels/" channel ".json?t=" unix seconds.
std::string channelPointerUrl(std::string_view host, std::string_view repo, std::string_view channel, std::time_t now);

}  // namespace tarvik
