#pragma once
// The local test server (tests/server/test_server.py) that the ctest fixture
// "test_server" starts for every test added with NEEDS_SERVER. All its ports
// listen on 127.0.0.1; besides its /fault/ endpoints it serves every other
// path as a static file below www().
//
// Every function here throws std::runtime_error with a clear message when the
// fixture's environment is missing, which fails the calling test: a test that
// needs the server is never skipped.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik::test {

struct TestServer {
  std::string http;              // "http://127.0.0.1:PORT"
  std::string https;             // "https://127.0.0.1:PORT", certificate issued by the test CA
  std::string httpsHost;         // "127.0.0.1:PORT" of `https`
  std::string untrusted;         // "https://127.0.0.1:PORT", a self-signed certificate nobody trusts
  std::filesystem::path www;     // the static files' folder
  std::filesystem::path caFile;  // the test CA's certificate, PEM
};

// The running server, read once from the fixture's state folder.
const TestServer& testServer();

// Writes `content` to www()/relative (folders created as needed) and returns
// its https URL. `relative` uses "/"; use a folder unique to the test.
std::string publish(std::string_view relative, std::string_view content);

// Makes the HTTP layer trust the test CA for the run of this test program
// (test_main calls it): natively through SSL_CERT_FILE, under Wine through the
// prefix's CurrentUser root store. Does nothing without the server's environment.
void trustTestCaForThisRun();

}  // namespace tarvik::test
