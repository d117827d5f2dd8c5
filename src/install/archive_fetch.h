#pragma once
// One component archive fetched into a file, as it arrives: hashed as it is
// written, resumed where a transfer broke off, and from the mirrors when the
// main URL fails. The manifest's size and SHA-256 decide what is taken.

#include <chrono>
#include <functional>
#include <string>

#include "http.h"
#include "manifest.h"

namespace tarvik {

enum class FetchFailure {
  None,
  Net,      // no URL delivered the archive
  Hash,     // bytes arrived that cannot be the signed archive
  Write,    // the file could not be written: the error is the system's
  Stopped,  // `proceed` said false
};

struct FetchOutcome {
  FetchFailure failure = FetchFailure::None;
  std::string error;  // the last failure's text; "" on success and for a digest mismatch
};

// Fetches `comp` into the file `path` (created, or truncated; with `takeUp`,
// the bytes already there are taken as the first ones, as if they had come
// from another host, and a file that holds the whole archive is only
// hashed). Tries comp.URL,
// then each of comp.Mirrors. A body that breaks off is resumed with a Range
// request from the bytes written, guarded by If-Range with the validator of
// that URL's first response, up to kMaxResumptions times in a row without a
// byte gained, after pauses of 1, 2, 4, 8 and 16 units (resumePauseUnit;
// the count and the pause start again once bytes arrive). A 200 to a Range
// request starts the file again; a 206 from the wrong byte, or longer than
// the size allows, is refused and the file starts again from zero, once.
// A mirror takes over from the bytes held without If-Range (a validator of
// another host means nothing there): should the digest then not match, the
// file starts again from zero, once. `progress` gets (bytes held, size),
// never less than it was given before. Logs each resumption with its offset
// and reason. Runs on the install worker.
// `onPause`, when given, hears of each pause before a resumption as it begins,
// with its length.
FetchOutcome fetchArchive(const std::string& name, const Comp& comp, const std::string& path, const Progress& progress,
                          const std::function<bool()>& proceed, bool takeUp = false,
                          const std::function<void(std::chrono::milliseconds)>& onPause = {});

inline constexpr int kMaxResumptions = 5;

// The unit of the pauses between resumptions, 1 s; tests shorten it.
std::chrono::milliseconds resumePauseUnit();
void setResumePauseUnit(std::chrono::milliseconds unit);

}  // namespace tarvik
