#pragma once
// Ed25519 release-signing keys on the publisher's side: the private key as a
// PKCS#8 PEM file (the form `openssl genpkey -algorithm ed25519` writes), the
// public key text the installer is built with, and detached signatures of
// manifests in the form the release channel serves. The installer itself only
// verifies (release.h); it never needs anything here.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

struct SigningKey {
  std::array<unsigned char, 32> publicKey{};
  std::array<unsigned char, 64> secretKey{};  // libsodium's form: the 32-byte seed, then the public key
};

// A new key pair from the system's random source. Fails only when libsodium
// cannot be initialised.
Result<SigningKey> generateKey();
// The key pair whose 32-byte seed (the PKCS#8 private key) is `seed`.
SigningKey keyFromSeed(const std::array<unsigned char, 32>& seed);

// The key of the first PEM block of `pem`, which must be an unencrypted
// "PRIVATE KEY" holding an Ed25519 key in PKCS#8 version 1, or version 2 with
// the optional public key (which must then belong to the private one). The
// error names the cause (not PEM, encrypted, another algorithm and which, a
// damaged structure) and never carries key material.
Result<SigningKey> parsePrivateKeyPem(std::string_view pem);
// The PKCS#8 version 1 PEM of the key, byte for byte what openssl writes:
// three lines, each ending in "\n".
std::string privateKeyPem(const SigningKey& key);

// Base64 of the DER SubjectPublicKeyInfo of the key: the 60-character text
// of the TARVIK_SIGNING_KEY build setting, which parsePublicKey reads.
std::string publicKeyText(const std::array<unsigned char, 32>& publicKey);
std::string publicKeyText(const SigningKey& key);

// The raw 64-byte detached Ed25519 signature of exactly `message` (RFC 8032,
// no pre-hashing, no context).
Bytes signRaw(std::string_view message, const SigningKey& key);
// The signature document: signRaw as standard Base64 on one line, without a
// line break.
std::string signDocument(std::string_view message, const SigningKey& key);

// Standard Base64 (RFC 4648 alphabet, "=" padding) on one line.
std::string base64Encode(const unsigned char* data, std::size_t size);

}  // namespace tarvik
