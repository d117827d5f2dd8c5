#pragma once
// The shared progress and outcome record and the process-wide globals.
// Background tasks write `status` only in short critical sections under its
// mutex; the mutex is never held across a network, file, process or dialog
// call, and no other lock exists.

#include <cstdint>
#include <mutex>
#include <string>

#include "release.h"

namespace tarvik {

// Phase words.
inline constexpr const char* kPhaseCheck = "check";
inline constexpr const char* kPhaseReady = "ready";
inline constexpr const char* kPhaseError = "error";
inline constexpr const char* kPhaseDownload = "download";
inline constexpr const char* kPhaseInstall = "install";
inline constexpr const char* kPhaseDone = "done";

struct Status {
  std::mutex mutex;  // guards every field below and the globals `latest` and `comps`
  std::string phase;
  std::string errKind;    // "net", "sig", "hash" or "install" when phase is "error"
  std::string errDetail;  // the failing operation's error text
  std::string label;      // user-visible name of the component being downloaded
  std::int64_t received = 0;
  std::int64_t total = 0;
  bool cancel = false;
};

// Exactly one per process, zero-filled before main, never replaced or freed.
extern Status status;

// Written by the UI thread only, unless noted.
extern std::string lang;       // current language code; "en" until detectLang
extern std::string installed;  // installed plug-in version, "" when none
extern std::string latest;     // written by the check task under status.mutex
extern Comps comps;            // written by the check task under status.mutex
extern std::string curPage;
extern std::string lastText;
extern bool force;

// Build settings. Plain variables initialised from config.h so that tests can
// point a run at a local server and a test key (see ScopedSettings in tests).
extern std::string channel;
extern std::string releaseRepo;
extern std::string rawHost;
extern std::string releaseSigningKey;
extern std::string webPage;

}  // namespace tarvik
