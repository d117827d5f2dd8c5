/*
 * Runs the tests, with CA trust arranged before they start.
 */
#include <gtest/gtest.h>

#include "test_server.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tarvik::test::trustTestCaForThisRun();
  return RUN_ALL_TESTS();
}
