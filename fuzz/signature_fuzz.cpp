// verify() on a manifest and a signature document taken from the input, under
// the development key (whose private half signs the seeds, so valid
// signatures are reachable), a fixed foreign key, or a key text that is part
// of the input.
//
// Input (FuzzedDataProvider): the last byte picks the key (0, 1, 2 modulo 3);
// from the front, the signature text and, for key 2, the key text, each ended
// by "\" and another character ("\\" stands for one "\"); the rest is the
// manifest.
//
// Properties of a valid signature: it stays valid wrapped in white space and
// with its lines broken, and it is valid for that manifest alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "private_dir.h"
#include "signature.h"

namespace {

// The public half of tests/fixtures/development-signing-key.pem.
constexpr const char* kDevelopmentKey = "MCowBQYDK2VwAyEARMdNU47E9az4Zs49imuWmvekRsQ9zmploqdo+ofIH+Q=";
// The key of the first test group of tests/data/wycheproof/ed25519_test.json.
constexpr const char* kFixedKey = "MCowBQYDK2VwAyEAfU0Of2FTpptiQrUiq77mhf2kQg+INLEIw72uNp71Sfo=";

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int choice = input.ConsumeIntegralInRange<int>(0, 2);
  const std::string signature = input.ConsumeRandomLengthString();
  std::string key = choice == 0 ? kDevelopmentKey : kFixedKey;
  if (choice == 2) key = input.ConsumeRandomLengthString();
  const std::string manifest = input.ConsumeRemainingBytesAsString();

  if (!tarvik::verify(manifest, signature, key)) return 0;
  std::string wrapped = " \r\n\t" + signature + "\n\n";
  if (!tarvik::verify(manifest, wrapped, key)) tarvik::fuzz::fail("white space around a valid signature");
  // Line breaks go between two Base64 characters only: inside a multi-byte
  // white space character they would make it something else.
  std::string broken;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i > 0 && isBase64(signature[i - 1]) && isBase64(signature[i]) && i % 7 == 0) broken += "\r\n";
    broken += signature[i];
  }
  if (!tarvik::verify(manifest, broken, key)) tarvik::fuzz::fail("line breaks inside a valid signature");
  if (tarvik::verify(manifest + "\n", signature, key)) tarvik::fuzz::fail("a signature valid for two manifests");
  return 0;
}
