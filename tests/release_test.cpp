/*
 * Tests the release check from its smallest parts up to whole runs: signature verification,
 * decoding of the channel pointer and the manifest, the freshness rules, the record of accepted
 * manifests, and fetchRelease against a local HTTPS server. The fetch tests publish a manifest,
 * its signature and a pointer in a folder of their own, run fetchRelease on a Session, and then
 * compare the session, the record on disk or the log. test::preset fills a session with sentinels
 * such as "latest-before", "detail-before" and ErrKind::Hash; finding one afterwards means the
 * check left that field alone. The helpers splice text into kManifest and kPointer, so the wording
 * of those constants is part of what later cases rely on. File hooks and time limits are shared by
 * the whole process, so a test that changes one has to put it back.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "files.h"
#include "freshness.h"
#include "fspath.h"
#include "http.h"
#include "locations.h"
#include "manifest.h"
#include "paths.h"
#include "scoped_log.h"
#include "scoped_setting.h"
#include "session.h"
#include "settings.h"
#include "sha256.h"
#include "signature.h"
#include "signing.h"
#include "sources.h"
#include "temp_dir.h"
#include "test_server.h"
#include "test_session.h"
#ifdef _WIN32
#include "win32.h"
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using test::fromHex;
using test::toBase64;

// Copies by iterator and not as a C string, so NUL bytes and bytes above 0x7F in the test vectors
// survive unchanged.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Works on its own copy of `s` and returns it. `from` must not be empty: an empty text is found at
// every position, and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "aXb" with X to XX gives "aXXb" and stops. IgnoresMembersItDoesNotKnow inserts members
  // that hold "url" themselves and needs this.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A 12-byte DER prefix and the 32-byte key, 44 bytes in all, which Base64 writes as 60 characters
// with one "=" at the end. The key cases below cut and splice this text at fixed positions, so its
// length matters to them.
const std::string kDevelopmentKeyText = "MCowBQYDK2VwAyEARMdNU47E9az4Zs49imuWmvekRsQ9zmploqdo+ofIH+Q=";

// ---------------------------------------------------------------------------
// verify

struct Rfc8032Vector {
  // Shown by SCOPED_TRACE, so that a failure names its vector.
  const char* name;
  // The private seed in hex, from which the test derives the key pair again. The seed of the first
  // entry also serves later tests as that of a foreign signer, so it must stay different from the
  // development key's.
  const char* seed;
  // The 32 raw key bytes in hex; the test wraps them with spkiBase64 before verify sees them.
  const char* publicKey;
  // Hex of the signed bytes; "" stands for the empty message of TEST 1, which is a valid input to
  // sign.
  const char* message;
  // The 64 signature bytes in hex, turned into Base64 for verify.
  const char* signature;
};

// RFC 8032, section 7.1: TEST 1, 2, 3, 1024 and SHA(abc).
const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b"
     "5e8fcd4f681e30a6ac00a9704a188a03"},
    {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

// Each vector is first checked against the signing helper and only then used on verify. A mistyped
// digit in the table therefore shows up as a failure of the key or signature comparison and is not
// mistaken for a fault in verify.
TEST(Verify, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const std::string message = text(fromHex(v.message));
    const std::string key = test::spkiBase64(fromHex(v.publicKey));
    const std::string signature = toBase64(fromHex(v.signature));
    // The typed-in vector is whole: the seed gives its key and its signature.
    auto pair = test::keyFromSeed(fromHex(v.seed));
    // Compares the derived public key in the same wrapped Base64 form that verify is given.
    EXPECT_EQ(test::spkiBase64(pair), key);
    // Ed25519 signing is deterministic: the same seed and message have to give exactly the listed
    // 64 bytes, not just some signature that verifies.
    EXPECT_EQ(test::sign(message, pair), signature);

    EXPECT_TRUE(verify(message, signature, key));
    // An added byte works for every vector, the empty message included, where there is no byte to
    // change.
    EXPECT_FALSE(verify(message + "x", signature, key));
    // back() on an empty string is undefined, so the empty message skips the changed-byte check.
    if (!message.empty()) {
      std::string changed = message;
      // Flipping one bit keeps the length, so a refusal here can only come from the content of the
      // message.
      changed.back() ^= 0x01;
      EXPECT_FALSE(verify(changed, signature, key));
    }
    // Message and signature belong together and the key is well formed; only the key's owner is
    // wrong.
    EXPECT_FALSE(verify(message, signature, test::spkiBase64(test::developmentKey())));
  }
}

// Runs the whole Wycheproof Ed25519 suite. Disagreements are collected and reported together at
// the end, so one run lists the tcId of each case that verify judges differently.
TEST(Verify, Wycheproof) {
  const auto suite = nlohmann::json::parse(test::readTestData("data/wycheproof/ed25519_test.json"));
  // The suite's own count, compared below with the number of cases really run, so that a skipped
  // group or a cut file is noticed.
  const int declared = suite.at("numberOfTests").get<int>();
  int ran = 0;
  int valid = 0;
  std::vector<int> disagreements;
  for (const auto& group : suite.at("testGroups")) {
    // The suite gives the key in its DER form in hex; verify takes the same bytes in Base64. One
    // key serves all cases of its group.
    const std::string key = toBase64(fromHex(group.at("publicKeyDer").get<std::string>()));
    for (const auto& tc : group.at("tests")) {
      const std::string expected = tc.at("result").get<std::string>();
      // Wycheproof files can also carry the result "acceptable". Without this stop such a case
      // would silently be treated as one that must be refused.
      ASSERT_TRUE(expected == "valid" || expected == "invalid") << "tcId " << tc.at("tcId");
      const bool got = verify(text(fromHex(tc.at("msg").get<std::string>())),
                              toBase64(fromHex(tc.at("sig").get<std::string>())), key);
      // Either direction counts: a valid signature that was refused, or an invalid one that was
      // accepted.
      if (got != (expected == "valid")) disagreements.push_back(tc.at("tcId").get<int>());
      // The comparison adds 1 for a valid case and 0 for an invalid one.
      valid += expected == "valid";
      ++ran;
    }
  }
  EXPECT_EQ(ran, declared);
  // Fixed numbers beside the declared one: 151 cases, 88 of them valid and so 63 invalid. Another
  // edition of the data file would agree with its own count and still fail here, which makes an
  // exchange of the data a deliberate step.
  EXPECT_EQ(ran, 151);
  EXPECT_EQ(valid, 88);
  EXPECT_TRUE(disagreements.empty()) << "disagreeing tcIds: " << testing::PrintToString(disagreements);
}

// `base64` cut into lines of `width` characters joined by `lineBreak`.
std::string wrap(const std::string& base64, std::size_t width, const std::string& lineBreak) {
  // The break goes between the pieces, not before the first or behind the last: "abcdef" at width
  // 4 with "\n" gives "abcd\nef". Callers that want a closing break add it themselves.
  std::string out;
  // `width` must be above 0, or `i` never advances. The last piece may be shorter, since substr
  // stops at the end of the text.
  for (std::size_t i = 0; i < base64.size(); i += width) {
    if (i) out += lineBreak;
    out += base64.substr(i, width);
  }
  return out;
}

// Pins how lenient the signature text may be. White space around it and line breaks anywhere are
// dropped, even between the two padding characters, while a space, a tab or a NUL inside it,
// missing or extra padding and foreign characters are refused. What remains has to decode to
// exactly 64 bytes.
TEST(Verify, SignatureText) {
  const std::string manifest = R"({"version":"1.4.0","components":{"core":{"url":"https://x/core.zip"}}})";
  const std::string key = kDevelopmentKeyText;
  const Bytes raw = test::signRaw(manifest);
  const std::string good = toBase64(raw);
  // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters, 88 in all,
  // the last ending in "==". The cases below cut the text at fixed positions and depend on this
  // shape.
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");
  // One byte more than a signature holds, for the case of 65 bytes: sound Base64 whose only defect
  // is its decoded length.
  Bytes longer = raw;
  longer.push_back(0);

  struct Case {
    const char* name;
    std::string signature;
    bool valid;
  } cases[] = {
      {"plain", good, true},
      {"trailing line break", good + "\n", true},
      {"trailing CRLF", good + "\r\n", true},
      {"white space around", " \t\r\n" + good + " \n\v\f", true},
      {"Unicode white space around", "\xC2\xA0" + good + "\xE3\x80\x80", true},
      {"split over lines", wrap(good, 64, "\n"), true},
      {"split over CRLF lines", wrap(good, 76, "\r\n") + "\r\n", true},
      {"line break in the padding", good.substr(0, 87) + "\r\n=", true},
      {"a line break every character", wrap(good, 1, "\n"), true},
      {"empty", "", false},
      {"only white space", " \r\n", false},
      {"space inside", good.substr(0, 40) + " " + good.substr(40), false},
      {"tab inside", good.substr(0, 40) + "\t" + good.substr(40), false},
      {"NUL inside", good.substr(0, 40) + std::string(1, '\0') + good.substr(40), false},
      {"padding missing", good.substr(0, 86), false},
      {"padding halved", good.substr(0, 87), false},
      {"padding tripled", good + "=", false},
      {"URL-safe alphabet", good.substr(0, 10) + "-" + good.substr(11), false},
      {"character outside the alphabet", good.substr(0, 10) + "*" + good.substr(11), false},
      {"63 bytes", toBase64(Bytes(raw.begin(), raw.end() - 1)), false},
      {"65 bytes", toBase64(longer), false},
      {"two signatures", good + "\n" + good, false},
  };
  // A text that differs only in the unused low bits of its last character
  // decodes to the same bytes; strict decoding refuses it.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Built apart from the table, because the changed character depends on the signature at hand.
  std::string spareBits = good;
  // Index 85 is the last character before "==". The final byte fills 8 of the 12 bits of the last
  // two characters, so the low 4 bits of this one are unused and the character is A, Q, g or w.
  // Flipping its lowest bit turns Q (16) into R (17), for instance, without changing the decoded
  // byte.
  spareBits[85] = alphabet[alphabet.find(good[85]) ^ 1];
  // Makes sure that the text really changed; otherwise the refusal below would contradict the
  // "plain" case.
  ASSERT_NE(spareBits, good);

  for (const auto& c : cases) {
    // EXPECT and not ASSERT, so one wrong case does not hide the ones after it; c.name tells them
    // apart.
    EXPECT_EQ(verify(manifest, c.signature, key), c.valid) << c.name;
  }
  EXPECT_FALSE(verify(manifest, spareBits, key));

  // The manifest must be exactly the signed bytes.
  std::string changed = manifest;
  // Index 5 is the "s" of "version", which becomes "S". The manifest is still valid JSON of the
  // same length, and the decoder ignores the case of keys, so nothing but the signature over the
  // bytes can notice the change.
  changed[5] ^= 0x20;
  EXPECT_FALSE(verify(changed, good, key));
  // A trailing line break is tolerated in the signature's text but not in the manifest, where it
  // is one more byte that was not signed.
  EXPECT_FALSE(verify(manifest + "\n", good, key));
  EXPECT_FALSE(verify(" " + manifest, good, key));
  // Drops the closing brace, the last of the signed bytes.
  EXPECT_FALSE(verify(manifest.substr(0, manifest.size() - 1), good, key));
}

// Unlike the signature, the key's text is taken literally: no white space, full padding, and
// exactly the DER wrapping of an Ed25519 key around 32 bytes. Manifest and signature stay good in
// all cases, so each refusal is due to the key's text.
TEST(Verify, KeyText) {
  const std::string manifest = "{}";
  const std::string signature = test::sign(manifest);
  const Bytes raw(test::developmentKey().publicKey.begin(), test::developmentKey().publicKey.end());
  // Builds a key text from a DER prefix in hex and `keyBytes` bytes of key material, so that a
  // single part can be wrong while the rest stays as it should be.
  auto der = [&](const char* prefixHex, std::size_t keyBytes) {
    Bytes out = fromHex(prefixHex);
    // Repeats the 32 raw bytes as often as needed: 57 bytes for the Ed448 case are the whole key
    // and its first 25 bytes again. The foreign key types thus get the length their prefix
    // announces and are refused for their type.
    for (std::size_t i = 0; i < keyBytes; ++i) out.push_back(raw[i % raw.size()]);
    return toBase64(out);
  };

  // The unchanged key has to work first; without this every refusal below could have some other
  // cause.
  ASSERT_TRUE(verify(manifest, signature, kDevelopmentKeyText));
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"raw key without the DER wrapping", toBase64(raw)},
      {"X25519 key", der("302a300506032b656e032100", 32)},
      {"Ed448 key", der("3043300506032b6571033a00", 57)},
      {"P-256 key", der("3059301306072a8648ce3d020106082a8648ce3d03010703420004", 64)},
      {"trailing byte", der("302a300506032b6570032100", 33)},
      {"short key", der("302a300506032b6570032100", 31)},
      {"wrong outer length", der("302b300506032b6570032100", 32)},
      {"unused bits in the BIT STRING", der("302a300506032b6570032101", 32)},
      {"padding missing", kDevelopmentKeyText.substr(0, 59)},
      {"line break after", kDevelopmentKeyText + "\n"},
      {"line break inside", kDevelopmentKeyText.substr(0, 30) + "\n" + kDevelopmentKeyText.substr(30)},
      {"character outside the alphabet", "*" + kDevelopmentKeyText.substr(1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify(manifest, signature, c.key)) << c.name;
  }
  // Proves the helper itself: the right prefix and 32 bytes give the good key. In that prefix 2a
  // says that 42 bytes follow, which are the remaining 10 of the prefix and the 32 of the key; the
  // "wrong outer length" case says 2b, or 43, in front of the same 42.
  EXPECT_EQ(der("302a300506032b6570032100", 32), kDevelopmentKeyText);
}

// Ties the signing fixture to the settings the program is built with. The fetch tests sign with
// the fixture's key, so a build with another default key fails here with a clear cause.
TEST(Verify, BuiltInKey) {
  // The development key of the fixture is the build's default signing key.
  EXPECT_EQ(test::spkiBase64(test::developmentKey()), kDevelopmentKeyText);

  const std::string manifest = R"({"version":"2.0.0"})";
  const std::string signature = test::sign(manifest);
  { EXPECT_TRUE(verify(manifest, signature, builtInSettings().releaseSigningKey)); }
  {
    // The verdict has to follow the key that is passed in: under another key the development
    // signature fails, and that key's own signature over the same manifest passes.
    const auto other = test::keyFromSeed(fromHex(kRfc8032[0].seed));
    EXPECT_FALSE(verify(manifest, signature, test::spkiBase64(other)));
    EXPECT_TRUE(verify(manifest, test::sign(manifest, other), test::spkiBase64(other)));
  }
}

// ---------------------------------------------------------------------------
// Decoding

std::string show(const std::optional<ChannelInfo>& info) {
  if (!info) return "invalid";
  // A member that was absent or null prints as nothing behind its "=", so such a pointer reads
  // "Version= Release= Sig=", which the cases keep apart from "invalid".
  return "Version=" + info->Version + " Release=" + info->Release + " Sig=" + info->Sig;
}

// Writes a whole release as one line, so a case can compare everything it decoded at once and a
// failure shows both sides. Parts that may be missing are printed only when present: an empty
// channel appears as " channel=" and an absent one not at all.
std::string show(const std::optional<Release>& release) {
  if (!release) return "invalid";
  std::string out = "version=" + release->Version;
  for (const auto& [name, c] : release->Components) {
    out += " " + name + "{key=" + c.Key + " url=" + c.URL + " sha256=" + c.Sha256 + " size=" + std::to_string(c.Size);
    for (const auto& mirror : c.Mirrors) out += " mirror=" + mirror;
    // The twin is nested inside its component's braces and has its own mirrors, so a mirror that
    // ended up at the wrong one of the two is visible in the text.
    if (c.Twin) {
      out += " twin{url=" + c.Twin->URL + " sha256=" + c.Twin->Sha256 + " size=" + std::to_string(c.Twin->Size) +
             " method=" + c.Twin->Method;
      for (const auto& mirror : c.Twin->Mirrors) out += " mirror=" + mirror;
      out += "}";
    }
    out += "}";
  }
  if (release->Channel) out += " channel=" + *release->Channel;
  if (release->Published) out += " published=" + std::to_string(*release->Published);
  if (release->Expires) out += " expires=" + std::to_string(*release->Expires);
  return out;
}

// The pointer decoder takes one JSON object, with nothing but white space around it. Keys match in
// any letter case, the last spelling in document order wins, and null counts as the empty value,
// so {"Release":"r","Release":null} leaves Release empty. Unknown keys are skipped whatever they
// hold, while a known key of the wrong type makes the whole pointer invalid.
TEST(DecodeChannelInfo, Rules) {
  struct Case {
    // A std::string and not a C string, because some cases give an explicit length to carry a NUL
    // byte, at which a plain literal would end.
    std::string json;
    // What show() prints, or "invalid" when the decoder returns nothing.
    std::string expected;
  } cases[] = {
      {R"({"Version":"1.2","Release":"https://h/m.json","Sig":"https://h/m.sig"})",
       "Version=1.2 Release=https://h/m.json Sig=https://h/m.sig"},
      {R"({"version":"v","release":"r","sig":"s"})", "Version=v Release=r Sig=s"},
      {R"({"VERSION":"v","rElEaSe":"r","SIG":"s"})", "Version=v Release=r Sig=s"},
      // U+017F folds to "s".
      {"{\"\xC5\xBFig\":\"s\",\"\\u017Fig\":\"t\"}", "Version= Release= Sig=t"},
      {R"({})", "Version= Release= Sig="},
      {" \r\n\t{\"Sig\":\"s\"} \r\n\t", "Version= Release= Sig=s"},
      {R"({"Release":null,"Sig":"s","Version":null})", "Version= Release= Sig=s"},
      {R"({"Release":"r","Release":null})", "Version= Release= Sig="},
      {R"({"x":[1,{"Release":2},null,true,1.5e3],"Release":"r","y":{"Sig":false},"z":-1})", "Version= Release=r Sig="},
      {R"({"Releases":"r","Sig ":"s","sigs":"t"})", "Version= Release= Sig="},
      {R"({"Release":"a\u00e9\ud83d\ude00\n"})", "Version= Release=a\xC3\xA9\xF0\x9F\x98\x80\n Sig="},
      // The last of several spellings wins, in document order.
      {R"({"Release":"first","release":"second"})", "Version= Release=second Sig="},
      {R"({"release":"first","Release":"second"})", "Version= Release=second Sig="},
      {R"({"RELEASE":"a","release":"b","Release":"c"})", "Version= Release=c Sig="},
      {R"({"Sig":"a","Sig":"b"})", "Version= Release= Sig=b"},
      // Wrong types.
      {R"({"Release":1})", "invalid"},
      {R"({"Sig":true})", "invalid"},
      {R"({"Version":1.0})", "invalid"},
      {R"({"Release":["r"]})", "invalid"},
      {R"({"Release":{}})", "invalid"},
      {R"({"Release":"r","sig":1})", "invalid"},
      // Not one object.
      {"", "invalid"},
      {"   ", "invalid"},
      {"null", "invalid"},
      {R"("text")", "invalid"},
      {"[]", "invalid"},
      {R"([{"Release":"r"}])", "invalid"},
      {"42", "invalid"},
      {"{} x", "invalid"},
      {"{}{}", "invalid"},
      {R"({"Release":"r"},)", "invalid"},
      {std::string("{}\0", 3), "invalid"},
      {std::string("{} \0 x", 6), "invalid"},
      {std::string("{\"Release\":\"r\0\"}", 16), "invalid"},
      {R"({"Release":"r")", "invalid"},
      {R"({"Release":"r",})", "invalid"},
      {R"({'Release':'r'})", "invalid"},
      {"{\"Release\":\"r\"} // comment", "invalid"},
      // Strings must be valid Unicode.
      {R"({"Release":"\ud800"})", "invalid"},
      {R"({"Release":"\udc00\ud800"})", "invalid"},
      {"{\"Release\":\"\xC3\x28\"}", "invalid"},
      {"{\"Release\":\"\xED\xA0\x80\"}", "invalid"},
      {"{\"Release\":\"\xFF\"}", "invalid"},
      {"{\"Release\":\"a\nb\"}", "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decodeChannelInfo(c.json)), c.expected) << c.json;
  }
}

// The manifest follows the same key rules one level deeper, but names of components keep their
// letter case. A repeated key replaces the earlier value and is not merged: "components" with a,
// then "Components" with core, leaves core alone. Sizes have to be written as plain integers from
// 0 to 1099511627776 (2 to the 40th), so 1.0 and 1e3 are refused although their value is whole.
// The times may be negative and span the full signed 64 bits.
TEST(DecodeRelease, Rules) {
  struct Case {
    // The raw text of the manifest; the decoder does not look at signatures, so none is needed.
    std::string json;
    std::string expected;
  } cases[] = {
      {R"({"version":"1.4.0","components":{
            "core":{"key":"k1","url":"https://h/core.zip","sha256":"ab","size":1234},
            "ffmpeg":{"key":"k2","url":"https://h/ff.zip","sha256":"cd","size":0}}})",
       "version=1.4.0 core{key=k1 url=https://h/core.zip sha256=ab size=1234} "
       "ffmpeg{key=k2 url=https://h/ff.zip sha256=cd size=0}"},
      {R"({"Version":"2","COMPONENTS":{"core":{"Key":"k","URL":"u","Sha256":"h","SIZE":7}}})",
       "version=2 core{key=k url=u sha256=h size=7}"},
      // U+212A KELVIN SIGN folds to "k".
      {"{\"components\":{\"core\":{\"\xE2\x84\xAA"
       "ey\":\"k\"}}}",
       "version= core{key=k url= sha256= size=0}"},
      // Component names are exact.
      {R"({"components":{"Core":{"url":"u"},"core ":{}}})",
       "version= Core{key= url=u sha256= size=0} core {key= url= sha256= size=0}"},
      {R"({})", "version="},
      {R"({"version":null,"components":null})", "version="},
      {R"({"components":{}})", "version="},
      {R"({"components":{"core":null}})", "version= core{key= url= sha256= size=0}"},
      {R"({"components":{"core":{"key":null,"url":null,"sha256":null,"size":null}}})",
       "version= core{key= url= sha256= size=0}"},
      {R"({"components":{"core":{"url":"u","extra":{"url":"x","size":"s"},"more":[{}]}},"x":{"version":1}})",
       "version= core{key= url=u sha256= size=0}"},
      {R"({"other":{"components":{"core":{"url":"u"}}},"components":{"x":{}}})",
       "version= x{key= url= sha256= size=0}"},
      // Sizes: integers from 0 to 1 TiB.
      {R"({"components":{"c":{"size":-0}}})", "version= c{key= url= sha256= size=0}"},
      {R"({"components":{"c":{"size":1099511627776}}})", "version= c{key= url= sha256= size=1099511627776}"},
      {R"({"components":{"c":{"size":1099511627777}}})", "invalid"},
      {R"({"components":{"c":{"size":-1}}})", "invalid"},
      {R"({"components":{"c":{"size":-5}}})", "invalid"},
      {R"({"components":{"c":{"size":9223372036854775807}}})", "invalid"},
      {R"({"components":{"c":{"size":-9223372036854775808}}})", "invalid"},
      {R"({"components":{"c":{"size":9223372036854775808}}})", "invalid"},
      {R"({"components":{"c":{"size":18446744073709551616}}})", "invalid"},
      {R"({"components":{"c":{"size":-9223372036854775809}}})", "invalid"},
      {R"({"components":{"c":{"size":1.0}}})", "invalid"},
      {R"({"components":{"c":{"size":1.5}}})", "invalid"},
      {R"({"components":{"c":{"size":1e3}}})", "invalid"},
      {R"({"components":{"c":{"size":1E+3}}})", "invalid"},
      {R"({"components":{"c":{"size":"12"}}})", "invalid"},
      {R"({"components":{"c":{"size":true}}})", "invalid"},
      {R"({"components":{"c":{"size":[1]}}})", "invalid"},
      {R"({"components":{"c":{"size":012}}})", "invalid"},
      // Other wrong types.
      {R"({"version":1})", "invalid"},
      {R"({"version":{}})", "invalid"},
      {R"({"components":[]})", "invalid"},
      {R"({"components":[{"core":{}}]})", "invalid"},
      {R"({"components":"core"})", "invalid"},
      {R"({"components":{"core":[]}})", "invalid"},
      {R"({"components":{"core":"u"}})", "invalid"},
      {R"({"components":{"core":{"url":5}}})", "invalid"},
      {R"({"components":{"core":{"sha256":false}}})", "invalid"},
      {R"({"components":{"core":{"key":{}}}})", "invalid"},
      {R"({"components":{"core":{}}} [])", "invalid"},
      // Repeated keys: the last occurrence replaces the earlier one entirely.
      {R"({"components":{"a":{}},"Components":{"core":{"url":"u"}}})", "version= core{key= url=u sha256= size=0}"},
      {R"({"components":{"a":{}},"Components":null})", "version="},
      {R"({"components":{"core":{"url":"a","size":1},"core":{"key":"b"}}})",
       "version= core{key=b url= sha256= size=0}"},
      {R"({"components":{"core":{"url":"a","URL":"b","Url":"c"}}})", "version= core{key= url=c sha256= size=0}"},
      {R"({"version":"1","VERSION":"2"})", "version=2"},
      // The freshness keys: optional, case-blind, null is absent, integers of 64 bits.
      {R"({"channel":"main","published":1765867500,"expires":1766472300})",
       "version= channel=main published=1765867500 expires=1766472300"},
      {R"({"Channel":"","PUBLISHED":-1,"Expires":0})", "version= channel= published=-1 expires=0"},
      {R"({"channel":null,"published":null,"expires":null})", "version="},
      {R"({"channel":"beta","channel":null,"published":5,"Published":null})", "version="},
      {R"({"published":9223372036854775807})", "version= published=9223372036854775807"},
      {R"({"x":{"channel":1},"expires":1})", "version= expires=1"},
      {R"({"channel":1})", "invalid"},
      {R"({"channel":["main"]})", "invalid"},
      {R"({"published":"1765867500"})", "invalid"},
      {R"({"published":1765867500.0})", "invalid"},
      {R"({"published":9223372036854775808})", "invalid"},
      {R"({"expires":true})", "invalid"},
      {R"({"expires":{}})", "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decodeRelease(c.json)), c.expected) << c.json;
  }
}

// Mirrors are judged while decoding: at most eight, each an https URL with a host, and one bad
// entry refuses the whole manifest, not just that mirror. The error names the component and
// repeats the URL with its user part shown as *** and a line break as " | ", so that it fits on
// one line of a log.
TEST(DecodeRelease, Mirrors) {
  // Nine quoted URLs without the brackets. One case uses all nine, one more than allowed; another
  // cuts the list at its last comma to get exactly eight.
  const auto nine = [] {
    std::string list;
    for (int i = 1; i <= 9; ++i) list += std::string(i > 1 ? "," : "") + "\"https://m" + std::to_string(i) + "/c.zip\"";
    return list;
  }();
  // The general error for a value of the wrong shape. It names no component, unlike the errors for
  // mirrors that are texts but not usable ones.
  const std::string bad = "malformed JSON or a field of the wrong type";
  struct Case {
    std::string mirrors;   // the member's value; "" for a manifest without it
    std::string expected;  // show() of the core, or the reason it is refused
  } cases[] = {
      {"", "core{key= url=https://h/c.zip sha256= size=0}"},
      {"null", "core{key= url=https://h/c.zip sha256= size=0}"},
      {"[]", "core{key= url=https://h/c.zip sha256= size=0}"},
      {R"(["https://m/c.zip"])", "core{key= url=https://h/c.zip sha256= size=0 mirror=https://m/c.zip}"},
      {R"(["https://m2/x/c.zip","HTTPS://m1:8443/c.zip?t=1","https://[::1]/c.zip"])",
       "core{key= url=https://h/c.zip sha256= size=0 mirror=https://m2/x/c.zip mirror=HTTPS://m1:8443/c.zip?t=1 "
       "mirror=https://[::1]/c.zip}"},
      {"[" + nine.substr(0, nine.rfind(',')) + "]",
       "core{key= url=https://h/c.zip sha256= size=0 mirror=https://m1/c.zip mirror=https://m2/c.zip "
       "mirror=https://m3/c.zip mirror=https://m4/c.zip mirror=https://m5/c.zip mirror=https://m6/c.zip "
       "mirror=https://m7/c.zip mirror=https://m8/c.zip}"},
      // The main URL again, or a mirror twice: dropped, the order kept.
      {R"(["https://h/c.zip","https://m/c.zip","https://n/c.zip","https://m/c.zip"])",
       "core{key= url=https://h/c.zip sha256= size=0 mirror=https://m/c.zip mirror=https://n/c.zip}"},
      {R"(["https://h/c.zip"])", "core{key= url=https://h/c.zip sha256= size=0}"},
      // Refused: the whole manifest is.
      {"[" + nine + "]", R"(component "core": 9 mirrors, more than 8)"},
      {R"(["https://m/c.zip","http://m/c.zip"])",
       R"(component "core": refused the mirror http://m/c.zip: not an https URL)"},
      {R"(["ftp://m/c.zip"])", R"(component "core": refused the mirror ftp://m/c.zip: not an https URL)"},
      {R"(["//m/c.zip"])", R"(component "core": refused the mirror //m/c.zip: not an https URL)"},
      {R"(["https:///c.zip"])", R"(component "core": refused the mirror https:///c.zip: not an https URL)"},
      {R"(["https://u:secret@m/c.zip\n"])",
       R"(component "core": refused the mirror https://***@m/c.zip | : not an https URL)"},
      {R"([""])", R"(component "core": a mirror is an empty text)"},
      {R"("https://m/c.zip")", bad},
      {R"({"url":"https://m/c.zip"})", bad},
      {"true", bad},
      {"1", bad},
      {R"([["https://m/c.zip"]])", bad},
      {R"([{"url":"https://m/c.zip"}])", bad},
      {R"(["https://m/c.zip",null])", bad},
      {R"(["https://m/c.zip",1])", bad},
      {R"(["https://m/c.zip",false])", bad},
  };
  for (const auto& c : cases) {
    // An empty `mirrors` leaves the member out altogether, which is a different manifest from one
    // that says null; both have to decode the same way.
    const std::string member = c.mirrors.empty() ? "" : R"(,"mirrors":)" + c.mirrors;
    const std::string json = R"({"components":{"core":{"url":"https://h/c.zip")" + member + "}}}";
    SCOPED_TRACE(json);
    const auto parsed = parseRelease(json);
    // show() starts with "version= " since these manifests have no version. Cutting that prefix
    // lets the cases state the core alone.
    EXPECT_EQ(parsed ? show(*parsed).substr(std::string("version= ").size()) : parsed.error(), c.expected);
    // decodeRelease gives no reason but has to agree with parseRelease on whether the manifest is
    // acceptable.
    EXPECT_EQ(decodeRelease(json).has_value(), parsed.ok());
  }
  // The key's letter case does not matter, the last one wins, and each
  // component has its own.
  EXPECT_EQ(show(decodeRelease(R"({"components":{"core":{"MIRRORS":["https://a/c"],"Mirrors":["https://b/c"]},)"
                               R"("ffmpeg":{"url":"https://h/f","mirrors":["https://h/f","https://c/f"]}}})")),
            "version= core{key= url= sha256= size=0 mirror=https://b/c} "
            "ffmpeg{key= url=https://h/f sha256= size=0 mirror=https://c/f}");
  // The refused mirror is in the second component, so the error has to name ffmpeg and not the
  // first component it met.
  EXPECT_EQ(parseRelease(R"({"components":{"core":{},"ffmpeg":{"mirrors":["http://c/f"]}}})").error(),
            R"(component "ffmpeg": refused the mirror http://c/f: not an https URL)");
}

// A component's twin is decoded like a component in small, with its own URL, digest, size, mirrors
// and a method. An unknown method decodes without complaint; whether the twin is used is decided
// later by takesTwin. Errors in the twin's mirrors say "twin", so they can be told from those of
// the component.
TEST(DecodeRelease, Twin) {
  struct Case {
    std::string twin;      // the member's value
    std::string expected;  // show() of the release, or parseRelease's error
  };
  // Ends in a space and without the closing brace, so that a case can append its twin and close
  // the component. The null case cuts that space again, because show() prints nothing for a
  // missing twin.
  const std::string core = "core{key= url=https://h/c.zip sha256= size=0 ";
  const Case cases[] = {
      {R"({"url":"https://h/c.xz.zip","sha256":"ab","size":7,"method":"xz","mirrors":["https://m/c.xz.zip"]})",
       core + "twin{url=https://h/c.xz.zip sha256=ab size=7 method=xz mirror=https://m/c.xz.zip}}"},
      // Keys in any letter case; members it does not know skipped.
      {R"({"URL":"https://h/t","Size":1,"METHOD":"zstd","x-later":[{"a":1}]})",
       core + "twin{url=https://h/t sha256= size=1 method=zstd}}"},
      // Its mirrors are weighed against its own URL, not the zip's.
      {R"({"url":"https://h/t","mirrors":["https://h/t","https://h/c.zip"]})",
       core + "twin{url=https://h/t sha256= size=0 method= mirror=https://h/c.zip}}"},
      {"null", core.substr(0, core.size() - 1) + "}"},
      {R"({"url":"https://h/t","mirrors":["http://m/t"]})",
       R"(component "core" twin: refused the mirror http://m/t: not an https URL)"},
      {R"("https://h/t")", "malformed JSON or a field of the wrong type"},
      {R"([{"url":"https://h/t"}])", "malformed JSON or a field of the wrong type"},
      {R"({"size":"7"})", "malformed JSON or a field of the wrong type"},
      {R"({"size":-1})", "malformed JSON or a field of the wrong type"},
      {R"({"method":95})", "malformed JSON or a field of the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twin);
    const auto release = parseRelease(R"({"components":{"core":{"url":"https://h/c.zip","twin":)" + c.twin + "}}}");
    // substr(9) removes "version= ", as these manifests give no version.
    EXPECT_EQ(release ? show(std::optional<Release>(*release)).substr(9) : release.error(), c.expected);
  }
}

// takesTwin and downloadSize have to agree. a has an xz twin with a URL and counts 6 bytes; b's
// zstd twin would be smaller, but its method is not one this reader takes; c's twin has no URL; d
// has none. The last three therefore count the component's own 10 bytes.
TEST(DecodeRelease, TakesTwinOnlyOfAMethodItReads) {
  const auto release =
      decodeRelease(R"({"components":{"a":{"size":10,"twin":{"url":"https://h/a.xz.zip","size":6,"method":"xz"}},)"
                    R"("b":{"size":10,"twin":{"url":"https://h/b.zst.zip","size":5,"method":"zstd"}},)"
                    R"("c":{"size":10,"twin":{"size":4,"method":"xz"}},"d":{"size":10}}})");
  ASSERT_TRUE(release.has_value());
  // Gathers the choice and the size of every component in one text, so that a single comparison
  // shows them side by side.
  std::string taken;
  for (const auto& [name, comp] : release->Components) {
    taken += name + "=" + (takesTwin(comp) ? "twin:" : "zip:") + std::to_string(downloadSize(comp)) + " ";
  }
  EXPECT_EQ(taken, "a=twin:6 b=zip:10 c=zip:10 d=zip:10 ");
}

// A member that a later publisher's tool adds to a component is skipped by
// this reader whatever its shape, so a manifest that carries it still
// installs here; "mirrors" was added this way.
TEST(DecodeRelease, IgnoresMembersItDoesNotKnow) {
  // The manifest without the unknown members; each variant has to decode to exactly the same
  // release as this one.
  const std::string plain = R"({"version":"2","components":{"core":{"url":"https://h/c.zip","size":3,"sha256":"ab"}}})";
  const char* members[] = {
      R"("x-later":["https://m1/c.zip","https://m2/c.zip"])",
      R"("x-later":[{"url":"https://m/c.zip","weight":[1,2]},null,true,1.5])",
      R"("x-later":{"mirrors":[1],"size":"big"})",
      R"("x-later":"https://m/c.zip","x-other":-1)",
      R"("x-later":[])",
  };
  const auto expected = decodeRelease(plain);
  ASSERT_TRUE(expected.has_value());
  for (const char* member : members) {
    // Puts the unknown member once in front of the known ones and once behind them, since a reader
    // could lose its place on either side. The member goes inside the component and not at the top
    // level, which the Rules cases cover.
    for (const std::string& json : {replaceAll(plain, R"("url")", std::string(member) + R"(,"url")"),
                                    replaceAll(plain, R"("ab"})", R"("ab",)" + std::string(member) + "}")}) {
      SCOPED_TRACE(json);
      const auto decoded = decodeRelease(json);
      ASSERT_TRUE(decoded.has_value());
      // Compares the whole release, so an unknown member cannot leak into any known field, such as
      // the "url" inside one of the members.
      EXPECT_EQ(*decoded, *expected);
    }
  }
}

// An unknown key with `depth` arrays inside each other, then a known key: nested(2) is
// {"x":[[]],"release":"r"}. Reading "r" afterwards proves that the nested value was skipped to its
// proper end. The surrounding object adds one more level of its own.
std::string nested(std::size_t depth) {
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"release":"r"})";
}

TEST(Decode, NestingIsBounded) {
  // Unknown keys may carry any value, nested within reason.
  EXPECT_EQ(show(decodeChannelInfo(nested(100))), "Version= Release=r Sig=");
  // For a manifest "release" is an unknown key too, so the result is an empty release. The tests
  // leave the exact limit open: 500 levels have to pass and 1000 have to be refused.
  EXPECT_EQ(show(decodeRelease(nested(500))), "version=");
  // Deeper than any document of ours, refused without building anything.
  EXPECT_EQ(show(decodeChannelInfo(nested(1000))), "invalid");
  EXPECT_EQ(show(decodeRelease(nested(1000))), "invalid");
  // A million opening brackets that never close. The text is invalid in any case; what counts is
  // that the decoder gives up early, since one stack frame for each level could exhaust the stack.
  EXPECT_EQ(show(decodeRelease(std::string(1'000'000, '['))), "invalid");
  std::string objects;
  // The same with objects, whose nesting a parser may handle on another path than that of arrays.
  for (int i = 0; i < 200'000; ++i) objects += R"({"a":)";
  EXPECT_EQ(show(decodeChannelInfo(objects)), "invalid");
  EXPECT_EQ(show(decodeRelease(objects)), "invalid");
}

// Runs the public JSONTestSuite files through both decoders. In that suite the prefix n_ marks
// texts a parser must refuse, y_ those it must accept, and i_ those left to the parser. The i_
// files are only run here, without an expected outcome.
TEST(Decode, JsonTestSuite) {
  namespace fs = std::filesystem;
  // fsPath and utf8Path convert between UTF-8 text and file system paths, so names with other
  // characters work on Windows as well.
  const fs::path folder = fsPath(std::string(TARVIK_TEST_DATA) + "/data/jsontestsuite");
  int files = 0;
  int mustFail = 0;
  int objectsAccepted = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = utf8Path(entry.path().filename());
    // Other files in the folder are not part of the suite and must not enter the count below.
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const std::string json = test::readTestData("data/jsontestsuite/" + name);
    ++files;
    // Every file runs through both decoders; a crash or a sanitizer report fails the test.
    const auto info = decodeChannelInfo(json);
    const auto release = decodeRelease(json);
    if (name.starts_with("n_")) {
      ++mustFail;
      // The decoders take a stricter view than plain JSON, so whatever is not JSON at all has to
      // fail in both.
      EXPECT_FALSE(info.has_value());
      EXPECT_FALSE(release.has_value());
    }
    // Well-formed objects whose keys name none of our fields decode.
    if (name.starts_with("y_object")) {
      // A separate parser supplies the top-level keys, so the expectation does not rest on the
      // decoders under test.
      const auto parsed = nlohmann::json::parse(json);
      bool ours = false;
      for (const auto& [key, value] : parsed.items()) {
        std::string folded = key;
        // tolower is undefined for negative values, so each char goes through unsigned char first;
        // keys in this suite can hold bytes above 0x7F.
        for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A file that uses one of these names may rightly be refused for the type of its value, so
        // it is left out of the expectation below.
        ours = ours || folded == "version" || folded == "release" || folded == "sig" || folded == "components";
      }
      // Only objects whose keys are all unknown have a certain outcome: both decoders skip
      // everything in them and return empty results.
      if (parsed.is_object() && !ours) {
        EXPECT_TRUE(info.has_value());
        EXPECT_TRUE(release.has_value());
        ++objectsAccepted;
      }
    }
  }
  // Fixed counts, so that a missing or incomplete data folder fails the test instead of passing it
  // with nothing checked.
  EXPECT_EQ(files, 318);
  EXPECT_EQ(mustFail, 188);
  // Shows that the branch for well-formed objects was really taken; if the filter above dropped
  // them all, the expectations in it would never run.
  EXPECT_GT(objectsAccepted, 10);
}

// ---------------------------------------------------------------------------
// Pointer URL and the failure step

TEST(ChannelPointerUrl, Form) {
  // The time goes into the query as whole Unix seconds, and the repository keeps its slash as part
  // of the path.
  EXPECT_EQ(channelPointerUrl("raw.example.com", "Quillmere/tarvik-edit-releases", "main", 1700000000),
            "https://raw.example.com/Quillmere/tarvik-edit-releases/main/channels/main.json?t=1700000000");
  // The "main" after the repository is fixed; the channel only names the file.
  EXPECT_EQ(channelPointerUrl("127.0.0.1:8443", "o/r", "test", 0),
            "https://127.0.0.1:8443/o/r/main/channels/test.json?t=0");
  // This time lies above 2147483647, so one squeezed into a signed 32-bit number on the way would
  // appear in the URL as a wrong value.
  EXPECT_EQ(channelPointerUrl("h", "o/r", "main", 4102444800), "https://h/o/r/main/channels/main.json?t=4102444800");
}

// The values that test::preset puts into a status. A check may set phase, errKind and errDetail;
// label, progress and the cancel flag belong to others and have to come through unchanged. If
// preset changes, these have to change with it.
void expectUntouchedBesidesOutcome(const Status& status) {
  EXPECT_EQ(status.label, "label-before");
  EXPECT_EQ(status.received, 11);
  EXPECT_EQ(status.total, 22);
  EXPECT_TRUE(status.cancel);
}

// fail() with an Error replaces the detail, and without one it leaves the detail that is there.
// The second call therefore still shows the text of the first while phase and kind are set anew.
TEST(FailureStep, WithAndWithoutError) {
  Session s;
  test::preset(s);
  fail(s.status, ErrKind::Net, Error{"сервер ответил 404 (https://h/x)"});
  EXPECT_EQ(s.status.phase, Phase::Error);
  EXPECT_EQ(s.status.errKind, ErrKind::Net);
  EXPECT_EQ(s.status.errDetail, "сервер ответил 404 (https://h/x)");
  expectUntouchedBesidesOutcome(s.status);

  // No error is passed this time, only the kind.
  fail(s.status, ErrKind::Sig);
  EXPECT_EQ(s.status.phase, Phase::Error);
  EXPECT_EQ(s.status.errKind, ErrKind::Sig);
  EXPECT_EQ(s.status.errDetail, "сервер ответил 404 (https://h/x)");
  expectUntouchedBesidesOutcome(s.status);
  // A failure touches the status and not the release the session already knows.
  EXPECT_EQ(s.latest, "latest-before");
  EXPECT_EQ(s.comps.size(), 1u);
}

// ---------------------------------------------------------------------------
// The release check against the local HTTPS server

const std::string kSha = std::string(64, 'a');
// Other tests edit this text by exact match: "1.4.0", "1234", "core" in quotes, and `core.zip",`
// or `ff.zip",` with the comma behind them. They also drop its first brace to put further keys in
// front. Changing any of these pieces would leave such an edit without effect.
const std::string kManifest = R"({"version":"1.4.0","components":{)"
                              R"("core":{"key":"core-key","url":"https://127.0.0.1:9/core.zip","sha256":")" +
                              kSha +
                              R"(","size":1234},)"
                              R"("ffmpeg":{"key":"ff-key","url":"https://127.0.0.1:9/ff.zip","sha256":")" +
                              kSha + R"(","size":5678}}})";
// kManifest as show() prints it once decoded. The case with mirrors inserts its expectation at
// "size=1234}", so that piece has to stay as well.
const std::string kPublished = "version=1.4.0 core{key=core-key url=https://127.0.0.1:9/core.zip sha256=" + kSha +
                               " size=1234} ffmpeg{key=ff-key url=https://127.0.0.1:9/ff.zip sha256=" + kSha +
                               " size=5678}";
// The pointer's own version differs from the manifest's on purpose of the comparison: finding
// "1.4.0" in session.latest shows that the manifest's version was taken and not the pointer's
// 0.0.1. The two placeholders are filled in by each test.
const std::string kPointer = R"({"Version":"0.0.1","Release":"{release}","Sig":"{sig}"})";

// A folder below the server's www that no other test or run uses.
std::string uniqueFolder(const std::string& name) {
  // Eight random bytes, written as 16 hex digits, keep repeated or parallel runs apart although
  // they share one www folder.
  unsigned char nonce[8];
  randombytes_buf(nonce, sizeof nonce);
  std::string hex;
  // High half first, then the low half: the byte 0xa3 gives "a3". The comma makes both appends one
  // statement of the loop.
  for (unsigned char b : nonce) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return "release_test/" + name + "-" + hex;
}

// How errDetail is judged afterwards. Kept means that the preset text is still there, since some
// failures give only a kind. The three NotFound values expect the 404 text with the URL of that
// document. Replaced accepts any new text that is not empty, and Exactly compares with
// FetchCase::exactly.
enum class Detail { Kept, PointerNotFound, ManifestNotFound, SignatureNotFound, Replaced, Exactly };

// One run of fetchRelease: what the server offers, and what the session must look like afterwards.
// The cases fill the fields by position, so a new field belongs at the end with a default, like
// `repo`, or each case would have to be shifted.
struct FetchCase {
  const char* name;
  std::string pointer;   // "{release}" and "{sig}" become the URLs; "" publishes no pointer
  std::string manifest;  // served as is; "" publishes none
  // The signature document served for the manifest; none published when empty.
  std::function<std::string(const std::string& manifest)> signature;
  // Ready or Error. Together with errKind it tells the outcomes apart: Net for documents that
  // could not be had, Sig for a manifest that is not accepted.
  Phase phase;
  ErrKind errKind;  // expected errKind (Hash, the sentinel, when untouched)
  Detail detail;
  // A failed check must leave the earlier release in place, so failing cases expect the preset one
  // here.
  std::string published;  // show() of latest and comps afterwards
  std::string exactly;    // Detail::Exactly: the detail, with the pointer's placeholders
  const char* repo = "";  // the release repository, when not the case's own folder
};

// Gives the one-argument signing call the shape that FetchCase::signature takes. It signs with the
// development key, the one in the settings of these tests.
std::string signedBy(const std::string& manifest) { return test::sign(manifest); }

// Walks through the ways a check can end. Trouble in getting the three documents, including a
// pointer that cannot be decoded, is Net. A signature that does not match is Sig, and so is a
// correctly signed manifest that does not decode or has no usable core. In both cases latest and
// comps stay as they were.
TEST(FetchRelease, OutcomeOfEveryStep) {
  const auto& server = test::testServer();
  // The session as test::preset leaves it, in the form show() gives.
  const std::string before = "version=latest-before before{key=k url=u sha256=h size=1}";
  // Decodes without trouble but lacks the one component that is required. The reverse, a core
  // without ffmpeg, is ready.
  const std::string noCore = R"({"version":"1.4.0","components":{"ffmpeg":{"url":"https://h/ff.zip"}}})";
  // A proper key pair that the settings do not name; its signature is sound but by the wrong
  // signer.
  const auto otherKey = test::keyFromSeed(fromHex(kRfc8032[0].seed));

  const FetchCase cases[] = {
      {"ready", kPointer, kManifest, signedBy, Phase::Ready, ErrKind::Hash, Detail::Kept, kPublished},
      {"lower-case pointer keys", R"({"version":"9.9.9","release":"{release}","sig":"{sig}"})", kManifest, signedBy,
       Phase::Ready, ErrKind::Hash, Detail::Kept, kPublished},
      {"signature over lines", kPointer, kManifest,
       [](const std::string& m) { return wrap(test::sign(m), 20, "\r\n") + "\n"; }, Phase::Ready, ErrKind::Hash,
       Detail::Kept, kPublished},
      {"core without ffmpeg", kPointer, R"({"components":{"core":{"url":"https://h/core.zip","size":3}}})", signedBy,
       Phase::Ready, ErrKind::Hash, Detail::Kept, "version= core{key= url=https://h/core.zip sha256= size=3}"},
      {"pointer 404", "", kManifest, signedBy, Phase::Error, ErrKind::Net, Detail::PointerNotFound, before},
      {"pointer not JSON", "<html>rate limited</html>", kManifest, signedBy, Phase::Error, ErrKind::Net, Detail::Kept,
       before},
      {"pointer with a number for Release", R"({"Release":5,"Sig":"{sig}"})", kManifest, signedBy, Phase::Error,
       ErrKind::Net, Detail::Kept, before},
      {"pointer without Release", R"({"Sig":"{sig}"})", kManifest, signedBy, Phase::Error, ErrKind::Net,
       Detail::Replaced, before},
      {"pointer without Sig", R"({"Release":"{release}"})", kManifest, signedBy, Phase::Error, ErrKind::Net,
       Detail::Replaced, before},
      {"manifest 404", kPointer, "", signedBy, Phase::Error, ErrKind::Net, Detail::ManifestNotFound, before},
      {"signature 404", kPointer, kManifest, nullptr, Phase::Error, ErrKind::Net, Detail::SignatureNotFound, before},
      {"signature of another manifest", kPointer, kManifest, [](const std::string& m) { return test::sign(m + " "); },
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"signature by another key", kPointer, kManifest, [&](const std::string& m) { return test::sign(m, otherKey); },
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"signature of 63 bytes", kPointer, kManifest,
       [](const std::string& m) {
         // Cuts one byte off the raw signature and encodes the rest, so the Base64 is valid and
         // only the length is wrong.
         Bytes raw = test::signRaw(m);
         raw.pop_back();
         return toBase64(raw);
       },
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"signature not Base64", kPointer, kManifest, [](const std::string&) { return std::string("not a signature"); },
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"size as text", kPointer, R"({"components":{"core":{"url":"https://h/c.zip","size":"3"}}})", signedBy,
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"size with a fraction", kPointer, R"({"components":{"core":{"url":"https://h/c.zip","size":3.5}}})", signedBy,
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"manifest not JSON", kPointer, "release 1.4.0", signedBy, Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"core missing", kPointer, noCore, signedBy, Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"Core capitalised", kPointer, replaceAll(kManifest, "\"core\"", "\"Core\""), signedBy, Phase::Error,
       ErrKind::Sig, Detail::Kept, before},
      {"core url empty", kPointer, replaceAll(kManifest, "https://127.0.0.1:9/core.zip", ""), signedBy, Phase::Error,
       ErrKind::Sig, Detail::Kept, before},
      {"core null", kPointer, R"({"components":{"core":null}})", signedBy, Phase::Error, ErrKind::Sig, Detail::Kept,
       before},
      {"size of 1 TiB", kPointer, R"({"components":{"core":{"url":"https://h/c.zip","size":1099511627776}}})", signedBy,
       Phase::Ready, ErrKind::Hash, Detail::Kept, "version= core{key= url=https://h/c.zip sha256= size=1099511627776}"},
      {"size above 1 TiB", kPointer, R"({"components":{"core":{"url":"https://h/c.zip","size":1099511627777}}})",
       signedBy, Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"size negative", kPointer, R"({"components":{"core":{"url":"https://h/c.zip","size":-1}}})", signedBy,
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"mirrors", kPointer,
       replaceAll(kManifest, R"(core.zip",)", R"(core.zip","mirrors":["https://m1/core.zip","https://m2/core.zip"],)"),
       signedBy, Phase::Ready, ErrKind::Hash, Detail::Kept,
       replaceAll(kPublished, "size=1234}", "size=1234 mirror=https://m1/core.zip mirror=https://m2/core.zip}")},
      {"a mirror over http", kPointer,
       replaceAll(kManifest, R"(ff.zip",)", R"(ff.zip","mirrors":["https://m1/ff.zip","http://m2/ff.zip"],)"), signedBy,
       Phase::Error, ErrKind::Sig, Detail::Kept, before},
      {"mirrors not an array", kPointer, replaceAll(kManifest, R"(core.zip",)", R"(core.zip","mirrors":"https://m1",)"),
       signedBy, Phase::Error, ErrKind::Sig, Detail::Kept, before},
      // Documents at and past their limits.
      {"manifest of 1 MiB", kPointer, kManifest + std::string(kManifestLimit - kManifest.size(), ' '), signedBy,
       Phase::Ready, ErrKind::Hash, Detail::Kept, kPublished},
      {"manifest of 1 MiB and a byte", kPointer, kManifest + std::string(kManifestLimit + 1 - kManifest.size(), ' '),
       signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before, errTooLarge("the manifest", kManifestLimit).text},
      {"pointer a gzip bomb", "", kManifest, signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before,
       errTooLarge("the channel pointer", kPointerLimit).text, "fault/bomb"},
      {"pointer without end", "", kManifest, signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before,
       errTooLarge("the channel pointer", kPointerLimit).text, "fault/endless"},
      {"manifest a gzip bomb", R"({"Release":"{https}/fault/bomb","Sig":"{sig}"})", "", signedBy, Phase::Error,
       ErrKind::Net, Detail::Exactly, before, errTooLarge("the manifest", kManifestLimit).text},
      {"signature a gzip bomb", R"({"Release":"{release}","Sig":"{https}/fault/bomb"})", kManifest, nullptr,
       Phase::Error, ErrKind::Net, Detail::Exactly, before, errTooLarge("the signature", kSignatureLimit).text},
      // https only, whatever the pointer says.
      {"manifest over http", R"({"Release":"{http}/{folder}/release/manifest.json","Sig":"{sig}"})", kManifest,
       signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before,
       errNoConnection("refused {http}/{folder}/release/manifest.json: not an https URL").text},
      {"signature over http", R"({"Release":"{release}","Sig":"{http}/{folder}/release/manifest.json.sig"})", kManifest,
       signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before,
       errNoConnection("refused {http}/{folder}/release/manifest.json.sig: not an https URL").text},
      {"manifest redirected to http",
       R"({"Release":"{https}/fault/goto?to={http}/{folder}/release/manifest.json","Sig":"{sig}"})", kManifest,
       signedBy, Phase::Error, ErrKind::Net, Detail::Exactly, before,
       errNoConnection("refused a redirect from https to {http}/{folder}/release/manifest.json").text},
  };

  // releaseRepo is missing here because each case sets its own inside the loop.
  Settings settings{.channel = "main", .rawHost = server.httpsHost, .releaseSigningKey = kDevelopmentKeyText};
  const std::string root = uniqueFolder("fetch");
  // One record serves all cases. None of these manifests has a "published" time, so nothing is
  // recorded and no case can influence the next.
  const test::TempDir record;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered folder, so a document that one case published cannot answer
    // for one that another leaves out.
    const std::string folder = root + "/" + std::to_string(index++);
    settings.releaseRepo = folder + "/owner/repo";
    // An empty `repo` keeps the case's own folder. Otherwise the repository path leads to one of
    // the server's fault addresses, so that the pointer itself is the document that misbehaves.
    if (*c.repo) settings.releaseRepo = c.repo;
    const std::string manifestUrl = server.https + "/" + folder + "/release/manifest.json";
    const std::string sigUrl = server.https + "/" + folder + "/release/manifest.json.sig";
    // Fills the placeholders in both the pointer and the expected detail, so that the two always
    // speak of the same URLs. A text without placeholders comes back unchanged.
    auto fillIn = [&](std::string s) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{release}", manifestUrl},
                                        {"{sig}", sigUrl},
                                        {"{https}", server.https},
                                        {"{http}", server.http},
                                        {"{folder}", folder}}) {
        s = replaceAll(s, name, value);
      }
      return s;
    };
    // Documents left empty in the case are not published, and the server then answers 404 for
    // them.
    if (!c.manifest.empty()) test::publish(folder + "/release/manifest.json", c.manifest);
    // An empty std::function, given as nullptr, publishes no signature. Otherwise it is called
    // with the manifest as served, so a case may sign something else on purpose.
    if (c.signature) test::publish(folder + "/release/manifest.json.sig", c.signature(c.manifest));
    // The path has to match the one channelPointerUrl builds for releaseRepo and the channel
    // "main".
    if (!c.pointer.empty()) test::publish(folder + "/owner/repo/main/channels/main.json", fillIn(c.pointer));
    Session session;
    test::preset(session);

    // Read before and after the run, as the time in the pointer's URL has to lie between the two.
    const std::time_t start = std::time(nullptr);
    fetchRelease(settings, session, {.acceptedRecord = record.str("accepted.json"), .now = start});
    const std::time_t end = std::time(nullptr);

    const Status& status = session.status;
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.errKind, c.errKind);
    switch (c.detail) {
      case Detail::Kept: EXPECT_EQ(status.errDetail, "detail-before"); break;
      case Detail::PointerNotFound: {
        // The pointer is asked for with the current time in its query.
        const std::string pointerUrl = server.https + "/" + folder + "/owner/repo/main/channels/main.json?t=";
        // errStatus ends its text with the URL in parentheses. Without the time in the URL the
        // text ends in "?t=)", so dropping the last character leaves exactly what has to precede
        // the number.
        const std::string prefix = errStatus(404, pointerUrl).text;
        const std::string head = prefix.substr(0, prefix.size() - 1);  // up to the closing parenthesis
        // ASSERT, because the next line reads a number from behind this prefix and would throw if
        // the text were another one.
        ASSERT_TRUE(status.errDetail.starts_with(head)) << status.errDetail;
        // stoll stops at the closing parenthesis, so "1765867500)" gives 1765867500.
        const long long t = std::stoll(status.errDetail.substr(head.size()));
        // Builds the full text again from the number found, which also shows that nothing else
        // follows it.
        EXPECT_EQ(status.errDetail, errStatus(404, pointerUrl + std::to_string(t)).text);
        EXPECT_GE(t, start);
        EXPECT_LE(t, end);
        break;
      }
      case Detail::ManifestNotFound: EXPECT_EQ(status.errDetail, errStatus(404, manifestUrl).text); break;
      case Detail::SignatureNotFound: EXPECT_EQ(status.errDetail, errStatus(404, sigUrl).text); break;
      case Detail::Replaced:
        // The wording is left open here; it only has to be a new text that says something.
        EXPECT_NE(status.errDetail, "detail-before");
        EXPECT_FALSE(status.errDetail.empty());
        break;
      case Detail::Exactly: EXPECT_EQ(status.errDetail, fillIn(c.exactly)); break;
    }
    // Uses the order of Release's first two members, version and components. The freshness members
    // stay unset, so show() prints none of them.
    EXPECT_EQ(show(Release{session.latest, session.comps}), c.published);
    expectUntouchedBesidesOutcome(status);
  }
}

// A server that accepts the request and then sends nothing fails the check
// at the stall limit, whichever of the three documents it holds back.
TEST(FetchRelease, AServerThatStallsFailsTheCheckAtTheStallLimit) {
  // Runs once for each of the three documents. The two that are not held back are properly
  // published, so the stall is the one thing that can make the check fail.
  const auto& server = test::testServer();
  // Lowers the limit to one second while the test lasts. The server holds two of the answers for
  // 30 seconds, so a check that ignored the limit would be clearly slower and would not give the
  // expected text.
  test::ScopedStallLimit stall(std::chrono::seconds(1));
  struct Case {
    const char* name;
    // Empty when the pointer itself stalls, as there is then no pointer to publish.
    std::string pointer;  // with the placeholders of FetchCase
    const char* repo;     // the release repository, "" for the case's own
  } cases[] = {
      {"the pointer", "", "fault/stall"},
      {"the manifest", R"({"Release":"{https}/fault/stall?seconds=30","Sig":"{sig}"})", ""},
      {"the signature", R"({"Release":"{release}","Sig":"{https}/fault/stall?seconds=30"})", ""},
  };
  const std::string root = uniqueFolder("stall");
  const test::TempDir record;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/" + std::to_string(index++);
    Settings settings{.channel = "main",
                      .releaseRepo = *c.repo ? c.repo : folder + "/owner/repo",
                      .rawHost = server.httpsHost,
                      .releaseSigningKey = kDevelopmentKeyText};
    const std::string manifestUrl = server.https + "/" + folder + "/release/manifest.json";
    test::publish(folder + "/release/manifest.json", kManifest);
    test::publish(folder + "/release/manifest.json.sig", test::sign(kManifest));
    // The {https} in the pointer leads to the server's stalling address, the other placeholders to
    // real documents.
    std::string pointer = replaceAll(replaceAll(c.pointer, "{https}", server.https), "{release}", manifestUrl);
    pointer = replaceAll(pointer, "{sig}", manifestUrl + ".sig");
    if (!pointer.empty()) test::publish(folder + "/owner/repo/main/channels/main.json", pointer);
    Session session;
    test::preset(session);
    fetchRelease(settings, session, {.acceptedRecord = record.str("accepted.json"), .now = std::time(nullptr)});
    EXPECT_EQ(session.status.phase, Phase::Error);
    EXPECT_EQ(session.status.errKind, ErrKind::Net);
    // The detail has to hold the text for a limit of one second. Any other network failure would
    // also be Net, so the kind alone would not show that the limit was what ended the wait.
    EXPECT_NE(session.status.errDetail.find(stallText(std::chrono::seconds(1))), std::string::npos)
        << session.status.errDetail;
  }
}

// The check runs as a background task: its outcome is visible to another
// thread through the status record alone.
TEST(FetchRelease, PublishesFromAnotherThread) {
  // Uses the channel "test", so it also covers a pointer file that is not called main.json.
  const auto& server = test::testServer();
  const std::string folder = uniqueFolder("thread");
  const Settings settings{.channel = "test",
                          .releaseRepo = folder + "/o/r",
                          .rawHost = server.httpsHost,
                          .releaseSigningKey = kDevelopmentKeyText};
  const std::string m = test::publish(folder + "/m.json", kManifest);
  const std::string s = test::publish(folder + "/m.sig", test::sign(kManifest));
  // The "main" segment is fixed; the channel names the file.
  test::publish(folder + "/o/r/main/channels/test.json", replaceAll(replaceAll(kPointer, "{release}", m), "{sig}", s));
  Session session;
  test::preset(session);

  const test::TempDir record;
  // The manifest has neither a "published" nor an "expires" time, so a `now` of 0 makes no
  // difference to the outcome.
  std::thread task([&] { fetchRelease(settings, session, {.acceptedRecord = record.str("accepted.json"), .now = 0}); });
  Phase phase = Phase::None;
  // An upper bound for the polling, so that a check which never leaves Phase::Check ends in a
  // failed comparison. The join below still waits for the task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock is held just for the copy of the phase. Holding it during the sleep as well would
      // keep the task from publishing its outcome.
      std::lock_guard lock(session.status.mutex);
      phase = session.status.phase;
    }
    // Any phase but Check ends the wait, an error included. This needs a session that is in
    // Phase::Check before the task starts, or the loop would stop at once with the old phase.
    if (phase != Phase::Check) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joined before latest and comps are read: the test reads them without the mutex, and the end of
  // the thread is what orders those reads behind its writes.
  task.join();
  EXPECT_EQ(phase, Phase::Ready);
  EXPECT_EQ(show(Release{session.latest, session.comps}), kPublished);
}

// ---------------------------------------------------------------------------
// Freshness: the manifest's channel, publication time and expiry

constexpr std::int64_t kNow = 1765867500;  // 2025-12-16 06:45:00 UTC
// In seconds. It is also the tolerance for a publisher's clock that runs ahead, so cases at kNow +
// kDay sit exactly on that border.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k2099 = 4070908800;  // 2099-01-01 00:00:00 UTC: a publisher's wrong clock

// Tries each rule at its border. A published time equal to the accepted one passes and one second
// less is refused; expiring at this very second passes and a second earlier does not; exactly
// 86400 seconds ahead passes and 86401 does not. When several rules are broken, as in "the channel
// is named first", the channel's reason is the one given.
TEST(Freshness, RefusalsAndTheirReasons) {
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    // In this order: the manifest's own two times, and the newest time accepted on this channel
    // before, each of which may be absent.
    std::optional<std::int64_t> published, expires, accepted;
    std::string reason;  // "" when the manifest may be used
  } cases[] = {
      {"old format, nothing accepted", {}, {}, {}, {}, ""},
      {"old format after one with a time",
       {},
       {},
       {},
       kNow,
       "the manifest has no \"published\" time, but one published 1765867500 was already accepted"},
      {"first with a time", "main", kNow, {}, {}, ""},
      {"the same manifest again", "main", kNow, {}, kNow, ""},
      {"a newer one", "main", kNow + 1, {}, kNow, ""},
      {"a rollback",
       "main",
       kNow - 1,
       {},
       kNow,
       "the manifest is older than one already accepted (published 1765867499 < 1765867500)"},
      {"no channel given", {}, kNow, {}, kNow - 1, ""},
      {"another channel", "beta", kNow, {}, {}, "the manifest was published for channel \"beta\", not \"main\""},
      {"channel names are exact",
       "Main",
       kNow,
       {},
       {},
       "the manifest was published for channel \"Main\", not \"main\""},
      {"an empty channel", "", kNow, {}, {}, "the manifest was published for channel \"\", not \"main\""},
      {"expired a second ago",
       "main",
       kNow - kDay,
       kNow - 1,
       {},
       "the manifest has expired (expires 2025-12-16 06:44:59 UTC, now 2025-12-16 06:45:00 UTC)"},
      {"expires this second", "main", kNow - kDay, kNow, {}, ""},
      {"expires tomorrow", "main", kNow, kNow + kDay, kNow, ""},
      {"the channel is named first", "beta", kNow - 5, kNow - 1, kNow,
       "the manifest was published for channel \"beta\", not \"main\""},
      // A publisher's clock may be a day off, but no more.
      {"a day ahead", "main", kNow + kDay, {}, kNow, ""},
      {"a day and a second ahead",
       "main",
       kNow + kDay + 1,
       {},
       kNow,
       "the manifest is published more than 24 hours ahead of this computer's clock (published 2025-12-17 06:45:01 "
       "UTC, now 2025-12-16 06:45:00 UTC): check this computer's date"},
      {"stamped 2099, accepted before such times were refused",
       "main",
       k2099,
       {},
       k2099,
       "the manifest is published more than 24 hours ahead of this computer's clock (published 2099-01-01 00:00:00 "
       "UTC, now 2025-12-16 06:45:00 UTC): check this computer's date"},
      {"a correct one after 2099 was accepted",
       "main",
       kNow,
       {},
       k2099,
       "the manifest is older than one already accepted (published 1765867500 < 4070908800); the one accepted lies "
       "more than 24 hours ahead of this computer's clock (published 2099-01-01 00:00:00 UTC, now 2025-12-16 "
       "06:45:00 UTC): check this computer's date"},
  };
  for (const auto& c : cases) {
    Release release{.Version = "1.0.0", .Channel = c.channel, .Published = c.published, .Expires = c.expires};
    // The function returns nothing for a usable manifest; value_or turns that into the "" of the
    // table. The current time is passed in, so the result does not depend on the machine's clock.
    EXPECT_EQ(freshnessRefusal(release, "main", c.accepted, kNow).value_or(""), c.reason) << c.name;
  }
}

// Covers the range written as a date, from the first second of year 1 to the last of year 9999.
// One second outside on either side falls back to the bare number, so that no value of 64 bits is
// without a text. Negative times count back from 1970: -1 is the last second of 1969.
TEST(Freshness, UtcText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {kNow, "2025-12-16 06:45:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-62135596800, "0001-01-01 00:00:00 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {-62135596801, "Unix time -62135596801"},
      {253402300800, "Unix time 253402300800"},
      {std::numeric_limits<std::int64_t>::min(), "Unix time -9223372036854775808"},
  };
  // The number is added to the failure, since two different times could print the same wrong text.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utcText(seconds), text) << seconds;
}

// The arguments may be any 64-bit values, as `published` comes straight from a manifest.
TEST(Freshness, AheadOfClockForAnyTwoTimes) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Chosen so that a plain calculation would overflow: kMax - kMin does not fit in 64 bits, nor
  // does kMax + kDay. The two cases next to the limits check that the answer stays exact there:
  // kMax - kDay is one day behind kMax and not ahead of it, while kMin + kDay + 1 is one second
  // too far.
  const struct {
    std::int64_t published, now;
    bool ahead;
  } cases[] = {
      {kNow + kDay, kNow, false}, {kNow + kDay + 1, kNow, true}, {kNow - 1, kNow, false},       {kMax, kMin, true},
      {kMin, kMax, false},        {kMax, kMax - kDay, false},    {kMin + kDay + 1, kMin, true},
  };
  for (const auto& c : cases) EXPECT_EQ(aheadOfClock(c.published, c.now), c.ahead) << c.published << " " << c.now;
}

// A digest in upper case, as Windows' own tools print it, is the same digest;
// what is not 64 hex digits stays as written, for the install to refuse.
TEST(Manifest, ADigestInEitherCaseReadsInLowerCase) {
  // Any real digest does; this is that of the four bytes "core".
  const std::string lower = sha256Hex("core", 4);
  std::string upper = lower;
  // toupper takes the value of an unsigned char, hence the casts.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last three are not digests: 64 characters with a G at the end, 63 hex digits, and nothing.
  // They stay in upper case, which shows that they were left as written and not folded first and
  // judged later.
  const struct {
    std::string written, read;
  } cases[] = {
      {upper, lower},
      {lower, lower},
      {upper.substr(0, 63) + "G", upper.substr(0, 63) + "G"},
      {upper.substr(1), upper.substr(1)},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"version":"1.0.0","components":{"core":{"url":"https://example.com/core.zip",)"
                             R"("sha256":")" +
                             c.written + R"(","size":4}}})";
    auto release = parseRelease(json);
    // A value that is no digest is not an error at this point; the manifest still parses.
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->Components.at("core").Sha256, c.read) << c.written;
  }
}

// Follows the record file through its life: written and read back, missing, holding foreign
// entries, corrupt, and impossible to write. `times` holds the entries that are whole Unix
// seconds, `others` the rest as JSON text, so that a rewrite can put them back.
TEST(AcceptedManifests, WrittenWholeAndReadBackOrRefused) {
  const test::TempDir dir;
  const std::string path = dir.str("work/accepted.json");  // its folder does not exist yet
  // Filled on both sides, with a negative time and a nested value, to show that neither kind is
  // lost on the way.
  const AcceptedManifests record{.times = {{"main", kNow}, {"beta", -3}},
                                 .others = {{"dev", R"({"since":[1,2.5]})"}, {"test", "null"}}};
  // Writing creates the missing folder "work" as well.
  ASSERT_TRUE(writeAcceptedManifests(path, record));
  auto written = readFile(path);
  ASSERT_TRUE(written) << written.error();
  // The entries of both maps are merged and sorted by channel, indented by two spaces, with a line
  // break at the end. The nested value is laid out anew, so `others` keeps the meaning of an entry
  // and not its spacing.
  EXPECT_EQ(*written, "{\n  \"beta\": -3,\n  \"dev\": {\n    \"since\": [\n      1,\n      2.5\n    ]\n  },\n"
                      "  \"main\": 1765867500,\n  \"test\": null\n}\n");
  // An error would turn into an empty record here, and that is not equal to the one written.
  EXPECT_EQ(readAcceptedManifests(path).valueOr({}), record);
  // The folder may hold the record and nothing else, so a temporary file left over from writing
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "work"), {}), 1) << "no temporary file";
  // A missing file is an empty record and not an error. The fallback holds an entry, so an error
  // would give a different result and be noticed.
  EXPECT_EQ(readAcceptedManifests(dir.str("missing.json")).valueOr({.others = {{"x", "1"}}}), AcceptedManifests{});

  // The own channel's entry is used only when it is a time.
  struct Entry {
    const char* channel;
    std::optional<std::int64_t> accepted;  // none: an error
  } entries[] = {{"main", kNow}, {"beta", -3}, {"other", std::nullopt}, {"dev", {}}, {"test", {}}};
  for (const auto& e : entries) {
    // Three outcomes are possible: a time, no entry at all, which is no error, and an entry that
    // is not a time, which is one.
    auto accepted = acceptedOn(record, e.channel);
    if (std::string_view(e.channel) == "other") {
      ASSERT_TRUE(accepted) << accepted.error();
      EXPECT_EQ(*accepted, std::nullopt) << "no entry";
    } else if (e.accepted) {
      // The fallback is an empty optional, so an error would not pass for a time.
      EXPECT_EQ(accepted.valueOr({}), e.accepted) << e.channel;
    } else {
      EXPECT_EQ(accepted.error(),
                "the entry of channel \"" + std::string(e.channel) + "\" is not a time in whole Unix seconds");
    }
  }

  // Entries this program would not write are kept apart, as their JSON.
  ASSERT_TRUE(
      writeFile(path, R"({"main": 1.5, "beta": "x", "dev": 9223372036854775808, "test": -9223372036854775808})", 0644));
  // Whole numbers count as times only within 64 signed bits: the smallest one, for "test", still
  // does, while 9223372036854775808 is one more than the largest and is kept as text, as 1.5 and
  // "x" are.
  EXPECT_EQ(readAcceptedManifests(path).valueOr({}),
            (AcceptedManifests{.times = {{"test", std::numeric_limits<std::int64_t>::min()}},
                               .others = {{"main", "1.5"}, {"beta", "\"x\""}, {"dev", "9223372036854775808"}}}));

  // A record that is there but is no record is an error naming it.
  const std::pair<const char*, std::string> corrupt[] = {
      {"empty", ""},
      {"cut short", "{\"main\": 17658"},
      {"not an object", "[1765867500]"},
      {"a NUL byte", std::string("{\"main\": 1}\0{}", 14)},
      {"too large", "{\"main\": 1}" + std::string(2 << 20, ' ')},
  };
  // The path is the same for all of them, so each corrupt text overwrites the one before.
  for (const auto& [name, text] : corrupt) {
    ASSERT_TRUE(writeFile(path, text, 0644)) << name;
    auto read = readAcceptedManifests(path);
    ASSERT_FALSE(read) << name;
    // The error starts with the path, because its text ends up in front of a user who has to find
    // the file.
    EXPECT_TRUE(read.error().starts_with(path + ": ")) << read.error();
  }
  auto folder = readAcceptedManifests(dir.str("work"));
  ASSERT_FALSE(folder) << "a folder";
  // A folder in the record's place gives the same error as readRecord does with a limit of 1 MiB,
  // the most a record may hold.
  EXPECT_EQ(folder.error(), readRecord(dir.str("work"), std::size_t{1} << 20).error());

  // A record that cannot be written is an error, and leaves nothing behind.
  ASSERT_TRUE(writeFile(dir.str("file"), "x", 0644));
  const AcceptedManifests one{.times = {{"main", 1}}};
  // "file" is a regular file, so no folder of that name can be made for the record.
  EXPECT_FALSE(writeAcceptedManifests(dir.str("file/accepted.json"), one));
#ifdef _WIN32
  // Windows refuses a rename over a folder as it refuses a busy file: the
  // retries are counted, not waited.
  win32::retryPauseHook = [](DWORD) {};
#endif
  EXPECT_FALSE(writeAcceptedManifests(dir.str("work"), one)) << "a folder in the way";
#ifdef _WIN32
  // The hook is shared by the process; left in place it would take the pauses out of the retries
  // of later tests.
  win32::retryPauseHook = nullptr;
#endif
  // The folder that stood in the way has to survive the failed attempt.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "work"));
  // `others` has to hold valid JSON. A broken entry is noticed before a file exists, as the next
  // line shows, so it cannot spoil a good record either.
  EXPECT_FALSE(writeAcceptedManifests(dir.str("bad.json"), {.others = {{"beta", "{"}}})) << "an entry that is no JSON";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.json"));
}

// The record at `path` as JSON, read as it lies on the disk; null when missing.
nlohmann::json recordAt(const std::string& path) {
  // With exceptions turned off, malformed text gives a discarded value, so a damaged record leads
  // to a failed comparison and does not end the test with an exception.
  auto text = readFile(path);
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

// The record expected when "main" is its only entry. With no time it is a null value, the same
// that recordAt gives for a missing file, so one comparison covers both "recorded" and "no file
// written".
nlohmann::json mainAt(std::optional<std::int64_t> published) {
  return published ? nlohmann::json{{"main", *published}} : nlohmann::json();
}

// A manifest with the freshness keys in `fields` ("" for none), signed, and
// its pointer, served at a folder of its own; the settings of a check of it.
Settings serveStamped(const std::string& name, const std::string& fields) {
  const auto& server = test::testServer();
  // A new folder for each call, so that several checks in one test do not see each other's
  // pointer.
  const std::string folder = uniqueFolder(name);
  // Puts the fields in front of the manifest's own: "{", the fields, a comma, and kManifest
  // without its first brace. The result is {"channel":"main","published":5,"version":"1.4.0",...
  // and so on. `fields` therefore comes without braces and without a comma at its end.
  const std::string manifest = fields.empty() ? kManifest : "{" + fields + "," + kManifest.substr(1);
  const std::string m = test::publish(folder + "/m.json", manifest);
  // Signs the stamped text and not kManifest, so the freshness rules decide the outcome and not
  // the signature.
  const std::string s = test::publish(folder + "/m.sig", test::sign(manifest));
  test::publish(folder + "/o/r/main/channels/main.json", replaceAll(replaceAll(kPointer, "{release}", m), "{sig}", s));
  return {.channel = "main",
          .releaseRepo = folder + "/o/r",
          .rawHost = server.httpsHost,
          .releaseSigningKey = kDevelopmentKeyText};
}

// `more` has to bring its own leading comma: stamp(5, ",\"expires\":6") gives
// "channel":"main","published":5,"expires":6, without braces, ready for serveStamped.
std::string stamp(std::int64_t published, const std::string& more = "") {
  return R"("channel":"main","published":)" + std::to_string(published) + more;
}

// One user's checks in a row, each against the record the earlier ones left.
TEST(FetchRelease, HoldsManifestsToTheRecordOfAcceptedOnes) {
  // Ten days before kNow, so 1765867500 - 864000 = 1765003500, the number that the expected texts
  // below spell out. A change to kNow has to be carried into them.
  constexpr std::int64_t t = kNow - 10 * kDay;
  const std::string expired = "the manifest has expired (expires 2025-12-16 06:44:59 UTC, now 2025-12-16 06:45:00 UTC)";
  // The steps build on each other through the record, so their order matters: each expectation
  // includes what the earlier ones left.
  struct Step {
    const char* name;
    std::string fields;
    ErrKind errKind;     // Hash, the sentinel, when the check was ready
    std::string detail;  // the reason, or the sentinel when ready
    // The time of "main" in the record after the step, or none when no record may exist yet. A
    // refused step repeats the value of the one before it.
    std::optional<std::int64_t> recorded;
  } steps[] = {
      {"old format on a fresh machine", "", ErrKind::Hash, "detail-before", {}},
      {"the first with a time", stamp(t), ErrKind::Hash, "detail-before", t},
      {"the same again", stamp(t), ErrKind::Hash, "detail-before", t},
      {"old format after it", "", ErrKind::Sig,
       "the manifest has no \"published\" time, but one published 1765003500 was already accepted", t},
      {"a rollback", stamp(t - 1), ErrKind::Sig,
       "the manifest is older than one already accepted (published 1765003499 < 1765003500)", t},
      {"signed for beta", R"("channel":"beta","published":)" + std::to_string(t + 5), ErrKind::Sig,
       "the manifest was published for channel \"beta\", not \"main\"", t},
      {"expired", stamp(t + 6, ",\"expires\":" + std::to_string(kNow - 1)), ErrKind::Sig, expired, t},
      {"expires tomorrow", stamp(t + 7, ",\"expires\":" + std::to_string(kNow + kDay)), ErrKind::Hash, "detail-before",
       t + 7},
      // A manifest from a publisher's wrong clock is refused, and locks nothing.
      {"stamped 2099", stamp(k2099), ErrKind::Sig,
       "the manifest is published more than 24 hours ahead of this computer's clock (published 2099-01-01 00:00:00 "
       "UTC, now 2025-12-16 06:45:00 UTC): check this computer's date",
       t + 7},
      {"a correct one after it", stamp(t + 8), ErrKind::Hash, "detail-before", t + 8},
  };
  const test::TempDir dir;
  // Its folder does not exist at first; the first step that records a time has to create it.
  const std::string record = dir.str("tarvikEdit/accepted.json");
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Settings settings = serveStamped("fresh" + std::to_string(index++), step.fields);
    // A new session for every step, as for a new start of the program. Only the file carries
    // anything over.
    Session session;
    test::preset(session);
    fetchRelease(settings, session, {.acceptedRecord = record, .now = kNow});
    const bool ready = step.errKind == ErrKind::Hash;
    EXPECT_EQ(session.status.phase, ready ? Phase::Ready : Phase::Error);
    EXPECT_EQ(session.status.errKind, step.errKind);
    EXPECT_EQ(session.status.errDetail, step.detail);
    // A refused manifest must not show its version either, although its signature is good.
    EXPECT_EQ(session.latest, ready ? "1.4.0" : "latest-before");
    // Accepted times go up from t to t + 7 to t + 8. The refused ones in between, 2099 among them,
    // leave no trace, or the last step would be refused as older.
    EXPECT_EQ(recordAt(record), mainAt(step.recorded));
  }
}

// A record whose bytes were read but are no record is damage on this
// machine: it is set aside, named with the time, and the check goes on as
// with none, recording the manifest it accepts.
TEST(FetchRelease, ADamagedRecordIsSetAsideAndCountsAsNone) {
  // The common start of the expected texts; the part in parentheses says what was wrong with the
  // bytes.
  const std::string notOne = "{path}: not a record of accepted releases";
  // The size in the last case is that of its content: 11 characters of JSON and 2 << 20 = 2097152
  // spaces make 2097163 bytes, over the limit of 1 MiB.
  const struct {
    const char* name;
    std::string content;
    std::string why;  // "{path}" is the record's path
  } cases[] = {
      {"empty", "", notOne + " (malformed JSON)"},
      {"cut short", "{\"main\": 17658", notOne + " (malformed JSON)"},
      {"not an object", "[1765867500]", notOne + " (not a JSON object)"},
      {"a NUL byte", std::string("{\"main\": 1}\0{}", 14), notOne + " (a NUL byte)"},
      {"too large", "{\"main\": 1}" + std::string(2 << 20, ' '),
       "{path}: 2097163 bytes, more than a record of accepted releases holds"},
  };
  const test::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedLog log;
    // Uses `index` before it is increased further down, so folder and served release share a
    // number.
    const std::filesystem::path folder = dir.path() / std::to_string(index);
    const std::string record = utf8Path(folder / "accepted.json");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFile(record, c.content, 0644));
    Session session;
    test::preset(session);
    fetchRelease(serveStamped("damaged" + std::to_string(index++), stamp(kNow - kDay)), session,
                 {.acceptedRecord = record, .now = kNow});
    EXPECT_EQ(session.status.phase, Phase::Ready) << session.status.errDetail;
    EXPECT_EQ(session.latest, "1.4.0");
    // A new record with only the accepted time has taken the place of the damaged one.
    EXPECT_EQ(recordAt(record), mainAt(kNow - kDay));
    std::vector<std::string> aside;
    // Finds the file that was set aside by listing the folder, since the end of its name depends
    // on the time of the run.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = utf8Path(entry.path().filename());
      if (name != "accepted.json") aside.push_back(name);
    }
    // ASSERT, as the lines below take the first entry.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("accepted.json.bad-")) << aside[0];
    // Compared inside EXPECT_TRUE, so that a difference does not print the 2 MiB of the largest
    // case.
    EXPECT_TRUE(readFile(utf8Path(folder / aside[0])).valueOr("") == c.content) << "kept as it was";
    const std::string why = replaceAll(c.why, "{path}", record);
    // Stops at ".bad-" because the rest of the name is not known in advance.
    EXPECT_NE(log.text().find("release check: the record of accepted releases is damaged and set aside as " + record +
                              ".bad-"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
  }
}

// A record that cannot be read, or whose own channel's entry is not a time,
// stops the check and stays as it was: read as none, it would let an older
// signed release in and then be overwritten with its time. The detail says
// how to start afresh.
TEST(FetchRelease, ARecordThatIsThereButUnusableStopsTheCheck) {
  // The opposite of a damaged record: here the check stops with Sig and touches nothing. What
  // decides is whether the bytes could be read. The text {"main": 17658, cut short, is set aside
  // in the test before, but behind an I/O error it has to stay where it is.
  const std::string unusable = "the record of accepted releases cannot be used: ";
  const std::string reset = "; deleting {path} resets the record of accepted releases";
  // 1e12 is a whole number in value but not written as an integer, so it is refused like a text,
  // and a null entry for the own channel is not the same as having none.
  const std::string notATime = unusable + "{path}: the entry of channel \"main\" is not a time in whole Unix seconds";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // of the record; none makes a folder in its place
    std::string detail;                  // "{path}" is the record's path, "{read}" the error of reading it
    bool ioError = false;                // reading it fails as a disk error would
  } cases[] = {
      {"a folder in its place", std::nullopt, unusable + "{read}" + reset},
      {"an I/O error", "{\"main\": 17658", unusable + "{read}" + reset, true},
      // The own channel's entry is the one the check needs: anything but a time stops it.
      {"text for a time", R"({"main": "later"})", notATime + reset},
      {"a fraction", R"({"main": 1e12})", notATime + reset},
      {"past 64 bits", R"({"main": 9223372036854775808})", notATime + reset},
      {"null", R"({"beta": 1, "main": null})", notATime + reset},
  };
  const test::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.str(std::to_string(index) + "/accepted.json");
    if (!c.content) {
      // A folder with the record's name: it exists, so it is not "missing", but it cannot be read
      // as a file.
      ASSERT_TRUE(std::filesystem::create_directories(fsPath(record)));
    } else {
      std::filesystem::create_directories(fsPath(record).parent_path());
      ASSERT_TRUE(writeFile(record, *c.content, 0644));
    }
    Session session;
    test::preset(session);
    std::string readError;
    {
      // Static, so that the lambda below can use it without a capture.
      static std::string failing;  // the path whose reads fail
      failing = c.ioError ? record : "";
      // Makes reads of just this one path fail. In the other cases `failing` is empty and does not
      // match the record, so the real outcome of reading counts.
      fileFaultHook = [](FileCall call, const std::string& path) { return call == FileCall::Read && path == failing; };
      // Takes the error under the same fault that the check will meet, so the expected detail
      // holds the exact text without spelling out a system message.
      readError = readRecord(record, std::size_t{1} << 20).error();
      fetchRelease(serveStamped("unusable" + std::to_string(index++), stamp(kNow - kDay)), session,
                   {.acceptedRecord = record, .now = kNow});
      // The hook is shared by the process and points at this test's path, so it has to go before
      // the next case and the next test.
      fileFaultHook = nullptr;
    }
    EXPECT_EQ(session.status.phase, Phase::Error);
    EXPECT_EQ(session.status.errKind, ErrKind::Sig);
    // {read} goes in first and then {path}, which appears in both the reason and the advice at the
    // end.
    EXPECT_EQ(session.status.errDetail, replaceAll(replaceAll(c.detail, "{read}", readError), "{path}", record));
    EXPECT_EQ(session.latest, "latest-before");
    if (!c.content) {
      EXPECT_TRUE(std::filesystem::is_directory(fsPath(record)));
    } else {
      // Neither overwritten nor set aside: the user's file is the only copy of what was accepted
      // before.
      EXPECT_EQ(readFile(record).valueOr("unreadable"), *c.content) << "left as it was";
    }
  }
}

#ifndef _WIN32
// A record that is no regular file is never read, nor followed where it is a
// link, not even to a record that would let the release in: the check stops
// as it does for a record that cannot be read, and the record stays as it was.
TEST(FetchRelease, ARecordThatIsNoRegularFileStopsTheCheckUnread) {
  const test::TempDir dir;
  // An empty record, valid in itself. Following the link would find nothing accepted and let the
  // release in, so an error can only mean that the link was not followed.
  ASSERT_TRUE(writeFile(dir.str("elsewhere.json"), "{}", 0644));
  struct Case {
    const char* name;
    const char* what;  // as the error names it
    // Creates the special file. It returns void, as a fatal assertion of GoogleTest inside it
    // requires.
    std::function<void(const std::string& record)> make;
  } cases[] = {
      {"a FIFO", "a FIFO", [](const std::string& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a link to a record", "a link",
       [&](const std::string& record) { std::filesystem::create_symlink(dir.path() / "elsewhere.json", record); }},
      {"a link to /dev/zero", "a link",
       [](const std::string& record) { std::filesystem::create_symlink("/dev/zero", record); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.str(std::to_string(index) + ".json");
    c.make(record);
    // symlink_status looks at the link itself and not at its target; the same question after the
    // check shows whether the record was replaced.
    const auto kind = std::filesystem::symlink_status(record).type();
    // Served before the task starts, so its own requests are not part of the time limit below.
    const Settings settings = serveStamped("unread" + std::to_string(index++), stamp(kNow - kDay));
    Session session;
    test::preset(session);
    // Opening a FIFO for reading waits until someone opens it for writing. The check therefore
    // runs in a thread of its own, where a wait of that kind can be noticed and ended.
    auto checking = std::async(std::launch::async,
                               [&] { fetchRelease(settings, session, {.acceptedRecord = record, .now = kNow}); });
    if (checking.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A writer that opens and goes lets an open that waits for one go on.
      if (const int writer = ::open(record.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
      // Waits before leaving, because the task uses the session and the settings of this scope.
      // The future's destructor would wait too, so the FIFO has to be released first or the test
      // would hang.
      checking.wait();
      FAIL() << "the check waited on the record";
    }
    EXPECT_EQ(session.status.phase, Phase::Error);
    EXPECT_EQ(session.status.errKind, ErrKind::Sig);
    // The kind of file is named as found: "a link" for both links, whatever they lead to.
    EXPECT_EQ(session.status.errDetail, "the record of accepted releases cannot be used: read " + record +
                                            ": not a regular file (" + c.what + "); deleting " + record +
                                            " resets the record of accepted releases");
    EXPECT_EQ(session.latest, "latest-before");
    EXPECT_EQ(std::filesystem::symlink_status(record).type(), kind);
  }
  // The link's target was not written through either.
  EXPECT_EQ(readFile(dir.str("elsewhere.json")).valueOr(""), "{}");
}
#endif

// A missing record is an empty one; one that cannot be written stops nothing:
// the manifest is fresh against the record as it stands.
TEST(FetchRelease, ARecordThatCannotBeWrittenStopsNothing) {
  // A day before kNow, so the manifest is fresh and only the record can cause trouble.
  constexpr std::int64_t t = kNow - kDay;
  struct Case {
    const char* name;
    std::string record;  // relative to the test's folder
    // None where no record can come into being; the check has to be ready all the same.
    std::optional<std::int64_t> recorded;
  } cases[] = {
      {"missing, with its folder", "a/b/accepted.json", t},
      {"below a file", "e/file/accepted.json", {}},
  };
  const test::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() / "e"));
  // A regular file where the record's path needs a folder, so creating the record fails on every
  // platform.
  ASSERT_TRUE(writeFile(dir.str("e/file"), "not a folder", 0644));
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.str(c.record);
    Session session;
    test::preset(session);
    fetchRelease(serveStamped("record" + std::to_string(index++), stamp(t)), session,
                 {.acceptedRecord = record, .now = kNow});
    EXPECT_EQ(session.status.phase, Phase::Ready);
    EXPECT_EQ(session.latest, "1.4.0");
    // For the path below a file, reading fails as well, which recordAt turns into the null that
    // mainAt gives for no time.
    EXPECT_EQ(recordAt(record), mainAt(c.recorded));
  }
  EXPECT_EQ(readFile(dir.str("e/file")).valueOr(""), "not a folder");
}

// Entries of other channels stay as they are, whatever they hold, and the
// own channel's time only ever rises.
TEST(FetchRelease, KeepsOtherChannelsAndNeverLowersTheRecord) {
  constexpr std::int64_t t = kNow - kDay;
  // The entry of the own channel as JSON text, without braces, to be combined with entries of
  // other channels.
  const std::string main = "\"main\": " + std::to_string(t);
  // The refusal for a manifest one second older than the recorded one.
  const std::string older = "the manifest is older than one already accepted (published " + std::to_string(t - 1) +
                            " < " + std::to_string(t) + ")";
  struct Case {
    const char* name;
    // Written to disk as it stands. The entries of other channels are of kinds this program does
    // not write, so keeping them shows that a rewrite carries everything along.
    std::string before;  // the record
    std::string fields;
    std::string detail;  // the refusal ("{path}" is the record's), or the sentinel when ready
    std::string after;   // the record afterwards, as JSON
  } cases[] = {
      {"a rollback beside another channel's text", "{\"beta\": \"x\", " + main + "}", stamp(t - 1), older,
       "{\"beta\": \"x\", " + main + "}"},
      {"a newer one beside entries this program never writes",
       R"({"beta": {"since": [1, 2.5]}, "test": null, "nightly": 1.5e300, "dev": -1, )" + main + "}", stamp(t + 1),
       "detail-before",
       R"({"beta": {"since": [1, 2.5]}, "test": null, "nightly": 1.5e300, "dev": -1, "main": )" +
           std::to_string(t + 1) + "}"},
      {"the same one again", "{" + main + ", \"beta\": 99999999999}", stamp(t), "detail-before",
       "{" + main + ", \"beta\": 99999999999}"},
      // A time from a publisher's wrong clock, accepted by an earlier version:
      // kept, and the refusal says how to get out.
      {"a correct one after 2099 was accepted", R"({"main": 4070908800})", stamp(t),
       "the manifest is older than one already accepted (published " + std::to_string(t) +
           " < 4070908800); the one accepted lies more than 24 hours ahead of this computer's clock (published "
           "2099-01-01 00:00:00 UTC, now 2025-12-16 06:45:00 UTC): check this computer's date; if it is right, "
           "deleting {path} resets the record of accepted releases",
       R"({"main": 4070908800})"},
  };
  const test::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.str(std::to_string(index) + ".json");
    ASSERT_TRUE(writeFile(record, c.before, 0644));
    Session session;
    test::preset(session);
    fetchRelease(serveStamped("keeps" + std::to_string(index++), c.fields), session,
                 {.acceptedRecord = record, .now = kNow});
    EXPECT_EQ(session.status.errDetail, replaceAll(c.detail, "{path}", record));
    // The sentinel in `detail` doubles as the mark of a ready check, so the phase follows from it.
    EXPECT_EQ(session.status.phase, c.detail == "detail-before" ? Phase::Ready : Phase::Error);
    // Both sides are parsed, so order and spacing do not count, only the entries and their values.
    EXPECT_EQ(recordAt(record), nlohmann::json::parse(c.after));
  }
}

// What the check leaves in the log: each document's URL and status, the
// signature's outcome, the version found, the reason for a refusal.
TEST(FetchRelease, LogsWhatSupportNeeds) {
  // Looks for fragments and not for whole lines, since lines also hold times and durations that
  // change with each run.
  const auto& server = test::testServer();
  // The Base64 text of a key that did not sign; the log has to name it as the one expected.
  const std::string otherKey = test::spkiBase64(test::keyFromSeed(fromHex(kRfc8032[0].seed)));
  // Ends at "?t=", because the time behind it is not fixed by the test.
  const std::string pointer = server.https + "/{repo}/main/channels/main.json?t=";
  const std::string notFound = errStatus(404, pointer).text;
  struct Case {
    const char* name;
    // Applied after the release was served, so the documents stay good and only the program's view
    // of them is wrong.
    std::function<void(Settings&)> change;  // of the settings that serve a fresh manifest
    // The expected byte count comes from the way serveStamped joins the text: "{", the fields, a
    // comma and kManifest without its first character, so both lengths together plus 1.
    std::string fields;
    std::vector<std::string> lines;  // fragments of lines, in order; "{repo}" is the settings' repository
  } cases[] = {
      {"ready",
       nullptr,
       stamp(kNow - kDay),
       {"release check: channel main of {repo} at " + server.httpsHost, "GET " + pointer, " -> 200, ",
        "GET " + server.https + "/",
        "/m.json -> 200, " + std::to_string(kManifest.size() + stamp(kNow - kDay).size() + 1) + " bytes, ",
        "/m.sig -> 200, ",
        "release check: signature ok: version 1.4.0 for channel main, published 2025-12-15 06:45:00 UTC, expires "
        "none; core 1234 bytes ffmpeg 5678 bytes"}},
      {"pointer not found",
       [](Settings& s) { s.releaseRepo += "/nowhere"; },
       stamp(kNow),
       {"GET " + pointer, " -> 404, 0 bytes, ", "failed, kind net: " + notFound.substr(0, notFound.size() - 1)}},
      {"signed by another key",
       [&](Settings& s) { s.releaseSigningKey = otherKey; },
       stamp(kNow),
       {"/m.sig -> 200, ", "release check: signature failed: the manifest (",
        " bytes) is not signed by the "
        "release-signing key " +
            otherKey,
        "failed, kind sig"}},
      {"expired",
       nullptr,
       stamp(kNow - kDay, ",\"expires\":" + std::to_string(kNow - 1)),
       {"release check: signature ok: version 1.4.0",
        "release check: refused, not fresh: the manifest has expired (expires 2025-12-16 06:44:59 UTC, now "
        "2025-12-16 06:45:00 UTC)",
        "failed, kind sig: the manifest has expired"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = serveStamped("log" + std::to_string(index++), c.fields);
    if (c.change) c.change(settings);
    const test::TempDir record;
    test::ScopedLog log;
    Session session;
    fetchRelease(settings, session, {.acceptedRecord = record.str("accepted.json"), .now = kNow});
    const std::string text = log.text();
    // Each search starts where the last match ended, so the fragments have to appear in the order
    // of the table.
    std::size_t at = 0;
    for (const auto& fragment : c.lines) {
      const std::string expected = replaceAll(fragment, "{repo}", settings.releaseRepo);
      const std::size_t found = text.find(expected, at);
      // ASSERT, because the next position is computed from the one found. The message shows the
      // rest of the log to search in.
      ASSERT_NE(found, std::string::npos) << expected << " after " << at << " in\n" << text;
      at = found + expected.size();
    }
    // Builds the served manifest again and signs it. Signing is deterministic, so this is the very
    // signature the server sent; looking for its first 40 characters also finds one printed in
    // part.
    const std::string signature = test::sign("{" + c.fields + "," + kManifest.substr(1));
    EXPECT_EQ(text.find(signature.substr(0, 40)), std::string::npos) << "the signature itself stays out";
  }
}

// ---------------------------------------------------------------------------
// The release check from several sources

// A channel tree: the manifest `m.json` and its signature, and the pointer
// naming them at the https host, below `folder`; with `copy`, the same paths
// below that folder of www, so that the base https + "/" + copy serves them.
struct Tree {
  // The repository of the tree is this folder with "/o/r" behind it, as treeSettings puts it
  // together.
  std::string folder;
  std::string manifestUrl, sigUrl;  // as the pointer names them
};

// With `name` a copy can hold documents that the origin lacks, and with `signature` a signature
// that does not belong to `manifest`; left empty, the manifest is signed properly.
Tree publishTree(const std::string& folder, const std::string& manifest, const std::string& copy = "",
                 const std::string& name = "m", const std::string& signature = "") {
  const auto& server = test::testServer();
  // A copy repeats the full path below its own folder: https/copy/folder/m.json stands for
  // https/folder/m.json. Only the place of the files changes.
  const std::string below = copy.empty() ? folder : copy + "/" + folder;
  // These URLs name the origin even when the files are put below a copy, as a real mirror would
  // pass on the pointer unchanged.
  Tree tree{folder, server.https + "/" + folder + "/" + name + ".json",
            server.https + "/" + folder + "/" + name + ".sig"};
  test::publish(below + "/" + name + ".json", manifest);
  test::publish(below + "/" + name + ".sig", signature.empty() ? test::sign(manifest) : signature);
  test::publish(below + "/o/r/main/channels/main.json",
                replaceAll(replaceAll(kPointer, "{release}", tree.manifestUrl), "{sig}", tree.sigUrl));
  return tree;
}

// An empty `rawHost` means the test server's own https host. Another one makes the origin an
// endpoint that stalls or refuses, while the tree itself stays reachable through its mirrors.
Settings treeSettings(const Tree& tree, const std::string& rawHost = "") {
  return {.channel = "main",
          .releaseRepo = tree.folder + "/o/r",
          .rawHost = rawHost.empty() ? test::testServer().httpsHost : rawHost,
          .releaseSigningKey = kDevelopmentKeyText};
}

// A manifest with a publication time and a version of its own: stamped(5, "1.3.0") starts with
// {"channel":"main","published":5,"version":"1.3.0". The version is replaced in kManifest's part,
// so that text must hold "1.4.0" only there.
std::string stamped(std::int64_t published, const std::string& version = "1.4.0") {
  return "{" + stamp(published) + "," + replaceAll(kManifest.substr(1), "1.4.0", version);
}

// A copy that is behind the channel, or whose bytes are not the signed ones,
// is passed over for the next source; "sig" only when no source offers a
// signed, fresh release, and the record of accepted releases never goes back.
TEST(FetchRelease, AStaleOrWrongCopyIsPassedOver) {
  const auto& server = test::testServer();
  // The time of the current release; the copies and the origin are placed before it by 10 and 20
  // seconds.
  constexpr std::int64_t t = kNow - kDay;
  const std::string stale = "more than one";
  const struct {
    const char* name;
    // Publishes what the copy holds; it is called after the origin's tree was put in place.
    std::function<void(const std::string& folder, const std::string& copy)> serveCopy;
    // When set, the origin offers t - 20, so no source is left with a release that the record
    // allows.
    bool originBehindToo;
    ErrKind errKind;  // Hash, the sentinel, when ready
    std::string how;  // the log's words for the copy
  } cases[] = {
      {"an older release",
       [&](const std::string& folder, const std::string& copy) {
         // Under the name "old" these documents exist below the copy alone, so the older manifest
         // and its signature come from there and fit each other.
         publishTree(folder, stamped(t - 10, "1.3.0"), copy, "old");
       },
       false, ErrKind::Hash, "an older release"},
      {"a manifest changed after signing",
       [&](const std::string& folder, const std::string& copy) {
         // Signs the good text but serves it with the core's size changed from 1234 to 1235. Both
         // texts decode well, so the signature alone gives the change away.
         const std::string good = stamped(t);
         publishTree(folder, replaceAll(good, "1234", "1235"), copy, "m", test::sign(good));
       },
       false, ErrKind::Hash, "not signed"},
      {"every source behind",
       [&](const std::string& folder, const std::string& copy) {
         publishTree(folder, stamped(t - 10, "1.3.0"), copy, "old");
       },
       true, ErrKind::Sig, "an older release"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = uniqueFolder("copies" + std::to_string(index++));
    const std::string copy = folder + "-copy";
    const Tree tree = publishTree(folder, c.originBehindToo ? stamped(t - 20, "1.2.0") : stamped(t));
    c.serveCopy(folder, copy);
    const test::TempDir dir;
    const std::string record = dir.str("accepted.json");
    // A record at t - 1 separates the releases: the one at t is newer and passes, those at t - 10
    // and t - 20 are older and are refused.
    ASSERT_TRUE(writeFile(record, R"({"main":)" + std::to_string(t - 1) + "}", 0644));
    test::ScopedLog log;
    Session session;
    test::preset(session);
    const std::string copyBase = server.https + "/" + copy;
    // The copy is asked first. The empty base stands for the origin itself, so the check can fall
    // back on it.
    session.sources.bases = {copyBase, ""};
    fetchRelease(treeSettings(tree), session, {.acceptedRecord = record, .now = kNow});
    const std::string text = log.text();
    EXPECT_NE(text.find("release check: source " + sourceHost(copyBase, "") + " passed over: " + c.how),
              std::string::npos)
        << text;
    EXPECT_EQ(session.status.errKind, c.errKind) << session.status.errDetail << "\n" << text;
    if (c.errKind == ErrKind::Hash) {
      EXPECT_EQ(session.status.phase, Phase::Ready);
      EXPECT_EQ(session.latest, "1.4.0");
      // The time of the release that was taken, not that of the copy that was passed over.
      EXPECT_EQ(recordAt(record), mainAt(t));
    } else {
      EXPECT_EQ(session.status.phase, Phase::Error);
      // Names the sources in the order they were asked, each with its host and what was wrong with
      // it.
      EXPECT_EQ(session.status.errDetail, "ни один источник не ответил: " + sourceHost(copyBase, "") +
                                              " — более старый выпуск; " + server.httpsHost + " — более старый выпуск");
      EXPECT_EQ(recordAt(record), mainAt(t - 1)) << "the record keeps guarding";
    }
    // After a good run the copy that was passed over has moved to the end of the order. When both
    // sources were behind, the origin is still last.
    EXPECT_EQ(sourceOrder(session.sources).back(), c.errKind == ErrKind::Sig ? "" : copyBase);
  }
}

// A raw-file endpoint that takes the connection and never answers: the copy
// is asked beside it, delivers, and is asked first on the next run.
TEST(FetchRelease, AMirrorDeliversWhenTheEndpointIsBlockedAndIsAskedFirstNextTime) {
  const auto& server = test::testServer();
  // After 700 ms without an answer the next source is asked beside the first. The other values are
  // far longer than the test takes, so they do not come into play.
  test::ScopedHedgeRule rule({.quiet = 700ms, .floorRate = 2048, .window = 30s, .lastWindow = 60s});
  // Well above the 700 ms, so that the silent endpoint is overtaken by the mirror and does not run
  // into the stall limit.
  test::ScopedStallLimit stall(20s);
  const std::string folder = uniqueFolder("blocked-endpoint");
  const Tree tree = publishTree(folder, stamped(kNow - kDay));
  const std::string silentHost = server.silent.substr(std::string("https://").size());
  const test::TempDir dir;
  const std::string remembered = dir.str(kSourceRecord);
  // Both runs use the same folder, so the second finds the source and the accepted time that the
  // first left. Its manifest has the same time, which counts as the same release again and is
  // accepted.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    test::ScopedLog log;
    Session session;
    session.sources.record = remembered;
    // On the first run nothing is remembered and the origin comes before the mirror; on the second
    // the remembered mirror goes first.
    session.sources.bases = runSources({}, readRememberedSource(remembered), {server.mirror});
    const auto start = std::chrono::steady_clock::now();
    fetchRelease(treeSettings(tree, silentHost), session, {.acceptedRecord = dir.str("accepted.json"), .now = kNow});
    const auto took = std::chrono::steady_clock::now() - start;
    // ASSERT with the log, as the remembered source and the timing mean nothing without a ready
    // check.
    ASSERT_EQ(session.status.phase, Phase::Ready) << session.status.errDetail << "\n" << log.text();
    EXPECT_EQ(readRememberedSource(remembered), server.mirror);
    // The log has this line when a source was waited for in vain, which may happen on the first
    // run only.
    const bool waited = log.text().find("does not answer") != std::string::npos;
    EXPECT_EQ(waited, run == 1) << log.text();
    // Less than the quiet time, so the silent endpoint cannot have been waited for.
    if (run == 2) EXPECT_LT(took, 700ms) << "the mirror is asked first, alone";
  }
}

// Every source blocked: "net", and the details name each host with how it failed.
TEST(FetchRelease, EverySourceBlockedNamesEachHost) {
  const auto& server = test::testServer();
  // The quiet time is shorter than the stall limit, so the second source joins in even if the
  // first does not fail at once.
  test::ScopedHedgeRule rule({.quiet = 500ms, .floorRate = 2048, .window = 30s, .lastWindow = 60s});
  test::ScopedStallLimit stall(1500ms);
  // The tree is complete and signed, so the failure comes from the sources and not from what they
  // would serve.
  const Tree tree = publishTree(uniqueFolder("all-blocked"), stamped(kNow - kDay));
  const test::TempDir dir;
  test::ScopedLog log;
  Session session;
  // The origin first, whose host refuses connections here, then a mirror that breaks them off.
  session.sources.bases = {"", server.reset};
  fetchRelease(treeSettings(tree, server.refused.substr(std::string("https://").size())), session,
               {.acceptedRecord = dir.str("accepted.json"), .now = kNow});
  EXPECT_EQ(session.status.phase, Phase::Error);
  EXPECT_EQ(session.status.errKind, ErrKind::Net);
  const std::string& detail = session.status.errDetail;
  EXPECT_TRUE(detail.starts_with("ни один источник не ответил: ")) << detail;
  EXPECT_NE(detail.find(server.refused.substr(8) + " — соединение отклонено"), std::string::npos) << detail;
  // Only the host is checked for this one; how the failure is worded is left open.
  EXPECT_NE(detail.find(server.reset.substr(8) + " — "), std::string::npos) << detail;
  EXPECT_NE(log.text().find("release check: every source failed: "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tarvik
