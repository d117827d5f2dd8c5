#pragma once
// The release check: fetch the channel pointer, the manifest and its
// signature, verify, and publish the release into the session.

#include "freshness.h"
#include "session.h"
#include "settings.h"

namespace tarvik {

// The whole check for the channel of `settings`, verified under its signing
// key and held against `freshness` (freshness.h): a manifest that is not
// fresh fails with kind "sig" and the reason as the detail; one that is and
// carries the highest "published" of its channel yet is recorded at once.
// Runs on a background task, never on the user-interface thread; its
// outcome goes into `session` only, in one locked step at its end: phase
// "ready" with `latest` and `comps`, or "error" with kind "net" or "sig"
// (the detail is the download's error, when there is one). Never throws.
void fetchRelease(const Settings& settings, Session& session, const Freshness& freshness);

}  // namespace tarvik
