#pragma once
// The installer as the end-to-end tests run it: the product's own entry, with
// the release channel's host, repository and signing key taken from the
// environment so that a test can point it at its local server and a key of
// its own. The product itself reads no setting at run time.

#include <cstdlib>
#include <string>

#include "settings.h"

namespace tarvik::test {

inline void takeChannelFromEnvironment() {
  if (const char* v = std::getenv("TARVIK_E2E_RAW_HOST")) settings.rawHost = v;
  if (const char* v = std::getenv("TARVIK_E2E_REPO")) settings.releaseRepo = v;
  if (const char* v = std::getenv("TARVIK_E2E_SIGNING_KEY")) settings.releaseSigningKey = v;
}

}  // namespace tarvik::test
