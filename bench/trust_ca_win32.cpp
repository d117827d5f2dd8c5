// WinHTTP trusts the roots of the Windows certificate stores; the tests'
// guard puts the CA there and takes it out again with the last user.

#include "test_ca_store.h"
#include "trust_ca.h"

namespace tarvik::bench {

TrustedCa trustCa(const std::string& caFile) {
  auto trust = std::make_shared<test::TestCaTrust>(caFile);
  if (!trust->error().empty()) return {nullptr, trust->error()};
  return {trust, ""};
}

}  // namespace tarvik::bench
