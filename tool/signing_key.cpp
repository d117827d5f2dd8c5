#include "signing_key.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <span>

#include "signature.h"

namespace tarvik {

namespace {

using Span = std::span<const unsigned char>;

// The content bytes of the OBJECT IDENTIFIER 1.3.101.112, id-Ed25519.
constexpr unsigned char kEd25519Oid[] = {0x2b, 0x65, 0x70};
// The PKCS#8 version 1 encoding of an Ed25519 key is this prefix and the
// 32-byte seed (RFC 8410, section 7).
constexpr unsigned char kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kAttributes = 0xa0;  // [0] IMPLICIT, constructed
constexpr unsigned char kPublicKey = 0x81;   // [1] IMPLICIT BIT STRING, primitive

// Keys of other algorithms that people are likely to hand us by mistake.
struct KnownAlgorithm {
  const char* oid;
  const char* name;
};
constexpr KnownAlgorithm kKnownAlgorithms[] = {
    {"1.3.101.110", "X25519"},       {"1.3.101.111", "X448"},     {"1.3.101.113", "Ed448"},
    {"1.2.840.113549.1.1.1", "RSA"}, {"1.2.840.10045.2.1", "EC"}, {"1.2.840.10040.4.1", "DSA"},
};

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Secrets pass through temporary buffers; they are wiped before the memory goes back.
template <class Buffer>
class Wipe {
 public:
  explicit Wipe(Buffer& buffer) : buffer_(buffer) {}
  ~Wipe() { sodium_memzero(buffer_.data(), buffer_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  Buffer& buffer_;
};

// Reads definite-length DER elements one after another: all that PKCS#8 needs.
class DerReader {
 public:
  explicit DerReader(Span data) : rest_(data) {}
  bool atEnd() const { return rest_.empty(); }
  std::optional<unsigned char> peekTag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }
  // The next element's content when its tag is `tag`; no value on another
  // tag, a high tag number, an indefinite or overlong length, or truncation.
  std::optional<Span> next(unsigned char tag) {
    if (rest_.size() < 2 || rest_[0] != tag || (tag & 0x1f) == 0x1f) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7f;
      if (bytes == 0 || bytes > 4 || rest_.size() < 2 + bytes) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | rest_[2 + i];
      header += bytes;
    }
    if (rest_.size() - header < length) return std::nullopt;
    Span content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return content;
  }

 private:
  Span rest_;
};

// Dotted text of an OBJECT IDENTIFIER's content bytes; "?" when malformed.
std::string oidText(Span content) {
  std::string text;
  unsigned long long value = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (value > (~0ULL >> 7)) return "?";
    value = (value << 7) | (content[i] & 0x7f);
    if (content[i] & 0x80) {
      if (i + 1 == content.size()) return "?";
      continue;
    }
    if (first) {
      const unsigned long long arc = value < 80 ? value / 40 : 2;
      text = std::to_string(arc);
      text += '.';
      text += std::to_string(value - arc * 40);
      first = false;
    } else {
      text += '.';
      text += std::to_string(value);
    }
    value = 0;
  }
  return text.empty() ? "?" : text;
}

Error notPkcs8() { return Error{"not a PKCS#8 private key (damaged DER structure)"}; }

// The seed inside a PKCS#8 (RFC 5958 OneAsymmetricKey) Ed25519 key, and the
// public key when the encoding carries one.
Result<SigningKey> parsePkcs8(Span der) {
  DerReader outer(der);
  auto top = outer.next(kSequence);
  if (!top || !outer.atEnd()) return notPkcs8();
  DerReader in(*top);

  auto version = in.next(kInteger);
  if (!version) return notPkcs8();
  if (version->size() != 1 || (*version)[0] > 1) return Error{"unsupported PKCS#8 version"};

  auto algorithm = in.next(kSequence);
  if (!algorithm) return notPkcs8();
  DerReader alg(*algorithm);
  auto oid = alg.next(kObjectId);
  if (!oid) return notPkcs8();
  if (!std::equal(oid->begin(), oid->end(), std::begin(kEd25519Oid), std::end(kEd25519Oid))) {
    const std::string dotted = oidText(*oid);
    std::string name = "algorithm " + dotted;
    for (const auto& known : kKnownAlgorithms) {
      if (dotted == known.oid) name = std::string(known.name) + " (" + dotted + ")";
    }
    return Error{"a key of another algorithm, " + name + ", not Ed25519"};
  }
  // RFC 8410: the parameters of id-Ed25519 are absent.
  if (!alg.atEnd()) return notPkcs8();

  auto privateKey = in.next(kOctetString);
  if (!privateKey) return notPkcs8();
  DerReader curveKey(*privateKey);
  auto seed = curveKey.next(kOctetString);
  if (!seed || !curveKey.atEnd()) return notPkcs8();
  if (seed->size() != 32) return Error{"not an Ed25519 private key: the key is not 32 bytes"};

  if (in.peekTag() == kAttributes && !in.next(kAttributes)) return notPkcs8();
  std::optional<Span> publicKey;
  if (in.peekTag() == kPublicKey) {
    publicKey = in.next(kPublicKey);
    // A BIT STRING without unused bits around the 32-byte key.
    if (!publicKey || publicKey->size() != 33 || (*publicKey)[0] != 0) return notPkcs8();
  }
  if (!in.atEnd()) return notPkcs8();

  std::array<unsigned char, 32> raw{};
  Wipe wipeRaw(raw);
  std::copy(seed->begin(), seed->end(), raw.begin());
  SigningKey key = keyFromSeed(raw);
  if (publicKey && !std::equal(key.publicKey.begin(), key.publicKey.end(), publicKey->begin() + 1)) {
    return Error{"the public key in the file does not belong to its private key"};
  }
  return key;
}

}  // namespace

Result<SigningKey> generateKey() {
  if (!sodiumReady()) return Error{"generate a key: libsodium could not be initialised"};
  SigningKey key;
  crypto_sign_keypair(key.publicKey.data(), key.secretKey.data());
  return key;
}

SigningKey keyFromSeed(const std::array<unsigned char, 32>& seed) {
  sodiumReady();  // not needed for the arithmetic, but picks the fastest implementation
  SigningKey key;
  crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), seed.data());
  return key;
}

Result<SigningKey> parsePrivateKeyPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return Error{"not a PEM file (no -----BEGIN line)"};
  const auto labelFrom = begin + kBegin.size();
  const auto labelTo = pem.find(kDashes, labelFrom);
  if (labelTo == std::string_view::npos || labelTo - labelFrom > 64) {
    return Error{"not a PEM file (a damaged -----BEGIN line)"};
  }
  const std::string label(pem.substr(labelFrom, labelTo - labelFrom));
  if (label == "ENCRYPTED PRIVATE KEY") {
    return Error{"an encrypted private key; only unencrypted PKCS#8 keys can be used"};
  }
  if (label != "PRIVATE KEY") return Error{"a PEM \"" + label + "\" block, not a PKCS#8 \"PRIVATE KEY\""};
  const auto bodyFrom = labelTo + kDashes.size();
  const auto bodyTo = pem.find(kEnd, bodyFrom);
  if (bodyTo == std::string_view::npos) return Error{"the PEM block has no -----END PRIVATE KEY----- line"};
  const std::string_view body = pem.substr(bodyFrom, bodyTo - bodyFrom);

  Bytes der(body.size() / 4 * 3 + 3);
  Wipe wipeDer(der);
  std::size_t length = 0;
  if (body.find('\0') != std::string_view::npos ||
      sodium_base642bin(der.data(), der.size(), body.data(), body.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error{"the PEM block is not valid Base64"};
  }
  return parsePkcs8(Span(der.data(), length));
}

std::string privateKeyPem(const SigningKey& key) {
  std::array<unsigned char, sizeof kPkcs8Prefix + 32> der{};
  Wipe wipeDer(der);
  std::copy(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der.begin());
  std::copy(key.secretKey.begin(), key.secretKey.begin() + 32, der.begin() + sizeof kPkcs8Prefix);
  // 48 bytes are 64 Base64 characters: one line, as openssl wraps at 64.
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  pem += base64Encode(der.data(), der.size());
  pem += "\n-----END PRIVATE KEY-----\n";
  return pem;
}

std::string publicKeyText(const std::array<unsigned char, 32>& publicKey) {
  std::array<unsigned char, kEd25519SpkiPrefix.size() + 32> der{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der.begin());
  std::copy(publicKey.begin(), publicKey.end(), der.begin() + kEd25519SpkiPrefix.size());
  return base64Encode(der.data(), der.size());
}

std::string publicKeyText(const SigningKey& key) { return publicKeyText(key.publicKey); }

Bytes signRaw(std::string_view message, const SigningKey& key) {
  sodiumReady();
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secretKey.data());
  return signature;
}

std::string signDocument(std::string_view message, const SigningKey& key) {
  const Bytes signature = signRaw(message, key);
  return base64Encode(signature.data(), signature.size());
}

std::string base64Encode(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace tarvik
