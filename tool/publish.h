#pragma once
// The publisher's side of the release channel: manifest entries whose keys
// are the fingerprints the installer computes once it has installed the
// component, signed manifests, and channel trees that a static HTTPS server
// serves as the raw-file endpoint. Used by the tarvik-release tool; the
// installer never calls it.
//
// A channel tree below the output folder DIR, for the repository OWNER/NAME:
//   DIR/OWNER/NAME/main/channels/CHANNEL.json           the channel pointer
//   DIR/OWNER/NAME/main/releases/VERSION/manifest.json  the signed manifest
//   DIR/OWNER/NAME/main/releases/VERSION/manifest.json.sig
//   DIR/OWNER/NAME/main/releases/VERSION/core.zip, ffmpeg.zip
//   DIR/OWNER/NAME/main/releases/VERSION/core.xz.zip, ffmpeg.xz.zip  their twins
//   DIR/OWNER/NAME/main/releases/VERSION/manifest-CHANNEL-PUBLISHED.json(.sig)
//                                         the manifests of each later promotion
// and every URL is the base URL at which DIR is served, "/", the same path.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"
#include "result.h"
#include "signing_key.h"

namespace tarvik {

// A component's archive as the publisher hands it over.
struct ComponentArchive {
  std::string name;  // "core", "ffmpeg" or any other component name
  std::string path;  // where it was read from; named in errors and warnings
  Bytes data;        // the archive's bytes
  std::string url;   // where the installer will download it
  // Where else it may, tried in this order after `url`: https URLs, none of
  // them `url`, none twice, at most kMaxMirrors.
  std::vector<std::string> mirrors = {};
};

// The manifest entry of one component: the archive's SHA-256 and size, its
// URL, and the key the installer computes for the component once installed:
// for "ffmpeg" the key of the ffmpeg file set, for every other name the key
// of the files that unpacking the archive writes. The archive is unpacked by
// the installer's own unpack() into a temporary folder that is removed again.
// Error, naming the archive, when the installer could not unpack it, when
// it installs nothing of its component, or for a core whose
// CSXS/manifest.xml lies in a folder rather than at its root (named). Notes on what the installer will make
// of the archive (a core whose CSXS/manifest.xml names another version than
// `version`) are appended to `warnings`; how its names were read (with "\"
// as the folder separator) to `notes`. With `twin`, the archive's twin
// (twin_archive.h) is made into it and described in the entry's Twin: at
// twinPlace of the URL and of each mirror, method kTwinMethod; error when
// the installer's reader would not unpack it to the same files. A twin no
// smaller than the archive is left out: no Twin, `twin` untouched.
Result<Comp> describeComponent(const ComponentArchive& archive, const std::string& version,
                               std::vector<std::string>& warnings, std::vector<std::string>& notes,
                               Bytes* twin = nullptr);

// The manifest as it is signed and served: {"version": ..., "channel": ...,
// "published": ..., "expires": ..., "components": {name: {"url", "mirrors",
// "sha256", "size", "key", "twin": {"url", "mirrors", "sha256", "size",
// "method"}}}}, the three optional keys, "mirrors" and "twin" only when
// present ("mirrors" as an array of texts), components in
// byte order of their names, two-space indentation, one line break at the
// end. Error when a text is not UTF-8, which JSON cannot carry.
Result<std::string> encodeManifest(const Release& release);

// What a manifest says of its own freshness (freshness.h).
struct ManifestStamp {
  std::string channel;
  std::int64_t published = 0;           // Unix seconds
  std::optional<std::int64_t> expires;  // Unix seconds; none: never
};

// The longest expiry a publisher may give, in days.
constexpr std::int64_t kMaxExpiryDays = 36500;

// The stamp of a manifest signed at `now` for `channel`: "published" is `now`,
// or one more than the highest "published" of the channel's manifests in
// `releasesFolder` (every releases/*/manifest*.json) when the clock is behind
// it; "expires" lies `expiryDays` days (1 to kMaxExpiryDays) after
// "published". A channel whose latest manifest lies after `now` gets a
// warning in `warnings`, naming it and both times. Error for another number of
// days, a time past the year 9999, or a "published" more than
// kMaxPublishedAhead after `now`, which installers refuse: the error names the
// manifest, both times and the way out.
Result<ManifestStamp> stampFor(const std::string& releasesFolder, const std::string& channel, std::int64_t now,
                               std::optional<std::int64_t> expiryDays, std::vector<std::string>& warnings);

struct Manifest {
  Release release;
  std::string text;  // encodeManifest(release)
  std::vector<std::string> warnings;
  std::vector<std::string> notes;      // of describeComponent
  std::map<std::string, Bytes> twins;  // component name -> its twin's bytes, for those that have one
};

// describeComponent of every archive, with its twin, and the encoded manifest with `stamp`,
// checked to decode with the installer's decodeRelease to the very same
// values. Error when "core" is missing, a name is empty or given twice, a URL
// is empty, a component has more than kMaxMirrors mirrors, one that is not an
// https URL, one that is its URL or one twice, or a component fails.
Result<Manifest> makeManifest(const std::string& version, const std::vector<ComponentArchive>& archives,
                              const ManifestStamp& stamp);

// The channel pointer document {"Version", "Release", "Sig"}, two-space
// indentation, one line break at the end.
std::string encodeChannelInfo(const ChannelInfo& info);

// A public key's short name for people: "SHA256:" and the first 16 hex
// digits of the SHA-256 of its 32 bytes.
std::string keyFingerprint(const std::array<unsigned char, 32>& publicKey);

// Beside each manifest the tree holds, the file of this suffix records the
// public key text that signed it: how a refusal names the channel's key.
// Installers never read it.
inline constexpr const char* kSignerSuffix = ".signer";

struct PublishRequest {
  SigningKey key;
  std::string version;
  std::string baseUrl;  // the URL at which `outDir` is served; a trailing "/" is dropped
  // Further URLs at which a copy of `outDir` is served, each checked by
  // checkMirrorBaseUrls; every archive gets one mirror below each, in this order.
  std::vector<std::string> mirrorBaseUrls = {};
  std::string outDir;
  ComponentArchive core;                   // name, path and data; the URL is made here
  std::optional<ComponentArchive> ffmpeg;  // likewise
  std::string channel;
  std::string repo;                        // OWNER/NAME
  std::int64_t now = 0;                    // Unix seconds, for the manifest's "published"
  std::optional<std::int64_t> expiryDays;  // the manifest's "expires", in days after "published"
  // Sign although the channel's current manifest does not verify under `key`:
  // a change of keys on purpose (said in the warnings).
  bool newKey = false;
};

struct Published {
  std::string pointerFile;    // the channel pointer's path
  std::string pointerUrl;     // the URL the installer asks for (before its "?t=" query)
  std::string releaseFolder;  // the release's folder
  std::string manifestUrl;
  std::vector<std::string> warnings;  // of stampFor, then of describeComponent
  std::vector<std::string> notes;     // of describeComponent
};

// The version, channel, repository and base URL are usable in a channel tree:
// the version is 1 to 4 dotted numbers of up to 9 digits (as a CEP
// ExtensionBundleVersion); the channel a single path element of letters,
// digits and ". _ + -" not starting with "."; the repository OWNER/NAME of
// such elements; the base URL https with a host (installers refuse http).
// Error names the first unusable one and its rule.
Result<void> checkPublishNames(const std::string& version, const std::string& channel, const std::string& repo,
                               const std::string& baseUrl);

// The base URLs of mirrors beside the main base URL `baseUrl` ("" when there
// is none): each https with a host, and no space, query or fragment; none of
// them `baseUrl` and
// none twice (a trailing "/" aside); at most kMaxMirrors. Error names the
// first unusable one.
Result<void> checkMirrorBaseUrls(const std::vector<std::string>& mirrorBaseUrls, const std::string& baseUrl);

// `baseUrl` without its trailing "/", then "/" and `relative`: how every URL
// of a channel tree, and of each copy of it, is made.
std::string urlBelow(const std::string& baseUrl, const std::string& relative);

// Writes a release into the channel tree below `outDir` and moves the pointer
// to it. The release folder is assembled under a temporary name and renamed
// into place, and the pointer is replaced atomically last, so a server of the
// tree never offers a half-written release. Each archive's mirrors are the
// same path below each mirror base URL. The manifest is checked to decode
// and the signature to verify with the installer's own code before anything
// becomes visible. Older releases stay. Error when the release folder of this
// version exists already, when the version is not higher (number by number)
// than the one the channel points at (going back is promoteRelease's), when
// the channel's current manifest does not verify under the key (unless
// `newKey`; the error names both keys' fingerprints), on any failure of the
// above, and on every write; nothing of the new release is left behind then.
// Beside the manifest and its signature it writes the signer record.
Result<Published> publishRelease(const PublishRequest& request);

struct PromoteRequest {
  SigningKey key;
  std::string version;  // a release published in the tree before
  std::string baseUrl;  // as for publishRelease
  std::string outDir;
  std::string channel;
  std::string repo;  // OWNER/NAME
  std::int64_t now = 0;
  std::optional<std::int64_t> expiryDays;
  bool newKey = false;  // as for publishRelease
  // The mirror base URLs of the new manifest, checked as publishRelease's:
  // every component gets the file that ends its URL below each, in the
  // release's folder; none keeps the release's own mirrors.
  std::optional<std::vector<std::string>> mirrorBaseUrls = {};
};

// Re-releases a published version on a channel: a fresh manifest of the same
// version and components with a new stamp (stampFor), signed, stored beside
// the release as manifest-CHANNEL-PUBLISHED.json and its .sig, and the
// channel's pointer moved to it, atomically and last. This is how a publisher
// rolls back on purpose, and how one renews the expiry of the current
// release; earlier manifests and signatures stay. The release's manifest.json
// must verify under the key: only what this key signed before is signed
// again; and the channel's current manifest too, as for publishRelease.
// Error when the release is missing, on any failure of the above and on
// every write; nothing new is left behind then.
Result<Published> promoteRelease(const PromoteRequest& request);

}  // namespace tarvik
