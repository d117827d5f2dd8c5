// Every test program that talks to the test server trusts the test CA for
// the length of its run (see test_ca_store.h).

#include <gtest/gtest.h>

#include <memory>

#include "platform.h"
#include "test_ca_store.h"
#include "test_server.h"

namespace tarvik::test {
namespace {

class TrustTestCa : public testing::Environment {
 public:
  void SetUp() override {
    // Programs that do not use the server have no CA to trust.
    if (!envVar("TARVIK_TEST_SERVER")) return;
    trust_ = std::make_unique<TestCaTrust>(testServer().caFile);
    ASSERT_TRUE(trust_->error().empty()) << trust_->error();
  }

  void TearDown() override { trust_.reset(); }

 private:
  std::unique_ptr<TestCaTrust> trust_;
};

}  // namespace

void trustTestCaForThisRun() { testing::AddGlobalTestEnvironment(new TrustTestCa); }

}  // namespace tarvik::test
