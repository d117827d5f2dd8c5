/*
 * Downloads a release channel from the raw-file endpoint and from each usable mirror, and reports
 * how the copies compare. For one source the path runs pointer, manifest, signature, then
 * archives; a step that fails ends that source, and the loop goes on to the next. The first source
 * whose manifest verifies and parses becomes the reference that later manifests are compared with
 * byte for byte, so the order of the sources matters. Archives are held to the manifest of their
 * own source, not to the reference.
 */
#include "check_sources.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "check.h"
#include "freshness.h"
#include "http.h"
#include "log.h"
#include "manifest.h"
#include "sha256.h"
#include "signature.h"
#include "source_fetch.h"
#include "sources.h"

namespace tarvik {

namespace {

// How a get from `base` failed, in the words the installer's log uses for it.
std::string howItFailed(const std::string& base, const std::string& url, const Download& download) {
  return faultOf(base, url, download, false).how;
}

// A document of the channel at `base`, bounded as the release check bounds
// it; the error names the document, how it failed and where.
Result<Bytes> document(const std::string& base, const std::string& url, std::int64_t limit, std::string_view what) {
  // The URL asked at this source; the error shows this one, with credentials masked, while the
  // fault is worked out from the base and the original URL.
  const std::string at = sourceUrl(base, url);
  Download got = get(at, {}, documentOptions(limit, what));
  if (got.body) return std::move(*got.body);
  return Error{std::string(what) + ": " + howItFailed(base, url, got) + "\n  at " + maskCredentials(at)};
}

// One archive of a manifest: where the documents name it and what they sign.
struct Signed {
  std::string label;  // "core", "core twin"
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

std::vector<Signed> archivesOf(const Release& release) {
  std::vector<Signed> archives;
  for (const auto& [name, comp] : release.Components) {
    archives.push_back({name, comp.URL, comp.Sha256, comp.Size});
    // A twin without a URL is one no installer downloads.
    if (comp.Twin && !comp.Twin->URL.empty()) {
      // The twin follows its zip directly, so the two lines stand together in the report.
      archives.push_back({name + " twin", comp.Twin->URL, comp.Twin->Sha256, comp.Twin->Size});
    }
  }
  return archives;
}

// The archive at `base` streamed through the digest, as the install worker
// downloads it (never more than the size signed); its line of the report, and
// whether it is as signed.
std::pair<std::string, bool> checkArchive(const std::string& base, const Signed& archive) {
  if (archive.url.empty()) return {"FAILED: the manifest names no URL for it", false};
  const std::string at = sourceUrl(base, archive.url);
  Sha256 digest;
  std::int64_t size = 0;
  // The callback hashes and counts each chunk as it arrives, and keepBody is off, so a large
  // archive is not held in memory.
  Download got = get(at, {},
                     {.maxBytes = archive.size,
                      .what = "the archive",
                      .httpsOnly = true,
                      .onData =
                          [&](const unsigned char* data, std::size_t length) {
                            digest.update(data, length);
                            size += static_cast<std::int64_t>(length);
                          },
                      .keepBody = false,
                      .stallLimit = true});
  const std::string signedAs = "sha256 " + archive.sha256 + " size " + std::to_string(archive.size);
  // Asked before the missing body, so that a source sending too much is reported as differing and
  // not as a failed fetch.
  if (got.tooLarge) return {"DIFFERS: more bytes than signed (" + signedAs + ")", false};
  // The body serves only as the sign of success here; the bytes themselves went to the digest.
  if (!got.body) return {"FAILED: " + howItFailed(base, archive.url, got) + "\n    at " + maskCredentials(at), false};
  const std::string sha256 = digest.hexDigest();
  const std::string found = "sha256 " + sha256 + " size " + std::to_string(size);
  // The digests are compared as text, so the signed one must be written exactly as hexDigest
  // writes it.
  if (sha256 == archive.sha256 && size == archive.size) return {found + "  as signed", true};
  return {found + "  DIFFERS: signed " + signedAs, false};
}

std::string publishedText(const Release& release) {
  return release.Published ? "published " + utcText(*release.Published) : "no publication time";
}

// The placeholder also goes into the reference, so two manifests without a version count as the
// same release.
std::string versionText(const Release& release) { return release.Version.empty() ? "(no version)" : release.Version; }

// The first source that served a signed release: what every other is held to.
struct Reference {
  std::string name;
  Bytes manifest;
  std::string version;
  std::string published;
};

}  // namespace

CheckedSources checkSources(const SourcesCheck& check, std::time_t now,
                            const std::function<void(std::string_view text)>& out) {
  // Pairs of base and report name. The empty base stands for the raw-file endpoint, which comes
  // first and so is the preferred reference.
  std::vector<std::pair<std::string, std::string>> sources = {{"", "https://" + check.rawHost}};
  std::vector<std::string> failing;
  std::size_t unusable = 0;
  for (const auto& text : check.mirrors) {
    auto base = sourceBase(text);
    if (!base) {
      // An installer leaves such a mirror out; so it serves no one.
      out("source " + text + ": FAILED: installers leave it out: " + base.error());
      failing.push_back(text);
      ++unusable;
      continue;
    }
    // Compared by the base that sourceBase returns, not by the text given, so two spellings that
    // yield one base are asked once.
    const bool seen = std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.first == *base; });
    if (!seen) sources.emplace_back(*base, *base);
  }

  // Made once, so every source is asked for the same pointer; document() turns it into the address
  // at each base.
  const std::string pointerUrl = channelPointerUrl(check.rawHost, check.repo, check.channel, now);
  std::optional<Reference> reference;
  for (const auto& [base, name] : sources) {
    const std::string head = "source " + name + (base.empty() ? " (raw-file endpoint)" : "") + ": ";
    // Ends a source whose documents cannot be fetched or decoded; the caller must still continue
    // the loop. The name is a structured binding, hence its own capture.
    auto failed = [&, &name = name](const std::string& why) {
      out(head + "FAILED: " + why);
      failing.push_back(name);
    };
    auto pointer = document(base, pointerUrl, kPointerLimit, "the channel pointer");
    if (!pointer) {
      failed(pointer.error());
      continue;
    }
    auto info = decodeChannelInfo(asText(*pointer));
    if (!info) {
      failed("the channel pointer is no pointer document: " + logExcerpt(asText(*pointer), 120));
      continue;
    }
    // The signature is checked over the manifest alone; the pointer only says where to find both.
    auto manifest = document(base, info->Release, kManifestLimit, "the manifest");
    if (!manifest) {
      failed(manifest.error());
      continue;
    }
    auto signature = document(base, info->Sig, kSignatureLimit, "the signature");
    if (!signature) {
      failed(signature.error());
      continue;
    }

    // Parsed before the signature is checked only so that the message below can name the version;
    // nothing else uses the result until verify has passed.
    auto release = parseRelease(asText(*manifest));
    if (!verify(asText(*manifest), asText(*signature), check.publicKey)) {
      // Its archives are not looked at: no installer trusts what it names.
      out(head + "DIFFERS: " + (release ? "release " + versionText(*release) + " " : std::string()) +
          "not signed: the signature does not verify under the key\n  at " +
          maskCredentials(sourceUrl(base, info->Release)));
      failing.push_back(name);
      continue;
    }
    if (!release) {
      out(head + "DIFFERS: signed, but no release manifest: " + release.error());
      failing.push_back(name);
      continue;
    }

    std::vector<std::string> differences;
    if (!reference) {
      // Set before the core and freshness checks, so a signed manifest that installers refuse can
      // still be the reference.
      reference = Reference{name, *manifest, versionText(*release), publishedText(*release)};
    } else if (*manifest != reference->manifest) {
      // Same version but other bytes is told apart by the publication time, as when one release
      // was signed again with a new stamp.
      if (versionText(*release) != reference->version) {
        differences.push_back("release " + versionText(*release) + ", not the release of the first source (" +
                              reference->version + ", at " + reference->name + ")");
      } else {
        differences.push_back("release " + versionText(*release) + " signed, " + publishedText(*release) +
                              ", but not the manifest of the first source (" + reference->published + ", at " +
                              reference->name + ")");
      }
    }
    auto core = release->Components.find("core");
    // The test for a missing core must come first, since the second half reads through the
    // iterator.
    if (core == release->Components.end() || core->second.URL.empty()) {
      differences.push_back("installers refuse it: it has no core component with a URL");
    } else if (auto refusal = freshnessRefusal(*release, check.channel, std::nullopt, now)) {
      differences.push_back("installers refuse it: " + *refusal);
    }
    bool same = differences.empty();
    if (same) {
      out(head + "reachable, release " + versionText(*release) + " signed, " + publishedText(*release));
    } else {
      std::string joined;
      for (const auto& d : differences) joined += (joined.empty() ? "" : "; ") + d;
      out(head + "DIFFERS: " + joined);
    }

    // Archives are checked even when the manifest differs, so one run shows all that is wrong with
    // a source.
    const std::vector<Signed> archives = archivesOf(*release);
    std::size_t width = 0;
    for (const auto& a : archives) width = std::max(width, a.label.size());
    for (const auto& archive : archives) {
      auto [line, asSigned] = checkArchive(base, archive);
      // Pads the labels to one column: with "core" and "core twin" the width is 9, so "core" gets
      // 6 spaces and "core twin" 1. The width is the longest label, so the subtraction cannot
      // wrap.
      out("  " + archive.label + std::string(width + 1 - archive.label.size(), ' ') + line);
      same = same && asSigned;
    }
    // Added once however many archives differ. A source whose head line said "reachable" still
    // lands here when an archive is not as signed.
    if (!same) failing.push_back(name);
  }
  // Mirrors left out above never entered the list, so they are added back: the endpoint, one good
  // mirror and one unusable text make 2 + 1 = 3.
  return {.asked = sources.size() + unusable, .differ = std::move(failing)};
}

}  // namespace tarvik
