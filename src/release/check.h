#pragma once
// The release check: fetch the channel pointer, the manifest and its
// signature, verify, and publish the release into the session.

#include <cstdint>
#include <string_view>

#include "freshness.h"
#include "http.h"
#include "session.h"
#include "settings.h"

namespace tarvik {

// The most bytes each document may hold, counted after gzip decoding. A
// document past its limit is a failed download: its transfer stops there.
inline constexpr std::int64_t kPointerLimit = 64 << 10;
inline constexpr std::int64_t kManifestLimit = 1 << 20;
inline constexpr std::int64_t kSignatureLimit = 64 << 10;

// What every document of the channel is fetched under: https only, and no
// more than `limit` bytes (its limit above), called `what` in the error of
// one past it. A server that stops sending fails it at the stall limit, as
// it does an archive, instead of holding the checking page for the whole
// time limit, which bounds it as well.
GetOptions documentOptions(std::int64_t limit, std::string_view what);

// The whole check for the channel of `settings`, verified under its signing
// key and held against `freshness` (freshness.h): a manifest that is not
// fresh, or a record of accepted ones that is there but unusable, fails with
// kind "sig" and the reason as the detail; a manifest that is fresh and
// carries the highest "published" of its channel yet is recorded at once.
// Runs on a background task, never on the user-interface thread (silent
// mode, which has none, runs it on its one thread); its outcome goes into
// `session` only, in one locked step at its end: phase "ready" with `latest`
// and `comps`, or "error" with kind "net" or "sig" (the detail is the
// download's error, when there is one). Every document is fetched over https
// only, within its limit above. Never throws.
void fetchRelease(const Settings& settings, Session& session, const Freshness& freshness);

}  // namespace tarvik
