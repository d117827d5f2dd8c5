// The Windows layer of sha256.h: CNG's SHA-256 from bcrypt.dll, bound at run
// time from the system folder like every library beyond kernel32.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "sha256.h"
#include "win32.h"

namespace tarvik {

namespace {

TARVIK_SYSTEM_LIBRARY(bcrypt, L"bcrypt.dll")

TARVIK_BOUND(bcrypt, BCryptOpenAlgorithmProvider)
TARVIK_BOUND(bcrypt, BCryptCreateHash)
TARVIK_BOUND(bcrypt, BCryptHashData)
TARVIK_BOUND(bcrypt, BCryptFinishHash)
TARVIK_BOUND(bcrypt, BCryptDestroyHash)

// The algorithm, opened once for the process and shared by every digest:
// CNG's handles are safe to use from several threads.
BCRYPT_ALG_HANDLE algorithm() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    auto open = boundBCryptOpenAlgorithmProvider();
    if (!open || !BCRYPT_SUCCESS(open(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return handle;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~State() {
    if (hash) boundBCryptDestroyHash()(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The hash object's memory is CNG's own (no buffer given): Windows 7 on.
  auto create = boundBCryptCreateHash();
  const BCRYPT_ALG_HANDLE alg = algorithm();
  state_->ok = alg && create && boundBCryptHashData() && boundBCryptFinishHash() && boundBCryptDestroyHash() &&
               BCRYPT_SUCCESS(create(alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (state_->ok && size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    state_->ok = BCRYPT_SUCCESS(boundBCryptHashData()(state_->hash, bytes, chunk, 0));
    bytes += chunk;
    size -= chunk;
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  if (!state_->ok || !BCRYPT_SUCCESS(boundBCryptFinishHash()(state_->hash, digest, sizeof digest, 0))) return "";
  state_->ok = false;
  return hexOf(digest);
}

}  // namespace tarvik
