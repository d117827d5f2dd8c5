/*
 * Feeds test keys, messages and hex text to the core's signing functions in the forms those take.
 * Seeds and raw public keys are checked for 32 bytes and copied into fixed arrays first, while
 * signatures and Base64 pass straight through. Callers share one development key, parsed from its
 * PEM fixture on first use.
 */
#include "signing.h"

#include <algorithm>
#include <stdexcept>

#include "temp_dir.h"

namespace tarvik::test {

namespace {

SigningKey readDevelopmentKey() {
  auto key = parsePrivateKeyPem(readTestData("fixtures/development-signing-key.pem"));
  if (!key) throw std::runtime_error("development key: " + key.error());
  return *key;
}

}  // namespace

SigningKey keyFromSeed(const Bytes& seed) {
  std::array<unsigned char, 32> raw{};
  // The check has to come before the copy, which would run past the 32-byte array with a longer
  // seed.
  if (seed.size() != raw.size()) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  std::copy(seed.begin(), seed.end(), raw.begin());
  return tarvik::keyFromSeed(raw);
}

const SigningKey& developmentKey() {
  // A throw leaves the static unset, so the next call reads the fixture again.
  static const SigningKey key = readDevelopmentKey();
  return key;
}

std::string toBase64(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string toBase64(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex text");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<unsigned char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

std::string spkiBase64(const Bytes& rawPublicKey) {
  std::array<unsigned char, 32> raw{};
  if (rawPublicKey.size() != raw.size()) throw std::invalid_argument("Ed25519 public key must be 32 bytes");
  std::copy(rawPublicKey.begin(), rawPublicKey.end(), raw.begin());
  return publicKeyText(raw);
}

std::string spkiBase64(const SigningKey& key) { return publicKeyText(key); }

// Without the qualifier, lookup would find this function itself first.
Bytes signRaw(std::string_view message, const SigningKey& key) { return tarvik::signRaw(message, key); }

std::string sign(std::string_view message, const SigningKey& key) { return signDocument(message, key); }

}  // namespace tarvik::test
