#pragma once
// Windows only. Under Wine, WinHTTP trusts the roots of the Windows
// certificate stores, so a program that talks to the test server puts the
// test CA into the CurrentUser "ROOT" store of the (throwaway) Wine prefix
// for as long as it runs.
//
// Programs run side by side in one prefix, so the CA leaves the store only
// with the last of them: a named semaphore counts the programs that trust it,
// and a named mutex makes counting, adding and removing one step.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

class TestCaTrust {
 public:
  // Counts this program among the CA's users and adds the CA (a PEM file) to
  // the store; error() tells what failed.
  explicit TestCaTrust(const std::filesystem::path& caFile);
  // Leaves the count; the last user takes the CA out of the store again.
  ~TestCaTrust();
  TestCaTrust(const TestCaTrust&) = delete;
  TestCaTrust& operator=(const TestCaTrust&) = delete;

  // Empty when the CA is trusted.
  const std::string& error() const { return error_; }

 private:
  std::vector<unsigned char> der_;
  void* lock_ = nullptr;   // the named mutex, kept open for the life of the guard
  void* users_ = nullptr;  // the named semaphore
  bool counted_ = false;
  std::string error_;
};

}  // namespace tarvik::test
