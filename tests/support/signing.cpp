#include "signing.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "temp_dir.h"

namespace tarvik::test {

namespace {

void needSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("sodium_init failed");
}

// PKCS#8 wrapping of a 32-byte Ed25519 seed (RFC 8410): the seed is the last 32 bytes.
constexpr unsigned char kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

SigningKey readDevelopmentKey() {
  needSodium();
  std::string pem = readTestData("fixtures/development-signing-key.pem");
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string end = "-----END PRIVATE KEY-----";
  auto from = pem.find(begin);
  auto to = pem.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) {
    throw std::runtime_error("development key: not a PEM private key");
  }
  std::string body = pem.substr(from + begin.size(), to - from - begin.size());
  Bytes der(body.size());
  std::size_t length = 0;
  if (sodium_base642bin(der.data(), der.size(), body.data(), body.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("development key: bad Base64");
  }
  der.resize(length);
  if (der.size() != sizeof kPkcs8Prefix + 32 || !std::equal(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der.begin())) {
    throw std::runtime_error("development key: not an Ed25519 PKCS#8 key");
  }
  return keyFromSeed(Bytes(der.end() - 32, der.end()));
}

}  // namespace

SigningKey keyFromSeed(const Bytes& seed) {
  needSodium();
  if (seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  SigningKey key;
  crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), seed.data());
  return key;
}

const SigningKey& developmentKey() {
  static const SigningKey key = readDevelopmentKey();
  return key;
}

std::string toBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string toBase64(const Bytes& bytes) {
  return toBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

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
    out.push_back(static_cast<unsigned char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

std::string spkiBase64(const Bytes& rawPublicKey) {
  if (rawPublicKey.size() != 32) throw std::invalid_argument("Ed25519 public key must be 32 bytes");
  Bytes der(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  der.insert(der.end(), rawPublicKey.begin(), rawPublicKey.end());
  return toBase64(der);
}

std::string spkiBase64(const SigningKey& key) {
  return spkiBase64(Bytes(key.publicKey.begin(), key.publicKey.end()));
}

Bytes signRaw(std::string_view message, const SigningKey& key) {
  needSodium();
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secretKey.data());
  return sig;
}

std::string sign(std::string_view message, const SigningKey& key) {
  return toBase64(signRaw(message, key));
}

}  // namespace tarvik::test
