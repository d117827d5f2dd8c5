// Natively the HTTP layer reads the trusted roots from SSL_CERT_FILE when it
// is set, so trusting the test CA for a run is one variable of this process.

#include <cstdlib>

#include "paths.h"
#include "platform.h"
#include "test_server.h"

namespace tarvik::test {

void trustTestCaForThisRun() {
  // Programs that do not use the server have no CA to trust.
  if (auto state = envVar("TARVIK_TEST_SERVER"); state && !state->empty()) {
    setenv("SSL_CERT_FILE", (*state + "/ca.pem").c_str(), 1);
  }
}

}  // namespace tarvik::test
