/*
 * Turns the state folder named by TARVIK_TEST_SERVER into base URLs and paths, and builds the file
 * publishing and request counting on them. The first successful call of testServer reads the
 * folder and keeps the result for the rest of the process; publish and requestCount both start
 * from it. Publishing writes straight to the served folder on disk, while counting asks the
 * running server over https, so the test CA must be trusted by then.
 */
#include "test_server.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "fspath.h"
#include "http.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"

namespace tarvik::test {

namespace fs = std::filesystem;

namespace {

TestServer load() {
  auto state = envVar("TARVIK_TEST_SERVER");
  if (!state || state->empty()) {
    throw std::runtime_error("TARVIK_TEST_SERVER is not set: this test needs the local test server; "
                             "run it through ctest, which starts the server (fixture test_server)");
  }
  fs::path dir = fsPath(*state);
  std::ifstream in(dir / "ports");
  if (!in) {
    throw std::runtime_error("the test server is not running: no ports file in " + *state + " (see server.log there)");
  }
  std::string http, https, untrusted, mirror, silent, reset, refused, line;
  // Each line is name=port, split at the first "=": "http=8080" gives "http" and "8080". Lines
  // without "=" and unknown names are skipped, and the last line of a repeated name wins.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), port = line.substr(eq + 1);
    if (name == "http") http = port;
    if (name == "https") https = port;
    if (name == "untrusted") untrusted = port;
    if (name == "mirror") mirror = port;
    if (name == "silent") silent = port;
    if (name == "reset") reset = port;
    if (name == "refused") refused = port;
  }
  // A port that is absent or has no text after its "=" stops here, so no URL is built without one.
  // The text itself is not checked to be a number.
  if (http.empty() || https.empty() || untrusted.empty() || mirror.empty() || silent.empty() || reset.empty() ||
      refused.empty()) {
    throw std::runtime_error("the test server's ports file in " + *state + " is incomplete");
  }
  TestServer s;
  s.http = "http://127.0.0.1:" + http;
  s.httpsHost = "127.0.0.1:" + https;
  s.https = "https://" + s.httpsHost;
  s.untrusted = "https://127.0.0.1:" + untrusted;
  s.mirrorHost = "127.0.0.1:" + mirror;
  s.mirror = "https://" + s.mirrorHost;
  s.silent = "https://127.0.0.1:" + silent;
  s.reset = "https://127.0.0.1:" + reset;
  s.refused = "https://127.0.0.1:" + refused;
  s.www = dir / "www";
  s.caFile = dir / "ca.pem";
  return s;
}

}  // namespace

const TestServer& testServer() {
  // A throw leaves the static uninitialised, so every later test fails the same way.
  static const TestServer server = load();
  return server;
}

std::string publish(std::string_view relative, std::string_view content) {
  const TestServer& s = testServer();
  fs::path file = s.www / fsPath(relative);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so the check after it also catches a write that fails
  // only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + utf8Path(file));
  std::string rel(relative);
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return s.https + "/" + rel;
}

std::int64_t requestCount(std::string_view prefix, std::string_view server) {
  // Percent-encoded but for the characters of a plain path, which the server
  // decodes back: a prefix is a path, and "&" or "+" in it would change the query.
  std::string url = testServer().https + "/fault/requests?prefix=";
  // The bytes are taken unsigned because isalnum is undefined for negative values and the shift
  // below must give 0 to 15. "&" is 0x26, so its halves 2 and 6 make "%26".
  for (unsigned char c : prefix) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  if (!server.empty()) url += "&server=" + std::string(server);
  auto got = get(url);
  if (!got) throw std::runtime_error("the test server's request count " + url + ": " + got.error());
  const std::string text(got->begin(), got->end());
  std::int64_t count = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The number must fill the whole answer: "12" passes, while "12" with a line break after it, an
  // empty answer or "-3" throws.
  if (ec != std::errc{} || end != text.data() + text.size() || count < 0) {
    throw std::runtime_error("the test server's request count " + url + " is not a number: " + text);
  }
  return count;
}

}  // namespace tarvik::test
