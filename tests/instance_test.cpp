// The one-copy lock on Windows, as a second program meets it.

#include <windows.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <chrono>
#include <string>

#include "child.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

// A copy running elevated makes the mutex with access rules that keep a
// standard process out, so a second copy's CreateMutexW fails with access
// denied. That is another copy running, not a lock that cannot be taken.
// The mutex here denies everyone, as the elevated copy's denies the user.
TEST(Instance, AMutexClosedToThisProcessIsAnotherCopyRunning) {
  PSECURITY_DESCRIPTOR rules = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &rules, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, rules, FALSE};
  HANDLE elevated = CreateMutexW(&attributes, TRUE, L"Local\\TarvikEditSetup");
  const DWORD made = GetLastError();
  LocalFree(rules);
  ASSERT_NE(elevated, nullptr);
  ASSERT_NE(made, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another program holds the lock";

  test::TempDir dir;
  const auto end = test::runChild(TARVIK_INSTANCE_HOLDER, {dir.str("release")}, std::chrono::seconds(60));
  CloseHandle(elevated);
  EXPECT_EQ(end.status, 1) << end.output;
  EXPECT_TRUE(end.output == "taken\r\n" || end.output == "taken\n") << end.output;
}

}  // namespace
}  // namespace tarvik
