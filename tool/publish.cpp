#include "publish.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "files.h"
#include "fingerprint.h"
#include "freshness.h"
#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "scratch_folder.h"
#include "sha256.h"
#include "signature.h"
#include "text.h"
#include "transaction.h"
#include "twin_archive.h"
#include "unpack.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

std::string fsErrorText(const std::string& operation, const std::string& path, const std::error_code& ec) {
  return operation + " " + path + ": " + ec.message();
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One element of a path and a URL alike, on every file system: no separator,
// nothing that needs escaping in a URL, no leading dot (hidden files, "." and
// ".."), no trailing dot (which Windows drops).
bool isNameElement(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.back() == '.') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

// "2025-12-16 06:45:00 UTC (1765867500)"
std::string whenText(std::int64_t seconds) { return utcText(seconds) + " (" + std::to_string(seconds) + ")"; }

const char kNameRule[] = "letters, digits and . _ + -, not starting or ending with \".\"";
const char kVersionRule[] = "1 to 4 numbers of up to 9 digits, separated by \".\" (as ExtensionBundleVersion takes)";

// The numbers of a dotted version, or none when `version` is not one. Nine
// digits keep every number within an int, so versions compare as numbers.
std::optional<std::vector<int>> versionNumbers(std::string_view version) {
  std::vector<int> numbers;
  while (numbers.size() < 4) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    numbers.push_back(std::stoi(std::string(part)));
    if (dot == std::string_view::npos) return numbers;
    version.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

std::string withoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A URL below which a channel tree is served: https and a host, written out
// plainly. Every installer refuses anything but https, so a tree served over
// http would publish releases no one can install. `what` names it in the error.
Result<void> checkBaseUrl(const std::string& what, const std::string& url) {
  std::string_view rest = url;
  if (!rest.starts_with("https://")) {
    return Error{what + " \"" + url + "\": must start with https://; installers download over https only"};
  }
  rest.remove_prefix(8);
  const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '?' && c != '#';
  });
  if (rest.empty() || rest.front() == '/' || !plain) {
    return Error{what + " \"" + url + "\": needs a host, and no space, query or fragment"};
  }
  return {};
}

// A component's mirrors as the installer takes them all: no more than it
// reads, and none it would drop as a repeat, which the publisher did not
// mean. Whether each is https is left to the installer's own reading.
Result<void> checkMirrorList(const ComponentArchive& archive) {
  const std::string which = "component \"" + archive.name + "\"";
  if (archive.mirrors.size() > kMaxMirrors) {
    return Error{which + " has " + std::to_string(archive.mirrors.size()) + " mirrors; the installer takes at most " +
                 std::to_string(kMaxMirrors)};
  }
  for (auto it = archive.mirrors.begin(); it != archive.mirrors.end(); ++it) {
    if (*it == archive.url || std::find(archive.mirrors.begin(), it, *it) != it) {
      return Error{which + ": the mirror " + *it + " is given already" + (*it == archive.url ? " as its URL" : "")};
    }
  }
  return {};
}

// The twin of an archive that unpacked below `root` to `written`: each file
// once, in the order it was first written, with its last content. It is
// unpacked again by the installer's own reader, and must give the same
// names and the same bytes, or nothing is published.
Result<Bytes> twinOf(const ComponentArchive& archive, const std::string& root,
                     const std::vector<std::string>& written) {
  std::vector<std::string> names;
  for (const auto& name : written) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  auto twin = makeTwin(root, names);
  if (!twin) return Error{archive.path + ": " + twin.error()};
  auto scratch = ScratchFolder::create(fs::temp_directory_path(), "tarvik-release-twin-");
  if (!scratch) return Error{scratch.error()};
  auto again = unpack(*twin, scratch->str(), nullptr, ArchiveKind::Twin);
  if (!again) return Error{archive.path + ": its twin does not unpack: " + again.error()};
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (*again != names || partKey(scratch->str(), sorted) != partKey(root, sorted)) {
    return Error{archive.path + ": its twin does not unpack to the same files"};
  }
  return twin;
}

TwinArchive twinEntry(const ComponentArchive& archive, const Bytes& twin) {
  TwinArchive entry;
  entry.URL = twinPlace(archive.url);
  for (const auto& mirror : archive.mirrors) entry.Mirrors.push_back(twinPlace(mirror));
  entry.Sha256 = sha256Hex(twin.data(), twin.size());
  entry.Size = static_cast<std::int64_t>(twin.size());
  entry.Method = kTwinMethod;
  return entry;
}

}  // namespace

Result<Comp> describeComponent(const ComponentArchive& archive, const std::string& version,
                               std::vector<std::string>& warnings, std::vector<std::string>& notes, Bytes* twin) {
  auto scratch = ScratchFolder::create(fs::temp_directory_path(), "tarvik-release-");
  if (!scratch) return Error{scratch.error()};
  const std::string root = scratch->str();
  auto written = unpack(archive.data, root);
  if (!written) return Error{archive.path + ": not an archive the installer can unpack: " + written.error()};
  // Names the installer would skip or write under another name leave the
  // release different from the archive, and the record of what it wrote
  // different from what the publisher sees.
  bool backslashes = false;
  if (auto rewritten = rewrittenNames(archive.data, &backslashes); !rewritten || !rewritten->empty()) {
    return Error{archive.path + ": the installer would not write the entry \"" +
                 (rewritten ? rewritten->front() : std::string()) + "\" under that name"};
  }
  // The key and the list below come from the names as unpack wrote them, so
  // they are the installer's already; the note only tells why they differ
  // from what the archive shows.
  if (backslashes) {
    notes.push_back(archive.path +
                    " uses \"\\\" as its folder separator (as Windows' Compress-Archive writes); read as \"/\"");
  }
  for (const auto& name : *written) {
    if (equalsIgnoringCase(name.substr(0, name.find('/')), kUpdateFolder)) {
      return Error{archive.path + ": the entry \"" + name + "\" lies in the folder the installer updates through"};
    }
  }

  Comp comp;
  comp.URL = archive.url;
  comp.Mirrors = archive.mirrors;
  comp.Sha256 = sha256Hex(archive.data.data(), archive.data.size());
  comp.Size = static_cast<std::int64_t>(archive.data.size());

  std::vector<std::string> files;
  if (archive.name == "ffmpeg") {
    // The installer decides whether to fetch ffmpeg by this set alone: an
    // archive outside it would be fetched once and then never again.
    auto present = ffmpegFiles(root);
    if (!present) return Error{present.error()};
    files = std::move(*present);
    if (files.empty()) {
      return Error{archive.path + ": holds neither bin/ffmpeg.exe nor bin/FFMPEG_LICENSE.txt"};
    }
  } else {
    // A name the archive holds twice is still one installed file.
    files = *written;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (files.empty()) return Error{archive.path + ": holds no file that the installer would write"};
  }
  comp.Key = partKey(root, files);
  if (comp.Key.empty()) return Error{archive.path + ": a file it unpacks to cannot be read back"};
  if (twin) {
    auto made = twinOf(archive, root, *written);
    if (!made) return Error{made.error()};
    // A twin no smaller than the zip (a tiny archive, whose xz headers
    // outweigh what they save) would only cost the installer bytes.
    if (made->size() < archive.data.size()) {
      comp.Twin = twinEntry(archive, *made);
      *twin = std::move(*made);
    }
  }

  if (archive.name == "core") {
    // The installer takes the installed version from this file; another
    // version there makes it offer the release again after installing it.
    auto cep = readFile(joinBelow(root, "CSXS/manifest.xml", pathSeparator()));
    if (!cep) {
      // The plug-in's folder zipped with its own name on top: the installer
      // would install it one level down, where the host never looks.
      for (const auto& name : *written) {
        const auto at = name.size() - std::min(name.size(), std::string_view("/CSXS/manifest.xml").size());
        if (equalsIgnoringCase(name.substr(at), "/CSXS/manifest.xml")) {
          return Error{archive.path + ": CSXS/manifest.xml lies in the folder \"" + name.substr(0, at) +
                       "\", not at the archive's root; zip the contents of that folder, not the folder itself"};
        }
      }
      warnings.push_back(archive.path +
                         ": no CSXS/manifest.xml; the installer will never see this release as installed");
    } else if (auto bundle = findBundleVersion(*cep); bundle != version) {
      // Installed, it would read as another version than the channel's, so
      // every installer would offer this release again, forever.
      return Error{archive.path + ": CSXS/manifest.xml gives ExtensionBundleVersion \"" + bundle + "\", not \"" +
                   version + "\"; the installer would offer this release again after installing it, forever: " +
                   "give the archive the release's version, or publish it as " +
                   (bundle.empty() ? std::string("the version its manifest.xml names") : bundle)};
    }
  }
  return comp;
}

Result<std::string> encodeManifest(const Release& release) {
  OrderedJson components = OrderedJson::object();
  for (const auto& [name, comp] : release.Components) {
    OrderedJson entry = OrderedJson::object();
    entry["url"] = comp.URL;
    if (!comp.Mirrors.empty()) entry["mirrors"] = comp.Mirrors;
    entry["sha256"] = comp.Sha256;
    entry["size"] = comp.Size;
    entry["key"] = comp.Key;
    if (comp.Twin) {
      OrderedJson twin = OrderedJson::object();
      twin["url"] = comp.Twin->URL;
      if (!comp.Twin->Mirrors.empty()) twin["mirrors"] = comp.Twin->Mirrors;
      twin["sha256"] = comp.Twin->Sha256;
      twin["size"] = comp.Twin->Size;
      twin["method"] = comp.Twin->Method;
      entry["twin"] = std::move(twin);
    }
    components[name] = std::move(entry);
  }
  OrderedJson manifest = OrderedJson::object();
  manifest["version"] = release.Version;
  if (release.Channel) manifest["channel"] = *release.Channel;
  if (release.Published) manifest["published"] = *release.Published;
  if (release.Expires) manifest["expires"] = *release.Expires;
  manifest["components"] = std::move(components);
  try {
    return manifest.dump(2) + "\n";
  } catch (const nlohmann::json::type_error&) {
    return Error{"encode the manifest: a version, name or URL is not UTF-8 text"};
  }
}

Result<ManifestStamp> stampFor(const std::string& releasesFolder, const std::string& channel, std::int64_t now,
                               std::optional<std::int64_t> expiryDays, std::vector<std::string>& warnings) {
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31 23:59:59 UTC
  if (expiryDays && (*expiryDays < 1 || *expiryDays > kMaxExpiryDays)) {
    return Error{"an expiry of " + std::to_string(*expiryDays) + " days: give 1 to " + std::to_string(kMaxExpiryDays)};
  }
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  std::string newest;
  // Every manifest of every release, each release folder a level down; what
  // cannot be listed or read holds no later time.
  auto eachFile = [](const fs::path& folder, auto&& visit) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  };
  eachFile(fsPath(releasesFolder), [&](const fs::directory_entry& release) {
    std::error_code ec;
    if (!release.is_directory(ec)) return;
    eachFile(release.path(), [&](const fs::directory_entry& file) {
      const std::string name = utf8Path(file.path().filename());
      if (!name.starts_with("manifest") || !name.ends_with(".json")) return;
      auto text = readFile(utf8Path(file.path()));
      auto decoded = text ? decodeRelease(*text) : std::nullopt;
      if (decoded && decoded->Channel == channel && decoded->Published && *decoded->Published > highest) {
        highest = *decoded->Published;
        newest = utf8Path(file.path());
      }
    });
  });
  ManifestStamp stamp{.channel = channel, .published = now, .expires = std::nullopt};
  if (!newest.empty() && highest >= now) {
    // One more than a time this far ahead is refused by every installer whose
    // clock is right, and so is every manifest after it: the channel would be
    // locked for good.
    const auto aheadError = [&] {
      return Error{newest + ": channel \"" + channel + "\" was last published " + whenText(highest) +
                   "; a manifest after it would lie more than " + std::to_string(kMaxPublishedAhead / 3600) +
                   " hours ahead of this computer's clock, " + whenText(now) +
                   ", and installers refuse it. If this clock is wrong, set it right. If it is right, that manifest "
                   "was stamped by a wrong clock: take it out of the tree (a release's manifest.json with the whole "
                   "release folder, a manifest-CHANNEL-TIME.json with its .sig) and run this again"};
    };
    if (aheadOfClock(highest, now)) return aheadError();
    if (highest >= kLast) return Error{newest + ": published " + std::to_string(highest) + ", past the year 9999"};
    stamp.published = highest + 1;
    if (aheadOfClock(stamp.published, now)) return aheadError();
    if (highest > now) {
      warnings.push_back(newest + ": channel \"" + channel + "\" was last published " + whenText(highest) +
                         ", after this computer's clock, " + whenText(now) +
                         "; the new manifest is published one second later. Check this computer's clock");
    }
  }
  if (expiryDays) {
    if (stamp.published > kLast - *expiryDays * 86400) {
      return Error{"an expiry of " + std::to_string(*expiryDays) + " days lies past the year 9999"};
    }
    stamp.expires = stamp.published + *expiryDays * 86400;
  }
  return stamp;
}

Result<Manifest> makeManifest(const std::string& version, const std::vector<ComponentArchive>& archives,
                              const ManifestStamp& stamp) {
  Manifest manifest;
  manifest.release.Version = version;
  manifest.release.Channel = stamp.channel;
  manifest.release.Published = stamp.published;
  manifest.release.Expires = stamp.expires;
  for (const auto& archive : archives) {
    if (archive.name.empty()) return Error{archive.path + ": a component needs a name"};
    if (manifest.release.Components.count(archive.name)) {
      return Error{"component \"" + archive.name + "\" is given twice"};
    }
    if (archive.url.empty()) return Error{"component \"" + archive.name + "\" has an empty URL"};
    if (auto mirrors = checkMirrorList(archive); !mirrors) return Error{mirrors.error()};
    Bytes twin;
    auto comp = describeComponent(archive, version, manifest.warnings, manifest.notes, &twin);
    if (!comp) return Error{comp.error()};
    if (comp->Twin) manifest.twins[archive.name] = std::move(twin);
    manifest.release.Components[archive.name] = std::move(*comp);
  }
  if (!manifest.release.Components.count("core")) return Error{"no \"core\" component: the installer needs one"};

  auto text = encodeManifest(manifest.release);
  if (!text) return Error{text.error()};
  // What the installer reads back must be exactly what was meant; what it
  // would refuse (a mirror that is not https) is named.
  auto decoded = parseRelease(*text);
  if (!decoded) return Error{"encode the manifest: the installer would refuse it: " + decoded.error()};
  if (!(*decoded == manifest.release)) return Error{"encode the manifest: it does not decode to the values written"};
  manifest.text = std::move(*text);
  return manifest;
}

std::string encodeChannelInfo(const ChannelInfo& info) {
  OrderedJson pointer = OrderedJson::object();
  pointer["Version"] = info.Version;
  pointer["Release"] = info.Release;
  pointer["Sig"] = info.Sig;
  // Replaced rather than thrown on: the names checked by checkPublishNames are ASCII.
  return pointer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> checkPublishNames(const std::string& version, const std::string& channel, const std::string& repo,
                               const std::string& baseUrl) {
  if (!versionNumbers(version)) return Error{"version \"" + version + "\": use " + kVersionRule};
  if (!isNameElement(channel)) return Error{"channel \"" + channel + "\": use " + kNameRule};
  const auto slash = repo.find('/');
  if (slash == std::string::npos || !isNameElement(repo.substr(0, slash)) || !isNameElement(repo.substr(slash + 1))) {
    return Error{"repository \"" + repo + "\": write OWNER/NAME, each of " + kNameRule};
  }
  return checkBaseUrl("base URL", baseUrl);
}

Result<void> checkMirrorBaseUrls(const std::vector<std::string>& mirrorBaseUrls, const std::string& baseUrl) {
  if (mirrorBaseUrls.size() > kMaxMirrors) {
    return Error{std::to_string(mirrorBaseUrls.size()) + " mirrors: the installer takes at most " +
                 std::to_string(kMaxMirrors)};
  }
  std::vector<std::string> seen = {withoutTrailingSlashes(baseUrl)};
  for (const auto& mirror : mirrorBaseUrls) {
    if (auto usable = checkBaseUrl("mirror base URL", mirror); !usable) return usable;
    const std::string base = withoutTrailingSlashes(mirror);
    if (std::find(seen.begin(), seen.end(), base) != seen.end()) {
      return Error{"mirror base URL \"" + mirror + "\": given already" +
                   (base == seen.front() ? " as the base URL" : "")};
    }
    seen.push_back(base);
  }
  return {};
}

std::string urlBelow(const std::string& baseUrl, const std::string& relative) {
  return withoutTrailingSlashes(baseUrl) + "/" + relative;
}

namespace {

// Where a release and its channel's pointer lie in a channel tree: as files
// below the output folder, and as URLs below the base URL.
struct TreePlaces {
  std::string outDir;
  std::string base;        // the base URL without a trailing "/"
  std::string tree;        // OWNER/NAME/main
  std::string releaseRel;  // tree/releases/VERSION
  std::string pointerRel;  // tree/channels/CHANNEL.json

  std::string local(const std::string& relative) const { return joinBelow(outDir, relative, pathSeparator()); }
  std::string url(const std::string& relative) const { return base + "/" + relative; }
};

// The places of `version` on `channel`, once the names are usable; the
// release folder, the pointer file and the pointer URL go into `published`.
Result<TreePlaces> placesFor(const std::string& version, const std::string& channel, const std::string& repo,
                             const std::string& baseUrl, const std::string& outDir, Published& published) {
  if (auto names = checkPublishNames(version, channel, repo, baseUrl); !names) return Error{names.error()};
  std::string base = withoutTrailingSlashes(baseUrl);
  const std::string tree = repo + "/main";
  const TreePlaces places{.outDir = outDir,
                          .base = std::move(base),
                          .tree = tree,
                          .releaseRel = tree + "/releases/" + version,
                          .pointerRel = tree + "/channels/" + channel + ".json"};
  published.releaseFolder = places.local(places.releaseRel);
  published.pointerFile = places.local(places.pointerRel);
  published.pointerUrl = places.url(places.pointerRel);
  return places;
}

// Points the channel at a release: the pointer file replaced atomically, its
// folder made when missing.
Result<void> writePointer(const TreePlaces& places, const std::string& pointerFile, const std::string& text) {
  const std::string channels = places.local(places.tree + "/channels");
  std::error_code ec;
  fs::create_directories(fsPath(channels), ec);
  if (ec) return Error{fsErrorText("create folder", channels, ec)};
  return writeFileAtomic(pointerFile, text, 0644, Existing::Replace);
}

// Installers offer whatever the channel points at, so a publish that went
// back would offer an older release as an update; going back is promote's.
Result<void> checkHigherThanChannel(const std::string& version, const std::string& channel,
                                    const std::string& pointerFile) {
  auto kind = entryKind(pointerFile);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::None) return {};
  auto text = readFile(pointerFile);
  if (!text) return Error{text.error()};
  auto pointer = decodeChannelInfo(*text);
  if (!pointer) return Error{pointerFile + ": not a channel pointer"};
  auto current = versionNumbers(pointer->Version);
  if (!current) {
    return Error{pointerFile + ": channel \"" + channel + "\" is at version \"" + pointer->Version +
                 "\", which is not " + kVersionRule + "; no version can be told to be higher"};
  }
  // Missing numbers count as 0: 1.2 and 1.2.0 are the same version.
  auto proposed = *versionNumbers(version);
  proposed.resize(4, 0);
  current->resize(4, 0);
  if (proposed > *current) return {};
  return Error{"version " + version + " is not higher than " + pointer->Version +
               ", the current version of channel \"" + channel + "\" (" + pointerFile +
               "); publish a higher version, or to go back to an earlier release, " +
               "promote it (tarvik-release promote VERSION)"};
}

// Where a URL of the channel's pointer lies in the tree below `outDir`: its
// path from "OWNER/NAME/main/releases/" on, whatever base URL it was
// published under. None for a URL outside the tree's releases.
std::optional<std::string> localOf(const TreePlaces& places, const std::string& url) {
  const std::string marker = "/" + places.tree + "/releases/";
  const auto at = url.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string relative = url.substr(at + 1);
  relative = relative.substr(0, relative.find_first_of("?#"));
  for (std::string_view rest = std::string_view(relative).substr(places.tree.size() + 1); !rest.empty();) {
    const auto slash = rest.find('/');
    if (!isNameElement(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return places.local(relative);
}

// The key that signed `manifestFile`, as the tree records it beside the
// manifest (kSignerSuffix), when that record verifies it; none otherwise.
std::optional<std::array<unsigned char, 32>> recordedSigner(const std::string& manifestFile,
                                                            const std::string& manifest, const std::string& signature) {
  auto recorded = readFile(manifestFile + kSignerSuffix);
  if (!recorded) return std::nullopt;
  const std::string text(trimAscii(*recorded));
  if (!verify(manifest, signature, text)) return std::nullopt;
  return parsePublicKey(text);
}

// What the channel offers now, as files of this tree: its pointer and the
// manifest and signature the pointer names, when both lie in the tree.
struct Offered {
  ChannelInfo pointer;
  std::optional<std::string> manifestFile = {};  // none when the pointer names a file outside the tree
  std::string manifest = {}, signature = {};
};

// The channel's offer; none when the channel has no pointer yet. Error when
// the pointer, or a file of the tree it names, cannot be read.
Result<std::optional<Offered>> offered(const TreePlaces& places, const std::string& pointerFile) {
  auto kind = entryKind(pointerFile);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::None) return std::optional<Offered>();
  auto text = readFile(pointerFile);
  if (!text) return Error{text.error()};
  auto pointer = decodeChannelInfo(*text);
  if (!pointer) return Error{pointerFile + ": not a channel pointer"};
  Offered offer{.pointer = *pointer};
  const auto manifestFile = localOf(places, pointer->Release);
  const auto sigFile = localOf(places, pointer->Sig);
  if (!manifestFile || !sigFile) return std::optional<Offered>(std::move(offer));
  auto manifest = readFile(*manifestFile);
  if (!manifest) return Error{manifest.error()};
  auto signature = readFile(*sigFile);
  if (!signature) return Error{signature.error()};
  offer.manifestFile = *manifestFile;
  offer.manifest = std::move(*manifest);
  offer.signature = std::move(*signature);
  return std::optional<Offered>(std::move(offer));
}

// Installers out there trust only the key they were built with: a release
// signed with another one stops every one of them with a signature error.
// So the channel's current manifest must verify under `key`, unless the key
// is changed on purpose (`newKey`), which is then said in `warnings`. No
// pointer yet: any key may start the channel.
Result<void> checkChannelKey(const std::optional<Offered>& offer, const std::string& pointerFile, const SigningKey& key,
                             bool newKey, std::vector<std::string>& warnings) {
  if (!offer) return {};
  if (!offer->manifestFile) {
    if (newKey) return {};
    return Error{pointerFile + ": the channel's current manifest " + offer->pointer.Release +
                 " is not in this tree, so no one can tell which key signed it; give --new-key to sign with this "
                 "key all the same"};
  }
  if (verify(offer->manifest, offer->signature, publicKeyText(key))) return {};
  const auto signer = recordedSigner(*offer->manifestFile, offer->manifest, offer->signature);
  const std::string oldKey =
      signer ? "the key " + keyFingerprint(*signer) : std::string("a key this tree does not name");
  const std::string said = *offer->manifestFile + ": the channel's current manifest (version " +
                           offer->pointer.Version + ") does not verify under this key, " +
                           keyFingerprint(key.publicKey) + "; it was signed with " + oldKey +
                           ", the only one installers already out trust";
  if (newKey) {
    warnings.push_back(said + "; with --new-key they refuse this release and every later one until their users "
                              "download a setup program built with the new key");
    return {};
  }
  return Error{said + "; sign with that key, or give --new-key to change keys on purpose"};
}

// A promotion of the version the channel offers now keeps the mirrors of the
// manifest it offers (which an earlier promotion may have given new ones),
// when this key signed that manifest and it lists the same components at the
// same URLs; otherwise `release` keeps its own.
void keepLiveMirrors(const std::optional<Offered>& offer, const PromoteRequest& request, Release& release) {
  if (!offer || !offer->manifestFile || offer->pointer.Version != request.version) return;
  if (!verify(offer->manifest, offer->signature, publicKeyText(request.key))) return;
  auto live = decodeRelease(offer->manifest);
  if (!live || live->Components.size() != release.Components.size()) return;
  for (const auto& [name, comp] : release.Components) {
    auto found = live->Components.find(name);
    if (found == live->Components.end() || found->second.URL != comp.URL) return;
  }
  for (auto& [name, comp] : release.Components) {
    const Comp& now = live->Components.at(name);
    comp.Mirrors = now.Mirrors;
    if (comp.Twin && now.Twin && now.Twin->URL == comp.Twin->URL) comp.Twin->Mirrors = now.Twin->Mirrors;
  }
}

}  // namespace

std::string keyFingerprint(const std::array<unsigned char, 32>& publicKey) {
  return "SHA256:" + sha256Hex(publicKey.data(), publicKey.size()).substr(0, 16);
}

Result<Published> publishRelease(const PublishRequest& request) {
  Published published;
  auto places = placesFor(request.version, request.channel, request.repo, request.baseUrl, request.outDir, published);
  if (!places) return Error{places.error()};
  if (auto mirrors = checkMirrorBaseUrls(request.mirrorBaseUrls, request.baseUrl); !mirrors) {
    return Error{mirrors.error()};
  }
  const char sep = pathSeparator();
  const std::string& tree = places->tree;
  const std::string& releaseRel = places->releaseRel;
  auto local = [&](const std::string& relative) { return places->local(relative); };
  auto url = [&](const std::string& relative) { return places->url(relative); };
  published.manifestUrl = url(releaseRel + "/manifest.json");
  const std::string sigUrl = url(releaseRel + "/manifest.json.sig");

  std::error_code ec;
  if (fs::exists(fs::symlink_status(fsPath(published.releaseFolder), ec))) {
    return Error{published.releaseFolder + ": release " + request.version +
                 " exists already; a published release is never changed, publish a new version"};
  }
  if (auto higher = checkHigherThanChannel(request.version, request.channel, published.pointerFile); !higher) {
    return Error{higher.error()};
  }
  auto offer = offered(*places, published.pointerFile);
  if (!offer) return Error{offer.error()};
  if (auto same = checkChannelKey(*offer, published.pointerFile, request.key, request.newKey, published.warnings);
      !same) {
    return Error{same.error()};
  }

  // Each archive under a fixed name in the release folder.
  std::vector<ComponentArchive> archives;
  std::vector<std::string> names;
  archives.push_back(request.core);
  if (request.ffmpeg) archives.push_back(*request.ffmpeg);
  for (auto& archive : archives) {
    names.push_back(archive.name + ".zip");
    archive.url = url(releaseRel + "/" + names.back());
    archive.mirrors.clear();
    for (const auto& mirror : request.mirrorBaseUrls)
      archive.mirrors.push_back(urlBelow(mirror, releaseRel + "/" + names.back()));
  }
  auto stamp =
      stampFor(local(tree + "/releases"), request.channel, request.now, request.expiryDays, published.warnings);
  if (!stamp) return Error{stamp.error()};
  auto manifest = makeManifest(request.version, archives, *stamp);
  if (!manifest) return Error{manifest.error()};
  published.warnings.insert(published.warnings.end(), manifest->warnings.begin(), manifest->warnings.end());
  published.notes = manifest->notes;
  const std::string signature = signDocument(manifest->text, request.key) + "\n";
  if (!verify(manifest->text, signature, publicKeyText(request.key))) {
    return Error{"sign the manifest: the signature does not verify"};
  }
  const ChannelInfo pointer{request.version, published.manifestUrl, sigUrl};
  const std::string pointerText = encodeChannelInfo(pointer);
  auto decodedPointer = decodeChannelInfo(pointerText);
  if (!decodedPointer || !(*decodedPointer == pointer)) {
    return Error{"encode the channel pointer: it does not decode to the values written"};
  }

  // The release is assembled out of sight and appears whole, under its name.
  const fs::path releases = fsPath(local(tree + "/releases"));
  fs::create_directories(releases, ec);
  if (ec) return Error{fsErrorText("create folder", utf8Path(releases), ec)};
  auto scratch = ScratchFolder::create(releases, "." + request.version + ".tmp-");
  if (!scratch) return Error{scratch.error()};
  struct File {
    std::string name;
    std::string_view data;
  };
  const std::string signer = publicKeyText(request.key) + "\n";
  std::vector<File> files = {{"manifest.json", manifest->text},
                             {"manifest.json.sig", signature},
                             {std::string("manifest.json") + kSignerSuffix, signer}};
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const Bytes& data = archives[i].data;
    files.push_back({names[i], std::string_view(reinterpret_cast<const char*>(data.data()), data.size())});
    if (auto twin = manifest->twins.find(archives[i].name); twin != manifest->twins.end()) {
      const Bytes& bytes = twin->second;
      files.push_back(
          {twinPlace(names[i]), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
    }
  }
  for (const auto& file : files) {
    if (auto written = createNewFile(scratch->str() + sep + file.name, file.data, 0644); !written) {
      return Error{written.error()};
    }
  }
  if (auto moved = renameNoReplace(scratch->str(), published.releaseFolder); !moved) return Error{moved.error()};
  scratch->keep();

  if (auto pointed = writePointer(*places, published.pointerFile, pointerText); !pointed) {
    // Without the pointer the release is unreachable; the tree goes back to how it was.
    fs::remove_all(fsPath(published.releaseFolder), ec);
    return Error{pointed.error()};
  }
  return published;
}

Result<Published> promoteRelease(const PromoteRequest& request) {
  Published published;
  auto places = placesFor(request.version, request.channel, request.repo, request.baseUrl, request.outDir, published);
  if (!places) return Error{places.error()};
  if (request.mirrorBaseUrls) {
    if (auto mirrors = checkMirrorBaseUrls(*request.mirrorBaseUrls, request.baseUrl); !mirrors) {
      return Error{mirrors.error()};
    }
  }
  const char sep = pathSeparator();
  const std::string& tree = places->tree;
  const std::string& releaseRel = places->releaseRel;
  auto local = [&](const std::string& relative) { return places->local(relative); };
  auto url = [&](const std::string& relative) { return places->url(relative); };

  if (auto kind = entryKind(published.releaseFolder); !kind) {
    return Error{kind.error()};
  } else if (*kind != EntryKind::Folder) {
    return Error{published.releaseFolder + ": release " + request.version + " was never published here"};
  }
  // Only what this key signed before is signed again.
  const std::string originalFile = local(releaseRel + "/manifest.json");
  auto original = readFile(originalFile);
  if (!original) return Error{original.error()};
  auto originalSig = readFile(originalFile + ".sig");
  if (!originalSig) return Error{originalSig.error()};
  if (!verify(*original, *originalSig, publicKeyText(request.key))) {
    return Error{originalFile + ": its signature does not verify under this key; only a release signed with it is "
                                "promoted"};
  }
  auto release = decodeRelease(*original);
  if (!release) return Error{originalFile + ": not a release manifest"};
  auto offer = offered(*places, published.pointerFile);
  if (!offer) return Error{offer.error()};
  if (auto same = checkChannelKey(*offer, published.pointerFile, request.key, request.newKey, published.warnings);
      !same) {
    return Error{same.error()};
  }
  if (!request.mirrorBaseUrls) keepLiveMirrors(*offer, request, *release);
  if (request.mirrorBaseUrls) {
    // The same file below each mirror as in this tree: the name that ends
    // the component's URL, in the release's folder.
    for (auto& [name, comp] : release->Components) {
      const std::string file = comp.URL.substr(comp.URL.rfind('/') + 1);
      if (file.empty() || !isNameElement(file)) {
        return Error{originalFile + ": the URL of \"" + name + "\", " + comp.URL +
                     ", ends in no file name to find below a mirror"};
      }
      comp.Mirrors.clear();
      for (const auto& mirror : *request.mirrorBaseUrls)
        comp.Mirrors.push_back(urlBelow(mirror, releaseRel + "/" + file));
      // The twin lies beside its zip on every mirror, as in this tree.
      if (comp.Twin) {
        comp.Twin->Mirrors.clear();
        for (const auto& mirror : comp.Mirrors) comp.Twin->Mirrors.push_back(twinPlace(mirror));
      }
    }
  }

  auto stamp =
      stampFor(local(tree + "/releases"), request.channel, request.now, request.expiryDays, published.warnings);
  if (!stamp) return Error{stamp.error()};
  release->Channel = stamp->channel;
  release->Published = stamp->published;
  release->Expires = stamp->expires;
  auto text = encodeManifest(*release);
  if (!text) return Error{text.error()};
  if (auto decoded = decodeRelease(*text); !decoded || !(*decoded == *release)) {
    return Error{"encode the manifest: it does not decode to the values written"};
  }
  const std::string signature = signDocument(*text, request.key) + "\n";
  if (!verify(*text, signature, publicKeyText(request.key))) {
    return Error{"sign the manifest: the signature does not verify"};
  }
  const std::string name = "manifest-" + request.channel + "-" + std::to_string(stamp->published) + ".json";
  published.manifestUrl = url(releaseRel + "/" + name);
  const ChannelInfo pointer{request.version, published.manifestUrl, url(releaseRel + "/" + name + ".sig")};
  const std::string pointerText = encodeChannelInfo(pointer);
  if (auto decoded = decodeChannelInfo(pointerText); !decoded || !(*decoded == pointer)) {
    return Error{"encode the channel pointer: it does not decode to the values written"};
  }

  // The new files are reachable only once the pointer names them, and go again on any failure.
  const std::string manifestFile = published.releaseFolder + sep + name;
  const std::string sigFile = manifestFile + ".sig";
  const std::string signerFile = manifestFile + kSignerSuffix;
  std::error_code ec;
  auto removeNew = [&] {
    for (const auto& file : {signerFile, manifestFile, sigFile}) fs::remove(fsPath(file), ec);
  };
  if (auto written = createNewFile(sigFile, signature, 0644); !written) return Error{written.error()};
  if (auto written = createNewFile(signerFile, publicKeyText(request.key) + "\n", 0644); !written) {
    removeNew();
    return Error{written.error()};
  }
  if (auto written = createNewFile(manifestFile, *text, 0644); !written) {
    removeNew();
    return Error{written.error()};
  }
  if (auto pointed = writePointer(*places, published.pointerFile, pointerText); !pointed) {
    removeNew();
    return Error{pointed.error()};
  }
  return published;
}

}  // namespace tarvik
