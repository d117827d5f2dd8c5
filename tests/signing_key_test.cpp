#include "signing_key.h"

#include <gtest/gtest.h>

#include <string>

#include "check.h"
#include "manifest.h"
#include "signature.h"
#include "signing.h"

namespace tarvik {
namespace {

using test::fromHex;
using test::toBase64;

// RFC 8032, section 7.1, TEST 1: the seed and its public key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// What `openssl pkey` writes for that seed, and its public key text.
constexpr const char* kOpensslPem = "-----BEGIN PRIVATE KEY-----\n"
                                    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                    "-----END PRIVATE KEY-----\n";
constexpr const char* kPublicText = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string pemOfHex(const std::string& derHex, const std::string& label = "PRIVATE KEY") {
  return "-----BEGIN " + label + "-----\n" + toBase64(fromHex(derHex)) + "\n-----END " + label + "-----\n";
}

TEST(SigningKey, WritesAndReadsTheFormOpensslWrites) {
  const SigningKey key = test::keyFromSeed(fromHex(kSeedHex));
  EXPECT_EQ(toBase64(Bytes(key.publicKey.begin(), key.publicKey.end())), toBase64(fromHex(kPublicHex)));
  EXPECT_EQ(privateKeyPem(key), kOpensslPem);
  EXPECT_EQ(publicKeyText(key), kPublicText);
  EXPECT_EQ(publicKeyText(key).size(), 60u);

  auto read = parsePrivateKeyPem(kOpensslPem);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->secretKey, key.secretKey);
  EXPECT_EQ(read->publicKey, key.publicKey);

  // Line breaks of either kind, wrapped Base64 and text around the block.
  std::string crlf = "comment\r\n-----BEGIN PRIVATE KEY-----\r\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/Vpg\r\n"
                     "uoRK9JLsLMREScVpezJpGXA7rAMcrn9g\r\n-----END PRIVATE KEY-----\r\ntrailer";
  auto wrapped = parsePrivateKeyPem(crlf);
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->secretKey, key.secretKey);
}

TEST(SigningKey, TheDevelopmentFixtureIsTheBuildsDefaultKey) {
  EXPECT_EQ(publicKeyText(test::developmentKey()), "MCowBQYDK2VwAyEARMdNU47E9az4Zs49imuWmvekRsQ9zmploqdo+ofIH+Q=");
}

TEST(SigningKey, ReadsVersion2WithItsPublicKey) {
  const std::string v2 = std::string("3051020101300506032b657004220420") + kSeedHex + "812100" + kPublicHex;
  auto key = parsePrivateKeyPem(pemOfHex(v2));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(publicKeyText(*key), kPublicText);

  // RFC 8410, section 10.3: with an attribute, and the public key.
  auto rfc = parsePrivateKeyPem("-----BEGIN PRIVATE KEY-----\n"
                                "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                                "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
                                "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                                "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(rfc) << rfc.error();
  EXPECT_EQ(toBase64(Bytes(rfc->publicKey.begin(), rfc->publicKey.end())),
            toBase64(fromHex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1")));
}

TEST(SigningKey, RefusesEverythingElseAndSaysWhy) {
  const std::string seed = kSeedHex;
  const std::string v1 = "302e020100300506032b657004220420" + seed;
  std::string wrongPublic = std::string(kPublicHex);
  wrongPublic[0] = wrongPublic[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"no PEM", "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v", "not a PEM file"},
      {"empty", "", "not a PEM file"},
      {"encrypted", pemOfHex(v1, "ENCRYPTED PRIVATE KEY"), "an encrypted private key"},
      {"traditional RSA", pemOfHex(v1, "RSA PRIVATE KEY"), "a PEM \"RSA PRIVATE KEY\" block, not a PKCS#8"},
      {"a public key", pemOfHex(v1, "PUBLIC KEY"), "a PEM \"PUBLIC KEY\" block"},
      {"no END line", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n",
       "no -----END PRIVATE KEY----- line"},
      {"bad Base64", "-----BEGIN PRIVATE KEY-----\nMC4CAQAw!BQYDK2Vw\n-----END PRIVATE KEY-----\n", "not valid Base64"},
      {"X25519", pemOfHex("302e020100300506032b656e04220420" + seed), "another algorithm, X25519 (1.3.101.110)"},
      {"Ed448", pemOfHex("3047020100300506032b6571043b0439" + seed + seed.substr(0, 50)),
       "another algorithm, Ed448 (1.3.101.113)"},
      {"RSA", pemOfHex("3014020100300d06092a864886f70d01010105000400"),
       "another algorithm, RSA (1.2.840.113549.1.1.1)"},
      {"unknown algorithm", pemOfHex("300e020100300506032b657804020400"), "another algorithm, algorithm 1.3.101.120,"},
      {"parameters present", pemOfHex("3030020100300706032b6570050004220420" + seed), "damaged DER"},
      {"version 2", pemOfHex("302e020102300506032b657004220420" + seed), "unsupported PKCS#8 version"},
      {"short key", pemOfHex("302d020100300506032b65700421041f" + seed.substr(0, 62)), "the key is not 32 bytes"},
      {"truncated", pemOfHex(v1.substr(0, v1.size() - 2)), "damaged DER"},
      {"trailing byte", pemOfHex(v1 + "00"), "damaged DER"},
      {"indefinite length", pemOfHex("3080020100300506032b657004220420" + seed + "0000"), "damaged DER"},
      {"public key of another", pemOfHex("3051020101300506032b657004220420" + seed + "812100" + wrongPublic),
       "does not belong to its private key"},
      {"public key with unused bits", pemOfHex("3051020101300506032b657004220420" + seed + "812101" + kPublicHex),
       "damaged DER"},
  };
  for (const auto& c : cases) {
    auto key = parsePrivateKeyPem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().find(c.error), std::string::npos) << c.name << ": " << key.error();
    EXPECT_EQ(key.error().find(seed.substr(0, 8)), std::string::npos) << "no key material in " << c.name;
  }
}

TEST(SigningKey, NewKeysAreDistinctAndSignWhatVerifyAccepts) {
  auto a = generateKey();
  auto b = generateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey, b->publicKey);
  auto reread = parsePrivateKeyPem(privateKeyPem(*a));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->secretKey, a->secretKey);

  const std::string manifest = R"({"version":"1","components":{"core":{"url":"u"}}})";
  const std::string signature = signDocument(manifest, *a);
  EXPECT_EQ(signature, toBase64(signRaw(manifest, *a)));
  EXPECT_EQ(signature.find('\n'), std::string::npos);
  EXPECT_TRUE(verify(manifest, signature, publicKeyText(*a)));
  EXPECT_FALSE(verify(manifest, signature, publicKeyText(*b)));
  EXPECT_TRUE(parsePublicKey(publicKeyText(*a)));
}

}  // namespace
}  // namespace tarvik
