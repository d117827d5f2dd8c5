// tarvik-fuzz-seeds OUT: writes the seed inputs of the fuzz targets into
// OUT/<target>/, made from the tests' own material: zip archives built as the
// unpacking tests build them, manifests published and signed with the
// development key, the Wycheproof Ed25519 vectors, components.json records as
// the install worker writes them, and gzip streams of every header form. The
// JSON test suite is handed to the JSON targets by scripts/fuzz directly.

#include <zlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "components.h"
#include "files.h"
#include "manifest.h"
#include "publish.h"
#include "signing_key.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using tarvik::Bytes;
using namespace tarvik::test;

// The signing key and the Wycheproof vectors are read below this folder when the program runs, so
// the source tree must still be there then.
const fs::path kSource = TARVIK_SOURCE_DIR;

// Numbers its files from seed-1 in the order of the add() calls. A second run into the same OUT
// overwrites equal numbers but leaves higher ones from a longer earlier run.
class Seeds {
 public:
  Seeds(const fs::path& out, const std::string& target) : dir_(out / target) { fs::create_directories(dir_); }
  void add(const std::string& bytes) {
    // Binary mode keeps every byte as given; text mode on Windows would write each "\n" as "\r\n"
    // and spoil archives and signed text.
    std::ofstream file(dir_ / ("seed-" + std::to_string(++count_)), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The write is buffered, so an error such as a full disk may show only at the flush; the
    // stream's destructor would swallow it.
    if (!file.flush()) throw std::runtime_error("cannot write a seed into " + dir_.string());
  }
  void add(const Bytes& bytes) { add(std::string(bytes.begin(), bytes.end())); }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Turns the error result into an exception, so that main's one handler reports it and ends with 1.
std::string readText(const fs::path& path) {
  auto text = tarvik::readFile(path.string());
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "4a6f" gives "Jo". Written as i + 1 < size because size - 1 would
  // wrap around for an empty string, which here simply gives an empty result.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string base64(const std::string& bytes) {
  return tarvik::base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// One FuzzedDataProvider string: "\" doubled, ended by "\" and another character.
std::string providerString(const std::string& s) {
  // The three characters a\b become the six a\\b\; and the provider reads them back as a\b.
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\\') out += '\\';
  }
  // The ";" could be any character but a backslash. Without this ending the provider would read on
  // into the key or the manifest.
  return out + "\\;";
}

// The signature target's layout: signature, [key,] manifest, the key choice last.
std::string signatureInput(int choice, const std::string& signature, const std::string& key,
                           const std::string& manifest) {
  std::string input = providerString(signature);
  // The target reads a key string for choice 2 alone. Written for 0 or 1, the key would be taken
  // as the start of the manifest, and a valid signature would no longer match.
  if (choice == 2) input += providerString(key);
  // The manifest goes in unescaped, since the target takes all remaining bytes as they are. The
  // choice is one raw byte, not a digit; the provider takes integers from the end of the input.
  return input + manifest + static_cast<char>(choice);
}

// The order matters: publishSeedRelease takes the first archive as the core component, so that one
// must stay a well-formed zip.
std::vector<Bytes> archives() {
  const Bytes plain = buildZip({{.name = "a.txt", .content = "A"}, {.name = "b.txt", .content = "B"}});
  // The second archive loses its last 10 bytes, which breaks the end record a zip reader starts
  // from. From the fifth on, the names and attributes are the point: backslashes, drive and share
  // prefixes, "..", folders marked by attributes, a symbolic link, a repeated name, and a file
  // that is also another entry's folder. The last ones have non-Latin names, wrong checksums or
  // unusual method numbers.
  return {
      plain,
      Bytes(plain.begin(), plain.end() - 10),
      buildZip({}),
      buildZip({{.name = "a.txt", .content = "alpha"},
                {.name = "bin/tool.exe", .content = std::string(3000, 'x') + "tail", .method = kDeflated},
                {.name = "docs/deep/readme.md", .content = "read me", .method = kDeflated},
                {.name = "empty.txt", .content = ""}}),
      buildZip({{.name = R"(bin\ffmpeg.exe)", .content = "ff"}, {.name = "bin/readme.txt", .content = "r"}}),
      buildZip({{.name = "/top.txt", .content = "1"},
                {.name = "C:/x.txt", .content = "2"},
                {.name = "C:y.txt", .content = "3"},
                {.name = "//server/share/u.txt", .content = "4"},
                {.name = R"(\\srv\sh\w.txt)", .content = "5"},
                {.name = "//?/C:/d.txt", .content = "6"},
                {.name = "//./e.txt", .content = "7"},
                {.name = "///sub//./f.txt", .content = "8"}}),
      buildZip({{.name = "../x.txt", .content = "x"},
                {.name = R"(..\y.txt)", .content = "y"},
                {.name = "a/../b", .content = "b"},
                {.name = "a..b", .content = "ab"},
                {.name = "..", .content = "dd"},
                {.name = "", .content = "empty"},
                {.name = ".", .content = "dot"},
                {.name = "C:", .content = "drive"},
                {.name = "//server/share", .content = "share"},
                {.name = "ok.txt", .content = "ok"}}),
      buildZip({{.name = "trailing/", .content = ""},
                {.name = "dosdir", .madeBy = kMadeByDos, .externalAttributes = kDosDir},
                {.name = "unixdir", .madeBy = kMadeByUnix, .externalAttributes = unixMode(kUnixDir)},
                {.name = "ntfsfile", .content = "n", .madeBy = kMadeByNtfs, .externalAttributes = unixMode(kUnixDir)},
                {.name = "bin/link",
                 .content = "../lib/target.so",
                 .madeBy = kMadeByUnix,
                 .externalAttributes = unixMode(kUnixSymlink)}}),
      buildZip({{.name = "d.txt", .content = "first, and longer"},
                {.name = "sub/d.txt", .content = "other"},
                {.name = "d.txt", .content = "second", .method = kDeflated}}),
      buildZip({{.name = "d", .content = "file"}, {.name = "d/e", .content = "below a file"}}),
      buildZip({{.name = "папка/файл.txt", .content = "мир"}}),
      buildZip({{.name = "a.txt", .content = "A"},
                {.name = "b.txt", .content = "bravo", .method = kDeflated, .badCrc = true},
                {.name = "c.txt", .content = "C"}}),
      buildZip({{.name = "s/b.txt", .content = "bravo", .badCrc = true}}),
      buildZip({{.name = "z.bin", .content = "made-up data", .method = 97}}),
      buildZip({{.name = "x/z.bin", .content = "made-up data", .method = 95}}),
  };
}

void unpackSeeds(const fs::path& out) {
  Seeds seeds(out, "unpack_fuzz");
  // Seed N is the Nth archive of the list, so a seed can be traced back to its entry there.
  for (const auto& archive : archives()) seeds.add(archive);
}

// A release published from real archives, its pointer, and its signature.
struct Published {
  // The signature covers exactly these bytes; reformatting the text after signing would make it
  // invalid.
  std::string manifest;
  std::string pointer;
  std::string signature;
  std::vector<tarvik::Bytes> twins;  // of its archives, as the publisher made them
};

Published publishSeedRelease(const tarvik::SigningKey& key) {
  const auto all = archives();
  std::vector<tarvik::ComponentArchive> parts = {
      {.name = "core", .path = "core.zip", .data = all[0], .url = "https://h/r/1.2.0/core.zip"},
      {.name = "ffmpeg",
       .path = "ffmpeg.zip",
       .data =
           buildZip({{.name = "bin/ffmpeg.exe", .content = "ff"}, {.name = "bin/FFMPEG_LICENSE.txt", .content = "L"}}),
       .url = "https://h/r/1.2.0/ffmpeg.zip"},
  };
  // The times are constants, not the clock, so they do not change the manifest from run to run. It
  // expires 86400 seconds, one day, after it was published.
  auto made =
      tarvik::makeManifest("1.2.0", parts, {.channel = "main", .published = 1765000000, .expires = 1765000000 + 86400});
  if (!made) throw std::runtime_error(made.error());
  Published p;
  p.manifest = made->text;
  p.pointer = tarvik::encodeChannelInfo(
      {.Version = "1.2.0", .Release = "https://h/r/1.2.0/manifest.json", .Sig = "https://h/r/1.2.0/manifest.json.sig"});
  p.signature = tarvik::signDocument(p.manifest, key);
  for (const auto& [name, twin] : made->twins) p.twins.push_back(twin);
  return p;
}

// The twins the publisher makes, xz entries gone wrong, and the zips, whose
// stored and deflated entries a twin may hold too.
void twinSeeds(const fs::path& out, const Published& published) {
  Seeds seeds(out, "twin_unpack_fuzz");
  for (const auto& twin : published.twins) seeds.add(twin);
  // One sound xz entry, one with a wrong checksum, one that declares 2 bytes where "right" has 5,
  // and a stored one beside them.
  seeds.add(buildZip({{.name = "bin/ffmpeg.exe", .content = std::string(3000, 'x'), .method = kXz},
                      {.name = "a.txt", .content = "right", .method = kXz, .badCrc = true},
                      {.name = "b.txt", .content = "right", .method = kXz, .declaredSize = 2},
                      {.name = "c.txt", .content = "stored"}}));
  for (const auto& archive : archives()) seeds.add(archive);
}

void manifestSeeds(const fs::path& out, const Published& published) {
  Seeds seeds(out, "manifest_fuzz");
  seeds.add(published.manifest);
  seeds.add(published.pointer);
  // These vary the letter case of keys, nulls, unknown members and number limits:
  // -9223372036854775808 is the smallest 64-bit integer, 9223372036854775808 is one above the
  // largest. The last document spells "key" with the Kelvin sign, which Unicode lower-cases to
  // "k"; its literal is split because the "e" after \xAA would be read as another hex digit.
  for (const char* doc : {
           R"({"Version":"2","COMPONENTS":{"core":{"Key":"k","URL":"u","Sha256":"h","SIZE":7}}})",
           R"({"components":{"Core":{"url":"u"},"core ":{}}})",
           R"({"version":null,"components":null})",
           R"({"components":{"core":null}})",
           R"({"components":{"core":{"key":null,"url":null,"sha256":null,"size":null}}})",
           R"({"components":{"core":{"url":"u","extra":{"url":"x","size":"s"},"more":[{}]}},"x":{"version":1}})",
           R"({"components":{"c":{"size":-9223372036854775808}}})",
           R"({"components":{"c":{"size":9223372036854775808}}})",
           R"({"components":{"c":{"size":1.5}}})",
           R"({"release":"a","RELEASE":"b","sig":"s","Version":1})",
           R"({"Release":"r","Sig":null,"Version":"1.0","more":[1,{"a":[]}]})",
           "{\"components\":{\"core\":{\"\xE2\x84\xAA"
           "ey\":\"k\"}}}",
       }) {
    seeds.add(std::string(doc));
  }
}

void signatureSeeds(const fs::path& out, const Published& published, const tarvik::SigningKey& key) {
  Seeds seeds(out, "signature_fuzz");
  const std::string devKey = tarvik::publicKeyText(key);
  // Choice 0 selects the development key built into the target, so `key` must be the private half
  // of that one for this seed to verify. The empty key argument is not written.
  seeds.add(signatureInput(0, published.signature, "", published.manifest));
  seeds.add(signatureInput(0, published.signature + "\n", "", published.manifest));
  seeds.add(signatureInput(2, published.signature, devKey, published.manifest));
  // An empty manifest: nothing stands between the end of the signature string and the choice byte.
  seeds.add(signatureInput(0, tarvik::signDocument("", key), "", ""));
  seeds.add(signatureInput(0, tarvik::signDocument(published.pointer, key), "", published.pointer));

  const auto suite = nlohmann::json::parse(readText(kSource / "tests/data/wycheproof/ed25519_test.json"));
  bool first = true;
  for (const auto& group : suite.at("testGroups")) {
    // The suite holds keys and signatures in hex, while the target takes both as Base64 text; only
    // the message stays raw bytes.
    const std::string groupKey = base64(fromHex(group.at("publicKeyDer").get<std::string>()));
    // The expected result of a test is not looked at: vectors that must verify and those that must
    // not both become seeds.
    for (const auto& tc : group.at("tests")) {
      const std::string sig = base64(fromHex(tc.at("sig").get<std::string>()));
      const std::string msg = fromHex(tc.at("msg").get<std::string>());
      // The fixed key of the target is that of the first group.
      seeds.add(signatureInput(first ? 1 : 2, sig, groupKey, msg));
    }
    first = false;
  }
}

void componentsSeeds(const fs::path& out) {
  Seeds seeds(out, "components_fuzz");
  seeds.add(tarvik::encodeComponents({.coreFiles = {}, .coreKey = "k"}));
  // The third name holds U+2028, "<", "&", ">" and a control character, which JSON encoders may
  // write as escapes.
  seeds.add(tarvik::encodeComponents({.coreFiles = {"CSXS/manifest.xml", "index.html", "bin/\xE2\x80\xA8<&>\x01.txt"},
                                      .coreKey = "k1",
                                      .ffmpegKey = "k2",
                                      .whisperKey = "k3"}));
  // The byte FF never occurs in valid UTF-8, so this name tries the encoder on text it cannot keep
  // as it is.
  seeds.add(tarvik::encodeComponents({.coreFiles = {"a", "\xFF"}, .coreKey = "k", .ffmpegKey = "f"}));
  // The same key in two spellings, and a list with entries that are not strings.
  seeds.add(std::string(R"({"CORE":{"Files":["a",1,null,{"x":[]},"b"]},"core":{"FILES":["c"]}})"));
  seeds.add(std::string(R"({"core":{"files":[[[[[[[[[["deep"]]]]]]]]]]}})"));
  seeds.add(std::string(R"({"core":{"files":"not a list"}})"));
}

// A gzip member of `text` with the optional header fields that `flags` names
// (1 text, 2 header CRC, 4 extra, 8 name, 16 comment).
Bytes gzipMember(const std::string& text, int flags, int level) {
  // Zeroed, because zlib falls back to its own allocator when the allocation functions are null.
  z_stream z{};
  // 15 asks for the 32 KiB window, and the added 16 for a gzip wrapper in place of zlib's;
  // deflateSetHeader works only with the gzip one.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  gz_header header{};
  // One subfield as the gzip format lays it out: two identifier bytes, the length 2 with its low
  // byte first, then two bytes of data.
  unsigned char extra[] = {'T', 'v', 2, 0, 'o', 'k'};
  unsigned char name[] = "body.json";
  unsigned char comment[] = "a comment";
  header.text = flags & 1;
  header.hcrc = (flags & 2) != 0;
  if (flags & 4) {
    header.extra = extra;
    header.extra_len = sizeof extra;
  }
  if (flags & 8) header.name = name;
  if (flags & 16) header.comment = comment;
  // Must come after deflateInit2 and before the first deflate. zlib keeps the pointer, so the
  // header and the arrays it points to must live until deflate has written them.
  deflateSetHeader(&z, &header);
  // The single deflate call below has to fit the whole member, header fields included; running out
  // of room would not give Z_STREAM_END.
  Bytes out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void gzipSeeds(const fs::path& out, const Published& published) {
  Seeds seeds(out, "gzip_fuzz");
  const std::string texts[] = {"", "hello, hello, hello", published.manifest, std::string(5000, 'a') + "b"};
  // The running number is the first byte of each input, whose low two bits choose the target's
  // largest piece. With seven header forms per text it shifts against the four sizes, so over the
  // four texts each form meets each size.
  int i = 0;
  for (const auto& text : texts) {
    for (int flags : {0, 1, 2, 4, 8, 16, 31}) {
      Bytes input = {static_cast<unsigned char>(i++)};
      // Level 0 stores the text uncompressed, so the plain header also covers stored blocks; the
      // other forms use the strongest compression.
      Bytes member = gzipMember(text, flags, flags == 0 ? 0 : 9);
      input.insert(input.end(), member.begin(), member.end());
      seeds.add(input);
    }
  }
  // Two members one after the other, and a member cut short.
  Bytes two = {3};
  for (const auto& text : {texts[1], texts[2]}) {
    // Both members carry a name, so the second header has an optional field to be parsed in
    // mid-stream.
    Bytes member = gzipMember(text, 8, 6);
    two.insert(two.end(), member.begin(), member.end());
  }
  seeds.add(two);
  Bytes cut = gzipMember(texts[2], 0, 6);
  // Half the member is gone, and with it the checksum and length at its end. The choice byte 2,
  // pieces of up to 64 bytes, is put in front only afterwards and so is not part of the halving.
  cut.resize(cut.size() / 2);
  cut.insert(cut.begin(), 2);
  seeds.add(cut);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvik-fuzz-seeds OUT\n");
    return 2;
  }
  try {
    const fs::path out = argv[1];
    auto key = tarvik::parsePrivateKeyPem(readText(kSource / "tests/fixtures/development-signing-key.pem"));
    if (!key) throw std::runtime_error("development key: " + key.error());
    // Made before any seed is written, so a key or manifest that fails leaves OUT untouched. A
    // later failure leaves the seeds written so far.
    const Published published = publishSeedRelease(*key);
    unpackSeeds(out);
    twinSeeds(out, published);
    manifestSeeds(out, published);
    signatureSeeds(out, published, *key);
    componentsSeeds(out);
    gzipSeeds(out, published);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvik-fuzz-seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
