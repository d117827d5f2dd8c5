#pragma once
// Ed25519 signing for tests: the development key of
// tests/fixtures/development-signing-key.pem, detached signatures in the
// Base64 form the release channel serves, and the key texts `verify` reads.
// Thin conveniences over the core's signing_key.h, which the publisher's
// tool uses too.

#include <array>
#include <string>
#include <string_view>

#include "result.h"
#include "signing_key.h"

namespace tarvik::test {

using SigningKey = tarvik::SigningKey;

// The key pair whose 32-byte seed is `seed`. Throws on a seed of another length.
SigningKey keyFromSeed(const Bytes& seed);
// The development key pair, read once from the PEM fixture. Throws when the
// fixture is not an Ed25519 PKCS#8 key.
const SigningKey& developmentKey();

// Standard Base64 with padding, on one line.
std::string toBase64(std::string_view bytes);
std::string toBase64(const Bytes& bytes);
// Bytes of a hexadecimal text. Throws on an odd length or a non-hex digit.
Bytes fromHex(std::string_view hex);

// Base64 of the DER SubjectPublicKeyInfo of a raw 32-byte Ed25519 public key.
std::string spkiBase64(const Bytes& rawPublicKey);
std::string spkiBase64(const SigningKey& key);

// Raw 64-byte detached Ed25519 signature of `message`.
Bytes signRaw(std::string_view message, const SigningKey& key = developmentKey());
// The same as a signature document: Base64 on one line, no line break.
std::string sign(std::string_view message, const SigningKey& key = developmentKey());

}  // namespace tarvik::test
