#pragma once
// The installer as the end-to-end tests run it: the product's own entry, with
// the release channel's host, repository and signing key taken from the
// environment so that a test can point it at its local server and a key of
// its own. The product itself reads no setting at run time.

#include <cstdlib>
#include <string>

#include "app.h"
#include "settings.h"

namespace tarvik::test {

inline void takeChannelFromEnvironment() {
  if (const char* v = std::getenv("TARVIK_E2E_RAW_HOST")) settings.rawHost = v;
  if (const char* v = std::getenv("TARVIK_E2E_REPO")) settings.releaseRepo = v;
  if (const char* v = std::getenv("TARVIK_E2E_SIGNING_KEY")) settings.releaseSigningKey = v;
}

// With TARVIK_E2E_ACCOUNT ("SID|DOMAIN\\user|session|DOMAIN\\user of the
// session|SID of the session's user|service"; the last fields may be left
// out, "service" for a service's logon), the account that the start-up check
// sees is that one, as a process run by a deployment tool or "run as"
// another user would see it.
inline void takeAccountFromEnvironment() {
  static ProcessAccount given;
  const char* v = std::getenv("TARVIK_E2E_ACCOUNT");
  if (!v) return;
  std::string fields[6];
  std::size_t k = 0;
  for (const char* c = v; *c && k < 6; ++c) {
    if (*c == '|') {
      ++k;
    } else {
      fields[k] += *c;
    }
  }
  given = {fields[0], fields[1], static_cast<std::uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10)),
           fields[3], fields[4], fields[5] == "service" ? LogonKind::Service : LogonKind::Other};
  accountQuery = [] { return Result<ProcessAccount>(given); };
}

}  // namespace tarvik::test
