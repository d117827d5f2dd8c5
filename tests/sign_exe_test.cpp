// tarvik-release sign-exe as the publisher runs it: the real program started
// as a child process, signing with a throwaway certificate that the openssl
// command line makes, and the result checked by osslsigncode verify. Native
// only: osslsigncode is a program of this system, which a Windows program
// under Wine cannot start.

#include "sign_exe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fspath.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::runTool;
using test::ScopedEnv;
using test::TempDir;

const std::string kPassword = "correct horse 7";
const std::string kSubject = "/CN=Tarvik Test Publisher/O=Tarvik Test";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The smallest PE32+ console program: headers and one code section whose
// entry returns 42.
std::string minimalPe() {
  std::string image(0x400, '\0');
  auto put = [&](std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
  };
  image[0] = 'M', image[1] = 'Z';
  put(0x3C, 0x40, 4);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  put(0x44, 0x8664, 2);  // x86-64
  put(0x46, 1, 2);       // one section
  put(0x54, 0xF0, 2);    // size of the optional header
  put(0x56, 0x22, 2);    // an executable image, large addresses
  const std::size_t opt = 0x58;
  put(opt, 0x20B, 2);        // PE32+
  put(opt + 4, 0x200, 4);    // size of code
  put(opt + 16, 0x1000, 4);  // entry point
  put(opt + 20, 0x1000, 4);  // base of code
  put(opt + 24, 0x140000000, 8);
  put(opt + 32, 0x1000, 4);    // section alignment
  put(opt + 36, 0x200, 4);     // file alignment
  put(opt + 40, 6, 2);         // operating system 6.0
  put(opt + 48, 6, 2);         // subsystem 6.0
  put(opt + 56, 0x2000, 4);    // size of the image
  put(opt + 60, 0x200, 4);     // size of the headers
  put(opt + 68, 3, 2);         // console
  put(opt + 72, 0x100000, 8);  // stack and heap, reserved and committed
  put(opt + 80, 0x1000, 8);
  put(opt + 88, 0x100000, 8);
  put(opt + 96, 0x1000, 8);
  put(opt + 108, 16, 4);  // data directories, all empty
  const std::size_t section = opt + 0xF0;
  image.replace(section, 5, ".text");
  put(section + 8, 6, 4);                                  // virtual size
  put(section + 12, 0x1000, 4);                            // virtual address
  put(section + 16, 0x200, 4);                             // size of raw data
  put(section + 20, 0x200, 4);                             // pointer to raw data
  put(section + 36, 0x60000020, 4);                        // code, execute, read
  image.replace(0x200, 6, "\xB8\x2A\x00\x00\x00\xC3", 6);  // mov eax, 42; ret
  return image;
}

// The programs signed: a real one from the mingw-w64 compiler when the build
// found it, and the minimal image.
std::vector<std::pair<std::string, std::string>> programs() {
  std::vector<std::pair<std::string, std::string>> list;
#ifdef TARVIK_TEST_PE
  list.push_back({"the mingw-w64 program", slurp(TARVIK_TEST_PE)});
#endif
  list.push_back({"the minimal image", minimalPe()});
  return list;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One certificate for the whole suite: a self-signed code-signing
// certificate, its PKCS#12 file and the password file, from openssl.
class SignExe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    spit(keys_->path() / "password.txt", kPassword + "\n");
    auto made =
        runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=Tarvik Test Publisher/O=Tarvik Test", "-addext", "extendedKeyUsage=codeSigning",
                            "-keyout", keys_->str("key.pem"), "-out", keys_->str("cert.pem")});
    ASSERT_EQ(made.status, 0) << made.output;
    made = runTool("openssl", {"pkcs12", "-export", "-inkey", keys_->str("key.pem"), "-in", keys_->str("cert.pem"),
                               "-out", keys_->str("cert.p12"), "-passout", "file:" + keys_->str("password.txt")});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override { fs::create_directory(work_.path() / "tmp"); }

  static std::string key(const std::string& name) { return keys_->str(name); }
  std::string path(const std::string& name) const { return work_.str(name); }
  std::string put(const std::string& name, const std::string& data) {
    spit(work_.path() / name, data);
    return path(name);
  }

  // sign-exe with `extra`, and the test certificate and its password for
  // what `extra` does not name.
  Outcome signExe(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"sign-exe"};
    for (const auto& [option, file] : {std::pair{"--pkcs12", "cert.p12"}, {"--password-file", "password.txt"}}) {
      if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, key(file)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool("tarvik-release", args);
  }

  // osslsigncode's verdict on `file` with the test certificate as the only
  // trusted root.
  static Outcome verify(const std::string& file) {
    return runTool("osslsigncode", {"verify", "-CAfile", key("cert.pem"), "-in", file});
  }

  // The tool's scratch folders go below work/tmp, which must end up empty.
  bool scratchLeft() const { return !fs::is_empty(work_.path() / "tmp"); }

  static TempDir* keys_;
  TempDir work_;
  ScopedEnv tmpdir_{"TMPDIR", work_.str("tmp")};
  ScopedEnv path_{"PATH", std::string(TARVIK_RELEASE_TOOL_DIR) + ":" + envVar("PATH").value_or("")};
};

TempDir* SignExe::keys_ = nullptr;

TEST_F(SignExe, SignsInPlaceWithSha256ThatVerifiesUnderTheCertificate) {
  for (const auto& [name, program] : programs()) {
    SCOPED_TRACE(name);
    const std::string exe = put("setup.exe", program);
    ASSERT_NE(verify(exe).status, 0) << "unsigned to begin with";

    auto signedRun = signExe({"--exe", exe});
    ASSERT_EQ(signedRun.status, 0) << signedRun.output;
    EXPECT_EQ(signedRun.output,
              "signed " + exe + "\nsigner:     " + kSubject + "\ndigest:     SHA256\ntime-stamp: none\n");

    auto verdict = verify(exe);
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_TRUE(contains(verdict.output, "Signature verification: ok")) << verdict.output;
    EXPECT_TRUE(std::regex_search(verdict.output, std::regex("Message digest algorithm *: SHA256"))) << verdict.output;
    EXPECT_TRUE(contains(verdict.output, "Subject: " + kSubject)) << verdict.output;
    const std::string signedImage = slurp(exe);
    EXPECT_GT(signedImage.size(), program.size());
    EXPECT_TRUE(checkPeImage(signedImage));
    EXPECT_FALSE(scratchLeft());
  }
}

TEST_F(SignExe, OutLeavesTheInputAsItWasAndASignatureIsReplacedNotAdded) {
  const std::string program = programs().front().second;
  const std::string exe = put("setup.exe", program);
  auto first = signExe({"--exe", exe, "--out", path("signed.exe")});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(slurp(exe), program);
  EXPECT_TRUE(contains(first.output, "signed " + path("signed.exe") + "\n")) << first.output;

  auto again = signExe({"--exe", path("signed.exe"), "--out", path("again.exe")});
  ASSERT_EQ(again.status, 0) << again.output;
  auto verdict = verify(path("again.exe"));
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_TRUE(contains(verdict.output, "Number of verified signatures: 1")) << verdict.output;
  EXPECT_EQ(slurp(path("again.exe")).size(), slurp(path("signed.exe")).size());
  EXPECT_FALSE(scratchLeft());
}

TEST_F(SignExe, TheTimeStampServerCountersignsTheSignature) {
  // A time-stamp authority of the test's own: its certificate, and openssl ts
  // behind a local server that answers one query.
  auto made = runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=Tarvik Test Time-Stamps", "-addext", "extendedKeyUsage=critical,timeStamping",
                                  "-keyout", path("tsa.key"), "-out", path("tsa.pem")});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string config =
      put("tsa.cnf", "[ tsa ]\ndefault_tsa = test\n[ test ]\nserial = " + path("serial") +
                         "\nsigner_cert = " + path("tsa.pem") + "\nsigner_key = " + path("tsa.key") +
                         "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                         "digests = sha256\naccuracy = secs:1\ness_cert_id_alg = sha256\n");
  const auto python = findProgram("python3");
  ASSERT_TRUE(python);
  ASSERT_TRUE(startDetached(
      *python, {std::string(TARVIK_TEST_DATA) + "/server/timestamp_server.py", config, path("port"), "1", "60"}));
  for (int i = 0; i < 200 && !fs::exists(fsPath(path("port"))); ++i) {  // up to 10 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string port = slurp(fsPath(path("port")));
  ASSERT_FALSE(port.empty()) << "the time-stamp server did not start";
  const std::string url = "http://127.0.0.1:" + port + "/";

  const std::string exe = put("setup.exe", programs().front().second);
  auto signedRun = signExe({"--exe", exe, "--timestamp-url", url});
  ASSERT_EQ(signedRun.status, 0) << signedRun.output;
  EXPECT_TRUE(signedRun.output.ends_with("time-stamp: " + url + "\n")) << signedRun.output;

  auto verdict =
      runTool("osslsigncode", {"verify", "-CAfile", key("cert.pem"), "-TSA-CAfile", path("tsa.pem"), "-in", exe});
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_TRUE(contains(verdict.output, "Timestamp Server Signature verification: ok")) << verdict.output;
  EXPECT_FALSE(scratchLeft());
}

TEST_F(SignExe, AFailureSaysWhyAndLeavesEveryFileAsItWas) {
  const std::string program = programs().front().second;
  const std::string wrong = put("wrong-password.txt", "not the password\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  struct Case {
    const char* what;
    std::string input;  // the content of the file to sign
    std::vector<std::string> args;
    std::string path;  // PATH for the tool
    int status;
    std::string message;
  };
  const std::string toolOnly = TARVIK_RELEASE_TOOL_DIR;
  const Case cases[] = {
      {"a wrong password",
       program,
       {"--password-file", wrong},
       "",
       1,
       key("cert.p12") + ": the password in " + wrong + " does not open it, or it is not a PKCS#12 file"},
      {"a certificate that is no PKCS#12 file",
       program,
       {"--pkcs12", key("cert.pem")},
       "",
       1,
       key("cert.pem") + ": the password in " + key("password.txt") + " does not open it, or it is not a PKCS#12 file"},
      {"not a PE file", "#!/bin/sh\necho not a program\n", {}, "", 1, ": not a PE file: no MZ header"},
      {"MZ without PE", "MZ" + std::string(200, '\x01'), {}, "", 1, ": not a PE file: no PE header"},
      {"a time-stamp server that does not answer",
       program,
       {"--timestamp-url", url},
       "",
       1,
       "the time-stamp server " + url + " gave no time-stamp"},
      {"no osslsigncode", program, {}, toolOnly, 1, "osslsigncode is not on PATH"},
      {"a release build with the placeholder web page",
       program + std::string("\0https://tarvik-edit.example/\0", 30),
       {},
       "",
       1,
       ": a release build that carries the placeholder web page https://tarvik-edit.example/, which its users would "
       "be sent to; build it with -DTARVIK_WEB_PAGE="},
      {"a missing password file", program, {"--password-file", path("none.txt")}, "", 2, path("none.txt")},
      {"a time-stamp URL of another scheme",
       program,
       {"--timestamp-url", "ftp://127.0.0.1/"},
       "",
       2,
       "expected an http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string exe = put("setup.exe", c.input);
    std::optional<ScopedEnv> toolPath;
    if (!c.path.empty()) toolPath.emplace("PATH", c.path);
    std::vector<std::string> args = {"--exe", exe, "--out", path("signed.exe")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto failed = signExe(args);
    EXPECT_EQ(failed.status, c.status) << failed.output;
    EXPECT_TRUE(contains(failed.output, "tarvik-release: sign-exe: ")) << failed.output;
    EXPECT_TRUE(contains(failed.output, c.message)) << failed.output;
    EXPECT_FALSE(contains(failed.output, kPassword)) << "the password is never shown";
    EXPECT_EQ(slurp(exe), c.input);
    EXPECT_FALSE(fs::exists(fsPath(path("signed.exe"))));
    EXPECT_FALSE(scratchLeft());

    // In place, the same failure leaves the file as it was.
    args.erase(args.begin() + 2, args.begin() + 4);
    EXPECT_EQ(signExe(args).status, c.status);
    EXPECT_EQ(slurp(exe), c.input);
    EXPECT_FALSE(scratchLeft());
  }
}

// A build that trusts the development key is a test build: the placeholder
// may stay there, as it does in every build of the tests.
TEST(CheckWebPage, OnlyAReleaseBuildMustNameTheRealPage) {
  const std::string placeholder(kPlaceholderWebPage), devKey(kDevelopmentKeyText);
  EXPECT_TRUE(checkWebPage("MZ https://tarvik.example/ " + devKey));
  EXPECT_TRUE(checkWebPage("MZ https://tarvik.example/ MCowBQYDK2VwAyEAotherkey"));
  EXPECT_TRUE(checkWebPage("MZ " + placeholder + " " + devKey));
  EXPECT_FALSE(checkWebPage("MZ " + placeholder + " MCowBQYDK2VwAyEAotherkey"));
}

TEST(CheckPeImage, NamesWhatIsMissing) {
  const std::string image = minimalPe();
  auto changed = [&](std::size_t at, std::string bytes) { return std::string(image).replace(at, bytes.size(), bytes); };
  const struct {
    std::string data;
    std::string error;  // "" for a PE image
  } cases[] = {
      {image, ""},
      {changed(0x58, std::string("\x0B\x01", 2)), ""},  // PE32
      {"", "no MZ header"},
      {image.substr(0, 63), "no MZ header"},
      {changed(0, "ZM"), "no MZ header"},
      {changed(0x3C, std::string("\xF0\xFF\xFF\xFF", 4)), "no PE header where the MZ header points"},
      {changed(0x3C, std::string("\xE0\x03\x00\x00", 4)), "no PE header where the MZ header points"},
      {changed(0x40, "NE"), "no PE header where the MZ header points"},
      {changed(0x58, std::string("\x07\x01", 2)), "no PE32 or PE32+ optional header"},
  };
  for (const auto& c : cases) {
    auto checked = checkPeImage(c.data);
    EXPECT_EQ(checked.error(), c.error) << c.data.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarvik
