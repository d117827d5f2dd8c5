#include "http.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "fspath.h"
#include "gzip.h"
#include "locations.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "proxy.h"
#include "scoped_log.h"
#include "scoped_setting.h"
#include "temp_dir.h"
#include "test_server.h"
#include "url.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScopedStallLimit;
using test::ScopedTimeLimit;
using test::testServer;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr bool kEnvIsCaseSensitive = false;
// The Windows build's tests run under Wine.
constexpr bool kWine = true;
#else
constexpr bool kEnvIsCaseSensitive = true;
constexpr bool kWine = false;
#endif

const std::string kNoConnection = "нет связи с интернетом (";
const std::string kInterrupted = "загрузка прервалась: ";

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The server's deterministic body: byte i is i % 251.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Records every progress call.
struct Calls {
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  Progress fn() {
    return [this](std::int64_t received, std::int64_t total) { seen.emplace_back(received, total); };
  }
};

// Clears every proxy variable for one test; rows set the ones they need.
struct NoProxyEnv {
  ScopedEnv a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt};
  ScopedEnv c{"HTTP_PROXY", std::nullopt}, d{"http_proxy", std::nullopt};
  ScopedEnv e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt};
};

// ---------------------------------------------------------------------------
// The portable pieces

TEST(HttpCommon, ErrorTexts) {
  EXPECT_EQ(errNoConnection("x").text, "нет связи с интернетом (x)");
  EXPECT_EQ(errStatus(404, "https://h/a").text, "сервер ответил 404 (https://h/a)");
  EXPECT_EQ(errInterrupted("y").text, "загрузка прервалась: y");
}

TEST(HttpCommon, TimeLimitDefaultsTo600Seconds) {
  EXPECT_EQ(httpTimeLimit(), 600s);
  {
    ScopedTimeLimit shorter(1500ms);
    EXPECT_EQ(httpTimeLimit(), 1500ms);
  }
  EXPECT_EQ(httpTimeLimit(), 600s);
}

TEST(HttpCommon, ProxyForFollowsTheEnvironment) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* proxy;
    bool needsCaseSensitiveEnv = false;
  } rows[] = {
      {{}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://example.com/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://example.com/x", ""},
      {{{"HTTP_PROXY", "p:8080"}}, "http://example.com/", "http://p:8080"},
      {{{"HTTP_PROXY", "http://p:8080"}}, "https://example.com/", ""},
      {{{"https_proxy", "http://low:1"}}, "https://example.com/", "http://low:1"},
      {{{"http_proxy", "http://low:2"}}, "http://example.com/", "http://low:2"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://example.com/", "http://up:1", true},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https://example.com/", "http://low:1", true},
      {{{"HTTPS_PROXY", "http://p:1"}}, "ftp://example.com/", ""},
      // Loopback and localhost are never proxied.
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/a", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.5.6.7/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://LOCALHOST:80/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:5/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1.example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://128.0.0.1/", "http://p:1"},
      // NO_PROXY: "*", hosts with their subdomains, optional ports.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://a.b.EXAMPLE.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://notexample.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://sub.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "https://sub.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " a.org , example.com "}}, "https://user@example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "https://[2001:db8::1]/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}}, "https://example.com/", "http://p:1"},
  };
  for (const auto& row : rows) {
    if (row.needsCaseSensitiveEnv && !kEnvIsCaseSensitive) continue;
    NoProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::string env;
    for (const auto& [name, value] : row.env) {
      set.push_back(std::make_unique<ScopedEnv>(name, value));
      env += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(proxyFor(row.url), row.proxy) << env << row.url;
  }
}

// Proxy lists as Windows writes them: per scheme or for all, "http://"
// allowed, anything else left out.
TEST(HttpCommon, ProxyForSchemeReadsWindowsLists) {
  struct Row {
    const char* list;
    const char* scheme;
    const char* proxy;
  } rows[] = {
      {"proxy:3128", "https", "proxy:3128"},
      {"proxy", "http", "proxy:80"},
      {"http=h1:1;https=h2:2", "https", "h2:2"},
      {"http=h1:1;https=h2:2", "http", "h1:1"},
      {"http=h1:1", "https", ""},
      {"HTTPS=http://h2:2/", "https", "h2:2"},
      {"https=https://h2:2", "https", ""},
      {"socks=s:1080 https=h:8", "https", "h:8"},
      {"  a:1 ;b:2", "https", "a:1"},
      {"[2001:db8::1]:8080", "https", "[2001:db8::1]:8080"},
      {"", "https", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(proxyForScheme(row.list, row.scheme), row.proxy) << row.list;
}

TEST(HttpCommon, BypassListNamesHosts) {
  struct Row {
    const char* list;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"*.corp.example;intranet", "host.corp.example", true},
      {"*.corp.example;intranet", "corp.example", false},
      {"*.corp.example;intranet", "INTRANET", true},
      {"<local>", "intranet", true},
      {"<local>", "www.example.com", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"http://build.example", "build.example", true},
      {"a.example, b.example", "b.example", true},
      {"*", "anything.example", true},
      {"", "anything.example", false},
  };
  for (const auto& row : rows) EXPECT_EQ(bypassListMatches(row.list, row.host), row.bypassed) << row.list;
}

// The environment first, loopback direct, then the system: its automatic
// type where it has one, else the per-user settings.
TEST(HttpCommon, ProxyPlanFollowsTheOrder) {
  using Kind = ProxyPlan::Kind;
  UserProxyConfig none, detect, script, named, bypassing;
  detect.autoDetect = true;
  script.autoConfigUrl = "http://wpad.example/proxy.pac";
  named.proxy = "sys:8080";
  bypassing.proxy = "sys:8080";
  bypassing.bypass = "*.example.com";
  struct Row {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    bool automatic;
    const UserProxyConfig& user;
    Kind kind;
    const char* proxy;
  } rows[] = {
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://example.com/", true, named, Kind::Environment, "http://p:1"},
      // A variable for the scheme decides alone, even where it says direct.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com/",
       false,
       named,
       Kind::Direct,
       ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", false, named, Kind::Named, "sys:8080"},
      {{}, "https://127.0.0.1:8443/", true, named, Kind::Direct, ""},
      {{}, "https://localhost/", false, named, Kind::Direct, ""},
      {{{"NO_PROXY", "example.com"}}, "https://example.com/", true, named, Kind::Direct, ""},
      {{}, "https://example.com/", true, named, Kind::Automatic, ""},
      {{}, "https://example.com/", false, detect, Kind::AutoConfig, ""},
      {{}, "https://example.com/", false, script, Kind::AutoConfig, ""},
      {{}, "https://example.com/", false, named, Kind::Named, "sys:8080"},
      {{}, "https://www.example.com/", false, bypassing, Kind::Direct, ""},
      {{}, "https://example.org/", false, bypassing, Kind::Named, "sys:8080"},
      {{}, "https://example.com/", false, none, Kind::Direct, ""},
  };
  for (const auto& row : rows) {
    NoProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : row.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    const ProxyPlan plan = planProxy(row.url, row.automatic, row.user);
    EXPECT_EQ(plan.kind, row.kind) << row.url << " row " << (&row - rows);
    EXPECT_EQ(plan.proxy, row.proxy) << row.url << " row " << (&row - rows);
  }
}

TEST(HttpCommon, ProxyAuthenticationIsAnsweredOnce) {
  EXPECT_EQ(proxyAuthFailure(false, false)->text, errNoConnection(kProxyAsksForCredentials).text);
  EXPECT_FALSE(proxyAuthFailure(true, false).has_value());
  EXPECT_EQ(proxyAuthFailure(true, true)->text, errNoConnection(kProxyRefusedCredentials).text);
  EXPECT_EQ(errNoConnection(kProxyAsksForCredentials).text,
            "нет связи с интернетом (the proxy asks for a user name and password)");
  EXPECT_EQ(errNoConnection(kProxyRefusedCredentials).text,
            "нет связи с интернетом (the proxy refused the user name or password)");
  EXPECT_TRUE(proxyHasCredentials("http://u:p@h:1"));
  EXPECT_TRUE(proxyHasCredentials("u@h:1"));
  EXPECT_FALSE(proxyHasCredentials("http://h:1"));
}

TEST(HttpCommon, ResolveLocation) {
  const char* base = "http://a/b/c/d;p?q#f";
  struct Row {
    const char* base;
    const char* location;
    const char* want;
  } rows[] = {
      // RFC 3986, section 5.4.
      {base, "g:h", "g:h"},
      {base, "g", "http://a/b/c/g"},
      {base, "./g", "http://a/b/c/g"},
      {base, "g/", "http://a/b/c/g/"},
      {base, "/g", "http://a/g"},
      {base, "//g", "http://g"},
      {base, "?y", "http://a/b/c/d;p?y"},
      {base, "g?y", "http://a/b/c/g?y"},
      {base, "#s", "http://a/b/c/d;p?q#s"},
      {base, "", "http://a/b/c/d;p?q"},
      {base, "..", "http://a/b/"},
      {base, "../../g", "http://a/g"},
      {base, "../../../../g", "http://a/g"},
      {base, "/./g", "http://a/g"},
      {base, "g/../h", "http://a/b/c/h"},
      // What servers send.
      {"https://127.0.0.1:5/fault/redirect/4?end=200", "3?end=200", "https://127.0.0.1:5/fault/redirect/3?end=200"},
      {"https://h:1/a/b", " https://other/x?y ", "https://other/x?y"},
      {"https://h:1", "x", "https://h:1/x"},
      {"https://h/a/b", "//cdn.example/p", "https://cdn.example/p"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(resolveLocation(row.base, row.location), row.want) << row.base << " + " << row.location;
  }
  for (long code : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirect(code)) << code;
  for (long code : {200, 300, 304, 305, 306, 309}) EXPECT_FALSE(isRedirect(code)) << code;
}

TEST(HttpCommon, ReserveBodyOnlyForSaneLengths) {
  Bytes body;
  reserveBody(body, -1);
  EXPECT_EQ(body.capacity(), 0u);
  reserveBody(body, kReserveLimit + 1);
  EXPECT_EQ(body.capacity(), 0u);
  reserveBody(body, 1'000'000);
  EXPECT_GE(body.capacity(), 1'000'000u);
  EXPECT_TRUE(body.empty());
}

Bytes gzipOf(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpCommon, GzipDecoderTakesAnyPieces) {
  const std::string one = pattern(200000), two = "second member";
  Bytes coded = gzipOf(one);
  Bytes second = gzipOf(two);
  coded.insert(coded.end(), second.begin(), second.end());
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, coded.size()}) {
    GzipDecoder d;
    Bytes out;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < coded.size(); i += piece) {
      auto n = d.feed(coded.data() + i, std::min(piece, coded.size() - i), out);
      ASSERT_TRUE(n.ok()) << n.error();
      reported += *n;
    }
    EXPECT_TRUE(d.complete()) << piece;
    EXPECT_EQ(reported, out.size());
    EXPECT_EQ(text(out), one + two) << piece;
  }
}

TEST(HttpCommon, GzipDecoderStopsPastItsRoom) {
  // 8 MiB of zeros code to a few KiB: the decoder must not produce them all
  // for a caller with less room.
  const std::size_t size = 8 << 20;
  const Bytes coded = gzipOf(std::string(size, '\0'));
  struct Row {
    std::size_t room;
    std::size_t appended;  // what feed returns and `out` holds
    bool complete;
  } rows[] = {
      {0, 1, false},      {1000, 1001, false},    {size - 1, size, false},
      {size, size, true}, {size + 1, size, true}, {SIZE_MAX, size, true},
  };
  for (const auto& row : rows) {
    GzipDecoder d;
    Bytes out;
    auto n = d.feed(coded.data(), coded.size(), out, row.room);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, row.appended) << row.room;
    EXPECT_EQ(out.size(), row.appended) << row.room;
    EXPECT_EQ(d.complete(), row.complete) << row.room;
  }
}

TEST(HttpCommon, GzipDecoderRejectsTruncatedAndCorruptData) {
  Bytes coded = gzipOf(pattern(5000));
  {
    GzipDecoder d;
    Bytes out;
    ASSERT_TRUE(d.feed(coded.data(), coded.size() - 5, out).ok());
    EXPECT_FALSE(d.complete());
  }
  {
    GzipDecoder d;
    Bytes out;
    EXPECT_FALSE(d.complete());
    const std::string notGzip = "plain text, not gzip";
    auto r = d.feed(reinterpret_cast<const unsigned char*>(notGzip.data()), notGzip.size(), out);
    EXPECT_FALSE(r.ok());
  }
}

// ---------------------------------------------------------------------------
// get against the local test server

class HttpGet : public testing::Test {
 protected:
  // No test may wait for the 600-second limit; the ones about the limit set their own.
  ScopedTimeLimit bounded{30s};
  NoProxyEnv noProxy;
  const test::TestServer& srv = testServer();
};

TEST_F(HttpGet, EmptyBodyReportsNoProgress) {
  Calls calls;
  auto r = get(srv.http + "/fault/empty", calls.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(calls.seen.empty());
}

TEST_F(HttpGet, StatusOtherThan200FailsWithoutReadingTheBody) {
  // Each of these announces 100000 bytes, sends 10 and stalls for 10 s: a
  // client that read the body would be slow and would report progress.
  for (long code : {404L, 204L, 206L, 500L}) {
    for (const std::string& base : {srv.http, srv.https}) {
      const std::string url = base + "/fault/status/" + std::to_string(code) + "?hang=1";
      Calls calls;
      auto start = Clock::now();
      auto r = get(url, calls.fn());
      EXPECT_EQ(r.error(), errStatus(code, url).text);
      EXPECT_TRUE(calls.seen.empty()) << url;
      EXPECT_LT(Clock::now() - start, 5s) << url;
    }
  }
}

TEST_F(HttpGet, RedirectsUpToNineAreFollowed) {
  struct Row {
    std::string url;
    std::string wantError;  // "" for success
  } rows[] = {
      {srv.http + "/fault/redirect/9", ""},
      {srv.https + "/fault/redirect/9", ""},
      {srv.http + "/fault/redirect/10", kNoConnection},
      {srv.https + "/fault/redirect/11", kNoConnection},
      {srv.http + "/fault/redirect/4?end=404", errStatus(404, srv.http + "/fault/redirect/4?end=404").text},
  };
  for (const auto& row : rows) {
    Calls calls;
    auto r = get(row.url, calls.fn());
    if (row.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << row.url << ": " << r.error();
      EXPECT_EQ(text(*r), "redirected\n");
      // Progress counts the final body only, never a redirect's.
      ASSERT_FALSE(calls.seen.empty());
      EXPECT_EQ(calls.seen.back(), std::make_pair(std::int64_t{11}, std::int64_t{11}));
    } else {
      EXPECT_TRUE(startsWith(r.error(), row.wantError)) << row.url << ": " << r.error();
      EXPECT_TRUE(calls.seen.empty()) << row.url;
    }
  }
}

TEST_F(HttpGet, ChunkedBodyReportsUnknownTotal) {
  Calls calls;
  auto r = get(srv.http + "/fault/chunked?size=3000&pieces=3", calls.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text(*r), pattern(3000));
  ASSERT_FALSE(calls.seen.empty());
  std::int64_t last = 0;
  for (auto [received, total] : calls.seen) {
    EXPECT_EQ(total, -1);
    EXPECT_GT(received, last);
    last = received;
  }
  EXPECT_EQ(last, 3000);
}

TEST_F(HttpGet, EachReadIsReportedAfterItArrives) {
  // 1000 bytes announced, sent as 600, a pause of half a second, then 400.
  Calls calls;
  auto r = get(srv.http + "/fault/split", calls.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text(*r), pattern(1000));
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(calls.seen, (std::vector<P>{{600, 1000}, {1000, 1000}}));
}

TEST_F(HttpGet, LargeBodyArrivesWholeInChunksOfAtMost256KiB) {
  const std::size_t n = 5'000'000 + 123;
  Calls calls;
  auto r = get(srv.https + "/fault/bytes/" + std::to_string(n), calls.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(text(*r) == pattern(n));
  ASSERT_GE(calls.seen.size(), n / kReadChunk + 1);
  std::int64_t last = 0;
  for (auto [received, total] : calls.seen) {
    EXPECT_EQ(total, static_cast<std::int64_t>(n));
    EXPECT_GT(received, last);
    EXPECT_LE(received - last, static_cast<std::int64_t>(kReadChunk));
    last = received;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(n));
}

TEST_F(HttpGet, OnDataSeesTheWholeBodyInOrderBeforeEachProgressCall) {
  for (const std::string& path : {std::string("/fault/bytes/1000123"), std::string("/fault/gzip?size=300000")}) {
    std::string pieces;
    std::vector<std::int64_t> seenAtProgress;
    GetOptions options;
    options.onData = [&](const unsigned char* data, std::size_t size) {
      pieces.append(reinterpret_cast<const char*>(data), size);
    };
    Progress progress = [&](std::int64_t received, std::int64_t) {
      EXPECT_EQ(static_cast<std::int64_t>(pieces.size()), received) << path;
      seenAtProgress.push_back(received);
    };
    auto r = get(srv.https + path, progress, options).body;
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_TRUE(pieces == text(*r)) << path;
    EXPECT_FALSE(seenAtProgress.empty()) << path;
  }
}

TEST_F(HttpGet, BrokenBodiesAreInterrupted) {
  for (const std::string& path : {
           "/fault/short?declared=1000&sent=600",
           "/fault/reset?declared=100000&sent=50000",
           // An absurd announced length must not be reserved up front.
           "/fault/short?declared=1000000000000000&sent=10",
       }) {
    for (const std::string& base : {srv.http, srv.https}) {
      Calls calls;
      auto r = get(base + path, calls.fn());
      EXPECT_TRUE(startsWith(r.error(), kInterrupted)) << base + path << ": " << r.error();
      for (auto [received, total] : calls.seen) EXPECT_LT(received, total) << path;
    }
  }
}

TEST_F(HttpGet, GzipBodyIsDecodedWithUnknownTotal) {
  // The server codes the body only when the request offers gzip.
  Calls calls;
  auto r = get(srv.https + "/fault/gzip?size=300000", calls.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(text(*r) == pattern(300000));
  ASSERT_FALSE(calls.seen.empty());
  for (auto [received, total] : calls.seen) EXPECT_EQ(total, -1);
  EXPECT_EQ(calls.seen.back().first, 300000);
}

TEST_F(HttpGet, BodyLimitCountsDecodedBytesAndStopsAtOnce) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Row {
    std::string path;
    std::int64_t limit;
    bool ok;
    enum { Unread, Read, NearLimit } body;  // how much of a refused body was taken
  } rows[] = {
      {"/fault/empty", 0, true, Row::Read},
      {"/fault/bytes/1000", 1000, true, Row::Read},
      {"/fault/chunked?size=3000&pieces=3", 3000, true, Row::Read},
      {"/fault/gzip?size=300000", 300000, true, Row::Read},
      // An announced length past the limit: not a byte is read.
      {"/fault/bytes/1001", 1000, false, Row::Unread},
      {"/fault/bytes/1", 0, false, Row::Unread},
      {"/fault/bytes/1", -5, false, Row::Unread},  // a negative limit takes nothing
      {"/fault/short?declared=1000000000000&sent=10", kMiB, false, Row::Unread},
      // Past the limit while arriving, plain or decoded.
      {"/fault/chunked?size=3000&pieces=3", 2999, false, Row::Read},
      {"/fault/gzip?size=300000", 299999, false, Row::Read},
      {"/fault/endless", kMiB, false, Row::NearLimit},
      {"/fault/bomb", kMiB, false, Row::Read},
      {"/fault/bomb", 0, false, Row::Read},
  };
  for (const auto& row : rows) {
    const std::string url = srv.https + row.path;
    SCOPED_TRACE(url + " limit " + std::to_string(row.limit));
    Calls calls;
    auto r = get(url, calls.fn(), {.maxBytes = row.limit, .what = "the test body"});
    std::int64_t last = calls.seen.empty() ? 0 : calls.seen.back().first;
    for (auto [received, total] : calls.seen) EXPECT_LE(received, std::max<std::int64_t>(row.limit, 0));
    EXPECT_EQ(r.tooLarge, !row.ok);
    if (row.ok) {
      ASSERT_TRUE(r.body.ok()) << r.body.error();
      EXPECT_EQ(static_cast<std::int64_t>(r.body->size()), last);
      continue;
    }
    EXPECT_EQ(r.body.error(), errTooLarge("the test body", std::max<std::int64_t>(row.limit, 0)).text);
    if (row.body == Row::Unread) EXPECT_TRUE(calls.seen.empty());
    // A plain body comes in reads of at most kReadChunk: the one that would
    // have passed the limit is the first refused.
    if (row.body == Row::NearLimit) EXPECT_GT(last, row.limit - static_cast<std::int64_t>(kReadChunk));
  }
  // The client is still usable.
  auto again = get(srv.https + "/fault/bytes/1000", {}, {.maxBytes = 1000});
  ASSERT_TRUE(again.body.ok()) << again.body.error();
}

TEST_F(HttpGet, HttpsOnlyAndNeverDownFromHttps) {
  const std::string plain = srv.http + "/fault/empty";
  const std::string secure = srv.https + "/fault/empty";
  struct Row {
    std::string url;
    bool httpsOnly;
    std::string error;  // "" for success
  } rows[] = {
      {plain, false, ""},
      {plain, true, errNoConnection("refused " + plain + ": not an https URL").text},
      {"ftp://127.0.0.1/x", true, errNoConnection("refused ftp://127.0.0.1/x: not an https URL").text},
      {secure, true, ""},
      {srv.https + "/fault/goto?to=" + secure, true, ""},
      {srv.http + "/fault/goto?to=" + secure, false, ""},
      {srv.http + "/fault/goto?to=" + plain, false, ""},
      // The http server would answer; the redirect to it is refused either way.
      {srv.https + "/fault/goto?to=" + plain, false, errNoConnection("refused a redirect from https to " + plain).text},
      {srv.https + "/fault/goto?to=" + plain, true, errNoConnection("refused a redirect from https to " + plain).text},
      {srv.https + "/fault/redirect/1?end=200", true, ""},
  };
  for (const auto& row : rows) {
    Calls calls;
    auto r = get(row.url, calls.fn(), {.httpsOnly = row.httpsOnly});
    EXPECT_EQ(r.body.error(), row.error) << row.url << (row.httpsOnly ? " (https only)" : "");
    EXPECT_FALSE(r.tooLarge);
    if (!row.error.empty()) EXPECT_TRUE(calls.seen.empty());
  }
  // The plain get refuses the step down as well.
  EXPECT_EQ(get(srv.https + "/fault/goto?to=" + plain).error(),
            errNoConnection("refused a redirect from https to " + plain).text);
}

TEST_F(HttpGet, UnreachableOrUnusableUrlsMeanNoConnection) {
  for (const std::string& url : {std::string(""), std::string("http://127.0.0.1:1/"), std::string("ftp://127.0.0.1/x"),
                                 std::string("not a url"), srv.untrusted + "/fault/empty"}) {
    Calls calls;
    auto r = get(url, calls.fn());
    EXPECT_TRUE(startsWith(r.error(), kNoConnection)) << "'" << url << "': " << r.error();
    EXPECT_EQ(r.error().back(), ')') << r.error();
    EXPECT_TRUE(calls.seen.empty());
  }
}

#ifndef _WIN32
TEST_F(HttpGet, SslCertFileAndDirChooseTheTrustedRoots) {
  const std::string url = srv.https + "/fault/empty";
  {
    // Without the test CA the server's certificate is untrusted.
    ScopedEnv roots("SSL_CERT_FILE", std::nullopt);
    EXPECT_TRUE(startsWith(get(url).error(), kNoConnection));
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", utf8Path(srv.caFile));
    EXPECT_TRUE(get(url).ok());
  }
  // The start script keeps the CA as a hashed folder as well.
  ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", utf8Path(srv.caFile.parent_path() / "ca-dir"));
  auto r = get(url);
  EXPECT_TRUE(r.ok()) << r.error();
}
#endif

TEST_F(HttpGet, RequestHeadersAndNoCookies) {
  // The endpoint sets a cookie that a cookie store would send back.
  std::string first, second;
  for (std::string* out : {&first, &second}) {
    auto r = get(srv.http + "/fault/headers");
    ASSERT_TRUE(r.ok()) << r.error();
    *out = lowerCase(text(*r));
  }
  EXPECT_TRUE(startsWith(first, "get /fault/headers http/1.1\r\n")) << first;
  EXPECT_NE(first.find("\nuser-agent: tarvik-edit-setup\n"), std::string::npos) << first;
  auto ae = first.find("\naccept-encoding:");
  ASSERT_NE(ae, std::string::npos) << first;
  EXPECT_NE(first.substr(ae, first.find('\n', ae + 1) - ae).find("gzip"), std::string::npos) << first;
  EXPECT_EQ(second.find("\ncookie:"), std::string::npos) << second;
}

TEST_F(HttpGet, TimeLimitMidBodyInterrupts) {
  ScopedTimeLimit limit(1500ms);
  Calls calls;
  auto start = Clock::now();
  auto r = get(srv.http + "/fault/trickle?piece=100&interval=50", calls.fn());
  auto took = Clock::now() - start;
  EXPECT_TRUE(startsWith(r.error(), kInterrupted)) << r.error();
  EXPECT_GE(calls.seen.size(), 5u);  // data was flowing when the limit ran out
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);
}

TEST_F(HttpGet, TimeLimitBeforeHeadersMeansNoConnection) {
  ScopedTimeLimit limit(1000ms);
  auto start = Clock::now();
  auto r = get(srv.https + "/fault/stall?seconds=10");
  auto took = Clock::now() - start;
  EXPECT_TRUE(startsWith(r.error(), kNoConnection)) << r.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(HttpGet, ProxyVariablesNeverApplyToLoopback) {
  // Nothing listens on port 1: a proxied request could not succeed.
  ScopedEnv a("HTTPS_PROXY", "http://127.0.0.1:1"), b("HTTP_PROXY", "http://127.0.0.1:1");
  for (const std::string& base : {srv.http, srv.https}) {
    auto r = get(base + "/fault/empty");
    EXPECT_TRUE(r.ok()) << base << ": " << r.error();
  }
}

TEST_F(HttpGet, ProxyVariableIsUsedForOtherHosts) {
  // The test server answers a request in absolute form as a forward proxy would.
  ScopedEnv proxy("HTTP_PROXY", srv.http);
  auto r = get("http://proxied.invalid/fault/headers");
  ASSERT_TRUE(r.ok()) << r.error();
  std::string echoed = lowerCase(text(*r));
  // The request target is in absolute form; WinHTTP spells out the default port.
  const std::string line = echoed.substr(0, echoed.find("\r\n"));
  EXPECT_TRUE(line == "get http://proxied.invalid/fault/headers http/1.1" ||
              line == "get http://proxied.invalid:80/fault/headers http/1.1")
      << line;
  EXPECT_NE(echoed.find("\nhost: proxied.invalid\n"), std::string::npos) << echoed;
}

// Each get leaves one line in the log: the URL, the final status, the bytes,
// the time, where it was redirected and through which proxy, and the error;
// credentials never, neither the URL's nor the proxy's.
TEST_F(HttpGet, EachGetLeavesALineInTheLog) {
  const std::string httpsPort = srv.httpsHost.substr(srv.httpsHost.find(':'));
  const std::string proxy = "http://user:secret@" + srv.http.substr(std::string("http://").size());
  const std::string maskedProxy = "http://***@" + srv.http.substr(std::string("http://").size());
  struct Row {
    const char* name;
    std::string url;
    std::string proxy;  // HTTP_PROXY, "" for none
    std::vector<std::string> fragments;
  } rows[] = {
      {"a body", srv.https + "/fault/bytes/1000", "", {"GET " + srv.https + "/fault/bytes/1000 -> 200, 1000 bytes, "}},
      {"not found",
       srv.https + "/fault/status/404",
       "",
       {"GET " + srv.https + "/fault/status/404 -> 404, 0 bytes, ",
        " ms: " + errStatus(404, srv.https + "/fault/status/404").text}},
      {"redirected",
       srv.https + "/fault/redirect/1",
       "",
       {"GET " + srv.https + "/fault/redirect/1 -> 200, 11 bytes, ",
        ", redirected to " + srv.https + "/fault/redirect/0?end=200"}},
      {"no server",
       "https://127.0.0.1:1/x",
       "",
       {"GET https://127.0.0.1:1/x -> no response, 0 bytes, ", kNoConnection}},
      {"credentials in the URL",
       "https://user:secret@127.0.0.1" + httpsPort + "/fault/bytes/10",
       "",
       {"GET https://***@127.0.0.1" + httpsPort + "/fault/bytes/10 -> 200, 10 bytes, "}},
      {"through a proxy with credentials",
       "http://proxied.invalid/fault/bytes/10",
       proxy,
       {"GET http://proxied.invalid/fault/bytes/10 -> 200, 10 bytes, ", " ms, through the proxy " + maskedProxy}},
  };
  test::ScopedLog log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv proxyEnv("HTTP_PROXY", row.proxy.empty() ? std::nullopt : std::optional<std::string>(row.proxy));
    const bool ok = get(row.url).ok();
    EXPECT_EQ(ok, row.fragments[0].find(" -> 200,") != std::string::npos);
    const std::string line = log.lines().back();
    for (const auto& fragment : row.fragments) EXPECT_NE(line.find(fragment), std::string::npos) << line;
  }
  EXPECT_EQ(log.lines().size(), std::size(rows));
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

// What a proxy's password, a refused redirect or a Location holds reaches
// neither the log nor the error (which goes on to the page, the log's failure
// line and silent mode's standard error) but masked and escaped.
TEST_F(HttpGet, NoSecretAndNoControlByteReachesTheLogOrTheError) {
  const std::string hostPort = srv.http.substr(std::string("http://").size());
  struct Row {
    const char* name;
    std::string url;
    std::string proxy;     // HTTP_PROXY, "" for none
    std::string fragment;  // in the log line
  } rows[] = {
      {"a proxy password with /", "http://proxied.invalid/fault/bytes/10", "http://user:pa/ss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"with #", "http://proxied.invalid/fault/bytes/10", "http://user:pa#ss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"with ?", "http://proxied.invalid/fault/bytes/10", "http://user:pa?ss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"with @ and :", "http://proxied.invalid/fault/bytes/10", "http://user:p@:ss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"percent-encoded", "http://proxied.invalid/fault/bytes/10", "http://user:pa%2Fss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"without a scheme", "http://proxied.invalid/fault/bytes/10", "user:pa/ss-word@" + hostPort,
       "through the proxy http://***@" + hostPort},
      {"a refused redirect's credentials and control bytes",
       srv.https + "/fault/goto?to=http://user:pass-word@" + hostPort + "/fault/empty%1B%5B2J", "",
       "refused a redirect from https to http://***@" + hostPort + "/fault/empty\\x1B[2J"},
      {"a Location with ESC and BEL",
       srv.https + "/fault/goto?to=" + srv.https + "/fault/empty%1B%5D0%3Btitle%07%1B%5B2J", "",
       "redirected to " + srv.https + "/fault/empty\\x1B]0;title\\x07\\x1B[2J"},
  };
  test::ScopedLog log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv proxyEnv("HTTP_PROXY", row.proxy.empty() ? std::nullopt : std::optional<std::string>(row.proxy));
    const auto r = get(row.url);
    const std::string line = log.lines().back();
    EXPECT_NE(line.find(row.fragment), std::string::npos) << line;
    for (const std::string& seen : {line, r.error()}) {
      EXPECT_EQ(seen.find("-word"), std::string::npos) << seen;
      EXPECT_EQ(seen.find_first_of("\x07\x1b"), std::string::npos) << seen;
    }
  }
  EXPECT_EQ(log.lines().size(), std::size(rows));
}

// The tinyproxy proxies of tests/server/start-proxy and the name of
// 127.0.0.1 that the server's certificate carries (loopback hosts are never
// proxied, so a proxied request needs another name for this machine).
struct TestProxies {
  std::string name;       // a host name for 127.0.0.1
  std::string open;       // "127.0.0.1:PORT", takes anyone
  std::string auth;       // "127.0.0.1:PORT", takes only kProxyUser / kProxyPassword
  std::string dir;        // their logs: open.log, auth.log
  std::string httpsPort;  // the test server's https port, as ":PORT"
};

const char* const kProxyUser = "tester";
const char* const kProxyPassword = "proxy-pw-4711";  // start-proxy's and /fault/proxy-auth's
const char* const kWrongPassword = "wrong-pw-0815";

std::string trimmedFile(const std::string& path) {
  std::string text = readFile(path).valueOr("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TestProxies testProxies() {
  const auto& srv = testServer();
  const std::string state = envVar("TARVIK_TEST_SERVER").value_or("");
  TestProxies p;
  p.name = trimmedFile(state + "/loopback-name");
  p.dir = state + "/proxy";
  const std::string ports = trimmedFile(p.dir + "/ports");
  auto port = [&](const std::string& key) {
    auto at = ports.find(key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    return ports.substr(at, ports.find('\n', at) - at);
  };
  p.open = "127.0.0.1:" + port("open");
  p.auth = "127.0.0.1:" + port("auth");
  p.httpsPort = srv.httpsHost.substr(srv.httpsHost.find(':'));
  return p;
}

// Whether `file` holds `text`, waiting for it up to 10 s.
bool fileGets(const std::string& file, const std::string& text) {
  const auto until = Clock::now() + 10s;
  for (int i = 0; i < 1000; ++i) {
    if (readFile(file).valueOr("").find(text) != std::string::npos) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class HttpProxy : public HttpGet {
 protected:
  void SetUp() override {
    ASSERT_FALSE(proxies.name.empty()) << "the test server found no name of this machine for 127.0.0.1 "
                                          "(tests/server/start: hostname and the hosts file)";
    ASSERT_NE(proxies.open, "127.0.0.1:") << "the test proxies are not running (tests/server/start-proxy)";
  }
  const TestProxies proxies = testProxies();
};

// A proxy that asks for credentials (407) gets them once, from the variable;
// without them, or when it asks again, the error says so. Here the test
// server stands in for the proxy of a plain http request.
TEST_F(HttpProxy, ProxyThatAsksForCredentialsIsAnsweredOnce) {
  const std::string server = srv.http.substr(std::string("http://").size());
  struct Row {
    std::string proxy;
    std::string error;  // "" for success
  } rows[] = {
      {"http://" + server, errNoConnection(kProxyAsksForCredentials).text},
      {"http://" + std::string(kProxyUser) + ":" + kProxyPassword + "@" + server, ""},
      {"http://" + std::string(kProxyUser) + ":" + kWrongPassword + "@" + server,
       errNoConnection(kProxyRefusedCredentials).text},
  };
  test::ScopedLog log;
  for (const auto& row : rows) {
    SCOPED_TRACE(maskCredentials(row.proxy));
    ScopedEnv proxyEnv("HTTP_PROXY", row.proxy);
    const auto r = get("http://proxied.invalid/fault/proxy-auth");
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(text(*r), "through the proxy\n");
    } else {
      EXPECT_EQ(r.error(), row.error);
      EXPECT_NE(log.lines().back().find(" -> 407, "), std::string::npos) << log.lines().back();
    }
  }
  for (const char* secret : {kProxyPassword, kWrongPassword}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  }
}

// The same through a real proxy's tunnel (tinyproxy with BasicAuth), the way
// the release channel goes: https through CONNECT.
TEST_F(HttpProxy, TunnelThroughAProxyThatAsksForCredentials) {
  const std::string url = "https://" + proxies.name + proxies.httpsPort + "/fault/bytes/10";
  // Wine 8's WinHTTP never sends credentials with a CONNECT, whichever way
  // they are given: its tunnel through such a proxy fails (the 407 itself is
  // still recognised). Windows answers the 407 as a plain request's.
  const bool tunnelTakesCredentials = !kWine;
  struct Row {
    std::string credentials;  // "" for none
    std::string error;        // "" for success
  } rows[] = {
      {"", errNoConnection(kProxyAsksForCredentials).text},
      {std::string(kProxyUser) + ":" + kProxyPassword + "@", tunnelTakesCredentials ? "" : kNoConnection},
      {std::string(kProxyUser) + ":" + kWrongPassword + "@",
       tunnelTakesCredentials ? errNoConnection(kProxyRefusedCredentials).text : kNoConnection},
  };
  test::ScopedLog log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.credentials.empty() ? "no credentials" : maskCredentials("http://" + row.credentials + "h"));
    const std::size_t connects = count(readFile(proxies.dir + "/auth.log").valueOr(""), "CONNECT " + proxies.name);
    ScopedEnv proxyEnv("HTTPS_PROXY", "http://" + row.credentials + proxies.auth);
    const auto r = get(url);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), 10u);
    } else if (row.error == kNoConnection) {
      EXPECT_TRUE(startsWith(r.error(), kNoConnection)) << r.error();
    } else {
      EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(fileGets(proxies.dir + "/auth.log", "CONNECT " + proxies.name + proxies.httpsPort));
    EXPECT_GT(count(readFile(proxies.dir + "/auth.log").valueOr(""), "CONNECT " + proxies.name), connects);
    for (const char* secret : {kProxyPassword, kWrongPassword}) EXPECT_EQ(r.error().find(secret), std::string::npos);
  }
  for (const char* secret : {kProxyPassword, kWrongPassword}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  }
}

TEST_F(HttpProxy, ProxyVariableTunnelsToTheNamedHost) {
  ScopedEnv proxyEnv("HTTPS_PROXY", "http://" + proxies.open);
  const auto r = get("https://" + proxies.name + proxies.httpsPort + "/fault/bytes/10");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fileGets(proxies.dir + "/open.log", "CONNECT " + proxies.name + proxies.httpsPort));
}

#ifdef _WIN32
// The per-user proxy settings of the test's Wine prefix for one test,
// written as Windows keeps them (the DefaultConnectionSettings record that
// WinHttpGetIEProxyConfigForCurrentUser reads: Wine reads only that, not
// ProxyEnable / ProxyServer) and put back as they were afterwards.
class ScopedUserProxy {
 public:
  ScopedUserProxy(const std::string& proxy, const std::string& bypass) {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size, '\0');
      EXPECT_EQ(RegQueryValueExW(key_, kValue, nullptr, nullptr, old_->data(), &size), ERROR_SUCCESS);
    }
    // Version, change counter, flags (1: direct, 2: a named proxy), then the
    // proxy, bypass and script texts, each after its length.
    std::vector<BYTE> record;
    auto dword = [&](DWORD v) {
      for (int i = 0; i < 4; ++i) record.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto textOf = [&](const std::string& t) {
      dword(static_cast<DWORD>(t.size()));
      record.insert(record.end(), t.begin(), t.end());
    };
    dword(0x46);
    dword(1);
    dword(proxy.empty() ? 1 : 3);
    textOf(proxy);
    textOf(bypass);
    textOf("");
    record.resize(record.size() + 32, 0);
    EXPECT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }
  ~ScopedUserProxy() {
    if (old_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  ScopedUserProxy(const ScopedUserProxy&) = delete;
  ScopedUserProxy& operator=(const ScopedUserProxy&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

// Wine accepts the automatic proxy type and then ignores the user's settings;
// Windows before 8.1 refuses it. The seam makes the layer meet the latter.
struct ScopedNoAutomaticProxy {
  ScopedNoAutomaticProxy() { setAutomaticProxyRefused(true); }
  ~ScopedNoAutomaticProxy() { setAutomaticProxyRefused(false); }
};

// With no proxy variable, the user's own proxy is used, its CONNECT seen by
// the proxy itself; a host its bypass list names goes direct.
TEST_F(HttpProxy, UserProxySettingsAreUsedWithoutAVariable) {
  ScopedNoAutomaticProxy noAutomatic;
  const std::string url = "https://" + proxies.name + proxies.httpsPort + "/fault/bytes/10";
  const std::string connect = "CONNECT " + proxies.name + proxies.httpsPort;
  test::ScopedLog log;
  {
    ScopedUserProxy user(proxies.open, "");
    const auto r = get(url);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fileGets(proxies.dir + "/open.log", connect));
    EXPECT_NE(log.text().find("proxy: system proxy " + proxies.open + " for " + proxies.name), std::string::npos)
        << log.text();
  }
  {
    ScopedUserProxy user(proxies.open, "*.invalid;" + proxies.name);
    const std::size_t before = count(readFile(proxies.dir + "/open.log").valueOr(""), connect);
    const std::size_t lines = log.lines().size();
    const auto r = get(url);
    ASSERT_TRUE(r.ok()) << r.error();
    // The proxy logs a CONNECT before it answers it, so it would be there by now.
    EXPECT_EQ(count(readFile(proxies.dir + "/open.log").valueOr(""), connect), before);
    EXPECT_EQ(log.lines().size(), lines + 1) << log.text();
  }
}

// A system proxy that cannot be reached gets one direct attempt in its place.
TEST_F(HttpProxy, SystemProxyThatIsDownFallsBackToDirectOnce) {
  ScopedNoAutomaticProxy noAutomatic;
  ScopedUserProxy user("127.0.0.1:1", "");
  test::ScopedLog log;
  const auto r = get("https://" + proxies.name + proxies.httpsPort + "/fault/redirect/1");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string text = log.text();
  EXPECT_EQ(count(text, "proxy: system proxy 127.0.0.1:1 for " + proxies.name), 1u) << text;
  EXPECT_EQ(count(text, "proxy: system proxy failed ("), 1u) << text;
  EXPECT_NE(text.find("); trying a direct connection"), std::string::npos) << text;
}

// What the stand-in for the Windows login was asked for, in order.
std::vector<unsigned long> logonSchemes;

// Wine's WinHTTP cannot answer Negotiate or NTLM: the stand-in has the
// request carry what Windows would send for the logged-on user.
bool fakeLogon(void* request, unsigned long scheme) {
  logonSchemes.push_back(scheme);
  const auto add = reinterpret_cast<decltype(&WinHttpAddRequestHeaders)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"winhttp.dll"), "WinHttpAddRequestHeaders")));
  const std::wstring header = std::wstring(L"Proxy-Authorization: ") +
                              (scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE ? L"Negotiate" : L"NTLM") + L" bG9nb24tdG9rZW4=";
  return add && add(static_cast<HINTERNET>(request), header.c_str(), static_cast<DWORD>(-1),
                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

// A domain proxy from the user's settings, which has no user name, asks for
// the Windows login: the request answers once with the user's own,
// Negotiate before NTLM. A proxy that asks again, or that offers only Basic,
// fails as one that asks for a user name and password, and the log never
// holds what was sent.
TEST_F(HttpProxy, SystemProxyThatTakesTheWindowsLoginGetsItOnce) {
  ScopedNoAutomaticProxy noAutomatic;
  const std::string server = srv.http.substr(std::string("http://").size());
  ScopedUserProxy user(server, "");
  test::ScopedValue<ProxyLogonHook> hook(proxyLogonHook, fakeLogon);
  const std::string asks = errNoConnection(kProxyAsksForCredentials).text;
  struct Row {
    std::string path;
    std::string outcome;  // the body, or the error
    std::vector<unsigned long> schemes;
  } rows[] = {
      {"/fault/proxy-logon/NTLM,Negotiate", "through the proxy with Negotiate\n", {WINHTTP_AUTH_SCHEME_NEGOTIATE}},
      {"/fault/proxy-logon/NTLM", "through the proxy with NTLM\n", {WINHTTP_AUTH_SCHEME_NTLM}},
      {"/fault/proxy-logon/Negotiate?refuse=1", asks, {WINHTTP_AUTH_SCHEME_NEGOTIATE}},
      {"/fault/proxy-auth", asks, {}},
  };
  test::ScopedLog log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    logonSchemes.clear();
    const auto r = get("http://proxied.invalid" + row.path);
    EXPECT_EQ(r.ok() ? text(*r) : r.error(), row.outcome);
    EXPECT_EQ(logonSchemes, row.schemes);
  }
  const std::string said = log.text();
  EXPECT_EQ(count(said, "proxy: system proxy " + server + " for proxied.invalid"), 4u) << said;
  EXPECT_EQ(count(said, "proxy: " + server +
                            " asks for the Windows login (Negotiate); answering with the logged-on "
                            "user's own credentials"),
            2u)
      << said;
  EXPECT_EQ(said.find("bG9nb24tdG9rZW4="), std::string::npos) << said;
}

// The stand-in for the Windows login, answering while the time limit runs out.
bool logonPastTheDeadline(void* request, unsigned long scheme) {
  setHttpClockSkew(httpTimeLimit() + 1s);
  return fakeLogon(request, scheme);
}

// WinHTTP takes a timeout of 0 as no limit at all: a request whose time limit
// ran out before its second send (here while the proxy's 407 was answered)
// fails with the time-limit error instead of sending without one.
TEST_F(HttpProxy, ATimeLimitSpentBeforeTheSecondSendEndsTheRequest) {
  ScopedNoAutomaticProxy noAutomatic;
  ScopedUserProxy user(srv.http.substr(std::string("http://").size()), "");
  ScopedTimeLimit limit(30s);
  test::ScopedClockSkew skew(0ms);
  test::ScopedValue<ProxyLogonHook> hook(proxyLogonHook, logonPastTheDeadline);
  const auto r = get("http://proxied.invalid/fault/proxy-logon/Negotiate");
  EXPECT_EQ(r.error(), errNoConnection(timeLimitText(30s)).text);
}

// Where the system has the automatic type (Wine accepts it, as Windows 8.1
// and later do), the session uses it, and the log says so.
TEST_F(HttpProxy, AutomaticProxyTypeWhereTheSystemHasIt) {
  test::ScopedLog log;
  const auto r = get("https://" + proxies.name + proxies.httpsPort + "/fault/bytes/10");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(log.text().find("proxy: system proxy (automatic) for " + proxies.name), std::string::npos) << log.text();
}
#endif

TEST_F(HttpGet, ConnectionIsReused) {
  std::string ports[2];
  for (auto& port : ports) {
    auto r = get(srv.https + "/fault/peer");
    ASSERT_TRUE(r.ok()) << r.error();
    port = text(*r);
  }
  EXPECT_EQ(ports[0], ports[1]);
}

TEST_F(HttpGet, PublishedFileIsServedOverHttps) {
  const std::string content = "{\"version\": \"1.2.3\"}\n";
  const std::string url = test::publish("http-test/published/doc.json", content);
  EXPECT_EQ(url, srv.https + "/http-test/published/doc.json");
  auto r = get(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text(*r), content);
  EXPECT_EQ(get(srv.https + "/http-test/published/missing.json").error(),
            errStatus(404, srv.https + "/http-test/published/missing.json").text);
}

TEST_F(HttpGet, ProgressCallbackThatThrowsEndsTheTransfer) {
  auto r = [&] {
    return get(srv.http + "/fault/bytes/1000000", [](std::int64_t, std::int64_t) { throw std::runtime_error("stop"); });
  };
  EXPECT_THROW(r(), std::runtime_error);
  // The client is still usable.
  auto again = get(srv.http + "/fault/bytes/1000");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->size(), 1000u);
}

// ---------------------------------------------------------------------------
// Bodies not kept, ranges, the stall limit

TEST(HttpCommon, ContentRangeIsReadStrictly) {
  struct Row {
    const char* value;
    bool ok;
    std::int64_t start, total;
  } rows[] = {
      {"bytes 100-999/1000", true, 100, 1000}, {" bytes 0-0/1 ", true, 0, 1},   {"bytes 5-9/*", true, 5, -1},
      {"BYTES 5-9/10", true, 5, 10},           {"bytes 9-5/10", false, -1, -1}, {"bytes 5-10/10", false, -1, -1},
      {"bytes */10", false, -1, -1},           {"bytes -5/10", false, -1, -1},  {"items 0-1/2", false, -1, -1},
      {"bytes 0-1/2x", false, -1, -1},
  };
  for (const auto& row : rows) {
    Response r;
    EXPECT_EQ(parseContentRange(row.value, r), row.ok) << row.value;
    EXPECT_EQ(r.rangeStart, row.start) << row.value;
    EXPECT_EQ(r.rangeTotal, row.total) << row.value;
  }
}

// A get whose body is not kept: what onData saw, and the outcome.
struct Fetched {
  Download download;
  std::string data;
};

Fetched fetch(const std::string& url, GetOptions options = {}) {
  std::string data;
  options.keepBody = false;
  options.onData = [&data](const unsigned char* piece, std::size_t size) {
    data.append(reinterpret_cast<const char*>(piece), size);
  };
  Download download = get(url, {}, options);
  return {std::move(download), std::move(data)};
}

// The test server's pattern from byte `from` on, as /fault/range/ version v serves it.
std::string patternFrom(std::size_t from, std::size_t n, std::size_t version = 0) {
  return pattern(from + version + n).substr(from + version);
}

TEST(HttpCommon, StallLimitDefaultsTo60Seconds) { EXPECT_EQ(httpStallLimit(), 60s); }

TEST_F(HttpGet, BodyNotKeptGoesToOnDataWithItsValidators) {
  const std::string published = test::publish("http-test/range/file.bin", pattern(300000));
  for (const std::string& url : {srv.https + "/fault/range/300000", published}) {
    SCOPED_TRACE(url);
    auto f = fetch(url);
    ASSERT_TRUE(f.download.body.ok()) << f.download.body.error();
    EXPECT_TRUE(f.download.body->empty());
    EXPECT_TRUE(f.data == pattern(300000));
    EXPECT_EQ(f.download.received, 300000);
    const Response& r = f.download.response;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentLength, 300000);
    EXPECT_EQ(r.rangeStart, -1);
    EXPECT_TRUE(startsWith(r.etag, "\"")) << r.etag;
    EXPECT_NE(r.lastModified, "");
  }
}

TEST_F(HttpGet, RangeFromAnOffsetIsGuardedByIfRange) {
  const std::string published = test::publish("http-test/range/guarded.bin", pattern(300000));
  for (const std::string& url : {srv.https + "/fault/range/300000", published}) {
    const Response first = fetch(url).download.response;
    struct Row {
      std::string ifRange;
      long status;  // 206 from the offset, or 200 with the whole body
    } rows[] = {
        {first.etag, 206},
        {first.lastModified, 206},
        {"", 206},
        {"\"another-version\"", 200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(url + " If-Range " + row.ifRange);
      auto f = fetch(url, {.from = 123457, .ifRange = row.ifRange});
      ASSERT_TRUE(f.download.body.ok()) << f.download.body.error();
      const Response& r = f.download.response;
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.etag, first.etag);
      if (row.status == 206) {
        EXPECT_EQ(r.rangeStart, 123457);
        EXPECT_EQ(r.rangeTotal, 300000);
        EXPECT_EQ(r.contentLength, 300000 - 123457);
        EXPECT_TRUE(f.data == patternFrom(123457, 300000 - 123457));
      } else {
        EXPECT_TRUE(f.data == pattern(300000));
      }
    }
  }
}

TEST_F(HttpGet, RangeIgnoredOrChangedFileGivesTheWholeBody) {
  // A server without ranges answers 200 with every byte.
  auto ignored = fetch(srv.https + "/fault/range/100000?norange=1", {.from = 5000, .ifRange = ""});
  ASSERT_TRUE(ignored.download.body.ok()) << ignored.download.body.error();
  EXPECT_EQ(ignored.download.response.status, 200);
  EXPECT_TRUE(ignored.data == pattern(100000));
  // A file republished between the requests: a new ETag, so If-Range gets
  // the new bytes whole.
  const std::string url = srv.https + "/fault/range/100000?changing=1&t=changed";
  auto first = fetch(url);
  ASSERT_TRUE(first.download.body.ok()) << first.download.body.error();
  auto second = fetch(url, {.from = 5000, .ifRange = first.download.response.etag});
  ASSERT_TRUE(second.download.body.ok()) << second.download.body.error();
  EXPECT_EQ(second.download.response.status, 200);
  EXPECT_NE(second.download.response.etag, first.download.response.etag);
  EXPECT_TRUE(second.data == patternFrom(0, 100000, 1));
}

TEST_F(HttpGet, DroppedBodyIsInterruptedAndResumesFromTheBytesDelivered) {
  for (const std::string& base : {srv.http, srv.https}) {
    SCOPED_TRACE(base);
    const std::string url = base + "/fault/range/1000000?drop=300000";
    std::string whole;
    std::string etag;
    for (int attempt = 0; attempt < 10 && whole.size() < 1000000; ++attempt) {
      auto f = fetch(url, {.from = static_cast<std::int64_t>(whole.size()), .ifRange = etag});
      if (attempt == 0) etag = f.download.response.etag;
      EXPECT_EQ(f.download.received, static_cast<std::int64_t>(f.data.size()));
      whole += f.data;
      if (whole.size() < 1000000) {
        EXPECT_TRUE(startsWith(f.download.body.error(), kInterrupted)) << f.download.body.error();
        EXPECT_TRUE(f.download.interrupted);
        EXPECT_LE(f.data.size(), 300000u);
      } else {
        EXPECT_TRUE(f.download.body.ok()) << f.download.body.error();
      }
      if (attempt > 0) EXPECT_EQ(f.download.response.status, 206);
    }
    EXPECT_TRUE(whole == pattern(1000000));
  }
  // The old short and reset bodies say the same.
  for (const std::string& path : {"/fault/short?declared=1000&sent=600", "/fault/reset?declared=100000&sent=50000"}) {
    auto f = fetch(srv.https + path);
    EXPECT_TRUE(f.download.interrupted) << path << ": " << f.download.body.error();
    EXPECT_EQ(f.download.received, static_cast<std::int64_t>(f.data.size())) << path;
  }
}

TEST_F(HttpGet, RangeFromTheWrongOffsetOrAFailedStatusIsRefused) {
  auto wrong = fetch(srv.https + "/fault/range/100000?wrong=100", {.from = 5000});
  EXPECT_TRUE(startsWith(wrong.download.body.error(), kInterrupted)) << wrong.download.body.error();
  EXPECT_TRUE(wrong.download.wrongRange);
  EXPECT_FALSE(wrong.download.interrupted);
  EXPECT_EQ(wrong.data, "");
  EXPECT_EQ(wrong.download.response.rangeStart, 4900);

  const std::string unavailable = srv.https + "/fault/status/503";
  auto failed = fetch(unavailable, {.from = 5000});
  EXPECT_EQ(failed.download.body.error(), errStatus(503, unavailable).text);
  EXPECT_FALSE(failed.download.interrupted || failed.download.wrongRange);
  // A 206 nobody asked for is no body either.
  EXPECT_EQ(fetch(srv.https + "/fault/status/206").download.body.error(),
            errStatus(206, srv.https + "/fault/status/206").text);
  // A 206 longer than the limit allows from its start is never read.
  auto tooLong = fetch(srv.https + "/fault/range/100000", {.maxBytes = 99999, .from = 5000});
  EXPECT_TRUE(tooLong.download.tooLarge);
  EXPECT_EQ(tooLong.data, "");
  auto fits = fetch(srv.https + "/fault/range/100000", {.maxBytes = 100000, .from = 5000});
  EXPECT_TRUE(fits.download.body.ok()) << fits.download.body.error();
}

TEST_F(HttpGet, StallLimitLetsASteadyTrickleFinishAndFailsAPause) {
  // The whole-request limit is shorter than the trickle; under the stall
  // limit only the gaps count.
  ScopedTimeLimit whole(1000ms);
  ScopedStallLimit stall(1000ms);
  auto start = Clock::now();
  auto steady = fetch(srv.https + "/fault/range/100000?piece=20000&interval=300", {.stallLimit = true});
  EXPECT_TRUE(steady.download.body.ok()) << steady.download.body.error();
  EXPECT_TRUE(steady.data == pattern(100000));
  EXPECT_GE(Clock::now() - start, 1200ms);

  start = Clock::now();
  auto paused = fetch(srv.https + "/fault/range/100000?pause_at=30000&pause=6000", {.stallLimit = true});
  auto took = Clock::now() - start;
  EXPECT_EQ(paused.download.body.error(), errInterrupted(stallText(1000ms)).text);
  EXPECT_TRUE(paused.download.interrupted);
  EXPECT_EQ(paused.download.received, 30000);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);

  // Headers that never come fail as no connection, in the same time.
  start = Clock::now();
  auto late = fetch(srv.https + "/fault/stall?seconds=10", {.stallLimit = true});
  took = Clock::now() - start;
  EXPECT_TRUE(startsWith(late.download.body.error(), kNoConnection)) << late.download.body.error();
  EXPECT_FALSE(late.download.interrupted);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(HttpGet, ProceedFalseEndsTheTransferAtOnce) {
  int asked = 0;
  auto f = fetch(srv.https + "/fault/range/5000000?piece=65536&interval=20", {.proceed = [&] { return ++asked < 3; }});
  EXPECT_TRUE(f.download.stopped);
  EXPECT_FALSE(f.download.interrupted);
  EXPECT_EQ(f.download.body.error(), errInterrupted("stopped").text);
  EXPECT_LT(f.data.size(), 5000000u);
#ifndef _WIN32
  // While no byte comes, too: curl asks about once a second.
  const auto start = Clock::now();
  const auto stopAt = start + 300ms;
  auto waiting = fetch(srv.https + "/fault/range/100000?pause_at=1000&pause=10000",
                       {.stallLimit = true, .proceed = [&] { return Clock::now() < stopAt; }});
  EXPECT_TRUE(waiting.download.stopped) << waiting.download.body.error();
  EXPECT_LT(Clock::now() - start, 3s);
#endif
}

}  // namespace
}  // namespace tarvik
