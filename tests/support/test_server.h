#pragma once
// The local test server (tests/server/test_server.py) that the ctest fixture
// "test_server" starts for every test added with NEEDS_SERVER. All its ports
// are on 127.0.0.1; besides its /fault/ endpoints it serves every other path
// as a static file below www(), and below /freeze/N/ and /trickle/MS/ the same
// files as a throttled path does (see the script's text): a base URL such as
// mirror + "/freeze/16384" gets each file's first 16384 bytes and then none.
// Three of its ports play hosts that a censoring network blocks.
//
// Every function here throws std::runtime_error with a clear message when the
// fixture's environment is missing, which fails the calling test: a test that
// needs the server is never skipped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik::test {

struct TestServer {
  std::string http;              // "http://127.0.0.1:PORT"
  std::string https;             // "https://127.0.0.1:PORT", certificate issued by the test CA
  std::string httpsHost;         // "127.0.0.1:PORT" of `https`
  std::string untrusted;         // "https://127.0.0.1:PORT", a self-signed certificate nobody trusts
  std::string mirror;            // "https://127.0.0.1:PORT", a second host that serves what `https` does
  std::string mirrorHost;        // "127.0.0.1:PORT" of `mirror`
  std::filesystem::path www;     // the static files' folder
  std::filesystem::path caFile;  // the test CA's certificate, PEM
  // Blocked hosts, each "https://127.0.0.1:PORT", none of which ever answers:
  std::string silent;   // takes the connection and never sends a byte (a dropped TLS handshake)
  std::string reset;    // resets every connection at once
  std::string refused;  // refuses every connection: nothing listens there
};

// The running server, read once from the fixture's state folder.
const TestServer& testServer();

// Writes `content` to www()/relative (folders created as needed) and returns
// its https URL. `relative` uses "/"; use a folder unique to the test.
std::string publish(std::string_view relative, std::string_view content);

// How many requests the server's HTTP listeners have received whose path
// (without its query) starts with `prefix`; with `server` ("http", "https",
// "untrusted" or "mirror") only those that listener received. Requests for
// the count itself are not counted. Throws std::runtime_error when the server
// cannot tell.
std::int64_t requestCount(std::string_view prefix, std::string_view server = "");

// Makes the HTTP layer trust the test CA for the run of this test program
// (test_main calls it): natively through SSL_CERT_FILE, under Wine through the
// prefix's CurrentUser root store. Does nothing without the server's environment.
void trustTestCaForThisRun();

}  // namespace tarvik::test
