// The terminal's way of app.h's start faults: one line on standard error,
// before any page, so that a script sees it and nothing waits for input.

#include <cstdio>

#include "app.h"
#include "log.h"

namespace tarvik {

void tellStartFault(const std::string& detail) {
  std::fprintf(stderr, "tarvik-edit-setup: %s\n", safeLogText(withLogNote(detail)).c_str());
}

}  // namespace tarvik
