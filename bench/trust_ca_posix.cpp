// Natively the HTTP layer reads the trusted roots from SSL_CERT_FILE when it
// is set, so trusting the CA is one variable of this process.

#include <cstdlib>

#include "trust_ca.h"

namespace tarvik::bench {

TrustedCa trustCa(const std::string& caFile) {
  if (setenv("SSL_CERT_FILE", caFile.c_str(), 1) != 0) return {nullptr, "cannot set SSL_CERT_FILE"};
  return {};
}

}  // namespace tarvik::bench
