#pragma once
// How the install benchmark's driver trusts the local test server's CA: the
// CA is a throwaway one that only the benchmark's own runs may trust.

#include <memory>
#include <string>

namespace tarvik::bench {

struct TrustedCa {
  std::shared_ptr<void> guard;  // the CA stays trusted while this lives
  std::string error;            // empty when the CA is trusted
};

// Trusts the PEM certificate `caFile` for HTTPS in this process: natively
// through SSL_CERT_FILE, on Windows by adding it to the CurrentUser ROOT
// store of the (throwaway) Wine prefix until the guard ends. Call it before
// the first request.
TrustedCa trustCa(const std::string& caFile);

}  // namespace tarvik::bench
