/*
 * Locates the running test server through the state folder named in TARVIK_TEST_SERVER and places
 * files where it serves them. The ports file there supplies the port numbers for the base URLs,
 * which are read once and kept for the rest of the program. Publishing goes through the same data,
 * so it throws before writing anything when the server is not set up.
 */
#include "test_server.h"

#include <fstream>
#include <stdexcept>

#include "fspath.h"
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
  std::string http, https, untrusted, line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // A line such as "https=8443" splits into name and port; lines without "=" and unknown names
    // are skipped. The port stays text, since it is only pasted into URLs.
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), port = line.substr(eq + 1);
    if (name == "http") http = port;
    if (name == "https") https = port;
    if (name == "untrusted") untrusted = port;
  }
  // All three ports are required, so a partly written file fails here rather than as a broken URL
  // in some test.
  if (http.empty() || https.empty() || untrusted.empty()) {
    throw std::runtime_error("the test server's ports file in " + *state + " is incomplete");
  }
  TestServer s;
  s.http = "http://127.0.0.1:" + http;
  s.httpsHost = "127.0.0.1:" + https;
  s.https = "https://" + s.httpsHost;
  s.untrusted = "https://127.0.0.1:" + untrusted;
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
  // Closing flushes the buffered bytes, so the check below also catches a write that fails only
  // then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + utf8Path(file));
  std::string rel(relative);
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return s.https + "/" + rel;
}

}  // namespace tarvik::test
