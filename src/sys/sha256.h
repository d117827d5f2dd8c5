#pragma once
// SHA-256 through the system's own accelerated code: CNG (bcrypt.dll, bound
// at run time from the system folder) on Windows, OpenSSL's libcrypto
// elsewhere. sha256_win32.cpp and sha256_posix.cpp implement it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik {

// One digest, fed in pieces: the same as over all the pieces at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed, as 64 lowercase hex digits; "" when the
  // system could not compute it, which no expected digest ever equals.
  // Ends the digest: feed nothing after it.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `size` bytes as 64 lowercase hex digits ("" as above).
std::string sha256Hex(const void* data, std::size_t size);

// The digest that `text` writes as 64 hex digits in either letter case (as
// Windows' own tools print them), in lowercase; "" for anything else, which
// no computed digest ever equals.
std::string digestText(std::string_view text);

// For both implementations: 32 digest bytes as 64 lowercase hex digits.
std::string hexOf(const unsigned char* digest);

}  // namespace tarvik
