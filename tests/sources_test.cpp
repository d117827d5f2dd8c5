#include "sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "http.h"
#include "race.h"
#include "scoped_log.h"
#include "scoped_setting.h"
#include "source_fetch.h"
#include "temp_dir.h"
#include "test_server.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(SourceBase, TakesHttpsBaseUrlsOnly) {
  const struct {
    const char* text;
    const char* base;  // "" for refused
  } cases[] = {
      {"https://mirror.example", "https://mirror.example"},
      {"https://mirror.example/tree/", "https://mirror.example/tree"},
      {"  HTTPS://m.example:8443/a//", "HTTPS://m.example:8443/a"},
      {"http://mirror.example", ""},
      {"https://", ""},
      {"https://user:pw@m.example", ""},
      {"https://m.example/?x=1", ""},
      {"https://m.example/#top", ""},
      {"https://m.example/a b", ""},
      {"mirror.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto base = sourceBase(c.text);
    if (*c.base == '\0') {
      EXPECT_FALSE(base);
      EXPECT_EQ(base.error().find("pw"), std::string::npos) << "no password in the error";
    } else {
      ASSERT_TRUE(base) << base.error();
      EXPECT_EQ(*base, c.base);
    }
  }
}

TEST(SourceUrl, IsTheBaseFollowedByThePathAndQuery) {
  const struct {
    const char* base;
    const char* url;
    const char* mapped;
    const char* host;
  } cases[] = {
      {"", "https://raw.example/o/r/main/channels/main.json?t=5", "https://raw.example/o/r/main/channels/main.json?t=5",
       "raw.example"},
      {"https://m.example", "https://raw.example/o/r/main/channels/main.json?t=5",
       "https://m.example/o/r/main/channels/main.json?t=5", "m.example"},
      {"https://m.example:8443/copy", "https://cdn.example:444/rel/1.0/core.zip#part",
       "https://m.example:8443/copy/rel/1.0/core.zip", "m.example:8443"},
      {"https://m.example", "https://u:p@cdn.example", "https://m.example/", "m.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sourceUrl(c.base, c.url), c.mapped);
    EXPECT_EQ(sourceHost(c.base, c.url), c.host);
  }
}

TEST(RunSources, RememberedThenGivenThenBuiltIn) {
  const std::vector<std::string> mirrors = {"https://m1.example/", "http://insecure.example", "https://m2.example"};
  const struct {
    const char* what;
    std::vector<std::string> given;
    std::optional<std::string> remembered;
    std::vector<std::string> order;
  } cases[] = {
      {"built in only", {}, std::nullopt, {"", "https://m1.example", "https://m2.example"}},
      {"the endpoint remembered",
       {"https://intranet.local"},
       "",
       {"", "https://intranet.local", "https://m1.example", "https://m2.example"}},
      {"remembered mirror first", {}, "https://m2.example", {"https://m2.example", "", "https://m1.example"}},
      {"a remembered host the run does not know adds nothing",
       {},
       "https://evil.example",
       {"", "https://m1.example", "https://m2.example"}},
      {"/source before the built-in ones",
       {"https://intranet.local/tarvik", "https://m1.example"},
       std::nullopt,
       {"https://intranet.local/tarvik", "https://m1.example", "", "https://m2.example"}},
      {"/source after the remembered one",
       {"https://intranet.local/tarvik"},
       "https://m2.example",
       {"https://m2.example", "https://intranet.local/tarvik", "", "https://m1.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runSources(c.given, c.remembered, mirrors), c.order);
  }
}

TEST(Sources, ThoseLeftAreAskedLastInTheOrderTheyWereLeft) {
  Sources sources;
  sources.bases = {"", "https://a", "https://b", "https://c"};
  demoteSource(sources, "");
  demoteSource(sources, "https://b");
  demoteSource(sources, "https://unknown");
  EXPECT_EQ(sourceOrder(sources), (std::vector<std::string>{"https://a", "https://c", "", "https://b"}));
  demoteSource(sources, "");
  EXPECT_EQ(sourceOrder(sources), (std::vector<std::string>{"https://a", "https://c", "https://b", ""}));
}

TEST(Sources, TheRecordRemembersTheSourceThatDelivered) {
  const test::TempDir dir;
  const std::string record = dir.str("source.txt");
  EXPECT_EQ(readRememberedSource(record), std::nullopt);
  rememberSource(record, "https://m.example/tree");
  EXPECT_EQ(readRememberedSource(record), "https://m.example/tree");
  rememberSource(record, "");
  EXPECT_EQ(readRememberedSource(record), "");
  // A record that is no https base counts as none.
  ASSERT_TRUE(writeFile(record, "http://m.example\n", 0644));
  EXPECT_EQ(readRememberedSource(record), std::nullopt);
}

// ---------------------------------------------------------------------------
// Documents from sources that a network blocks, played by the local server.

struct Hosts {
  std::string folder;
  std::string url;  // the document as its documents name it: at the https host
};

Hosts publishDocument(const std::string& name, std::size_t size) {
  const std::string folder = "sources_test/" + name + "-" + uniqueSuffix();
  std::string body(size, 'd');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return {folder, test::publish(folder + "/doc.json", body)};
}

// A quiet time short enough for a test and long enough that a loopback host
// that answers is never taken for one that does not.
HedgeRule shortRule() { return {.quiet = 700ms, .floorRate = 2048, .window = 30s, .lastWindow = 60s}; }

TEST(FetchDocument, TheNextSourceIsAskedWhenTheFirstIsBlocked) {
  const auto& server = test::testServer();
  test::ScopedHedgeRule rule(shortRule());
  test::ScopedStallLimit stall(20s);
  // Wine's WinHTTP tells neither the TCP connection of a handshake that
  // never ends nor a reset in the handshake: those words are Windows' own.
#ifdef _WIN32
  const std::string silentWords = "no answer to the connection";
  const std::string resetWords = "нет связи с интернетом (WinHttpSendRequest: the secure connection failed (TLS "
                                 "handshake or server certificate))";
#else
  const std::string silentWords = "no answer to the secure connection";
  const std::string resetWords = "reset";
#endif
  const struct {
    const char* block;
    std::string first;  // the first source's base; "" for the document's own host
    std::string how;    // the log's words for the first source
  } cases[] = {
      {"takes the connection, never answers TLS", server.silent, silentWords},
      {"resets every connection", server.reset, resetWords},
      {"refuses the connection", server.refused, "refused"},
      {"freezes after 16 KB", server.https + "/freeze/16384", "stopped after 16 KB"},
      {"has no copy", server.https + "/no-such-copy", "answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    test::ScopedLog log;
    const Hosts doc = publishDocument("blocked", 40000);
    Sources sources;
    sources.bases = {c.first, server.mirror};
    std::vector<SourceFault> faults;
    std::vector<std::string> told;
    auto got = fetchDocument(sources, doc.url, {.httpsOnly = true, .stallLimit = true, .keepTimeLimit = true}, {},
                             faults, [&](const std::string& host) { told.push_back(host); });
    ASSERT_TRUE(got) << got.error() << "\n" << log.text();
    EXPECT_EQ(got->body.size(), 40000u);
    EXPECT_EQ(got->base, server.mirror);
    EXPECT_EQ(sourceOrder(sources), (std::vector<std::string>{server.mirror, c.first}));
    ASSERT_EQ(faults.size(), 1u) << log.text();
    EXPECT_EQ(faults[0].how, c.how) << log.text();
    EXPECT_EQ(faults[0].host, sourceHost(c.first, doc.url));
    EXPECT_EQ(test::requestCount("/" + doc.folder + "/", "mirror"), 1);
  }
}

// On an honest network a race is the one request it always was.
TEST(FetchDocument, WhileTheFirstSourceAnswersNoOtherIsAsked) {
  const auto& server = test::testServer();
  test::ScopedHedgeRule rule(shortRule());
  const Hosts doc = publishDocument("honest", 300000);
  Sources sources;
  sources.bases = {"", server.mirror};
  std::vector<SourceFault> faults;
  auto got = fetchDocument(sources, doc.url, {.httpsOnly = true}, {}, faults);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->base, "");
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(test::requestCount("/" + doc.folder + "/", "https"), 1);
  EXPECT_EQ(test::requestCount("/" + doc.folder + "/", "mirror"), 0);
  EXPECT_EQ(sourceOrder(sources), sources.bases);
}

// A body slower than the floor counts as not answering when another source
// is left; with none left it breaks off, so that every request ends.
TEST(FetchDocument, ASlowSourceIsPassedOverAndTheLastOneEnds) {
  const auto& server = test::testServer();
  test::ScopedHedgeRule rule({.quiet = 5s, .floorRate = 2048, .window = 1s, .lastWindow = 1500ms});
  const Hosts doc = publishDocument("slow", 20000);
  const std::string trickle = server.https + "/trickle/100";
  {
    Sources sources;
    sources.bases = {trickle, ""};
    std::vector<SourceFault> faults;
    auto got = fetchDocument(sources, doc.url, {.httpsOnly = true}, {}, faults);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->base, "");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].how.rfind("stopped after", 0), 0u) << faults[0].how;
  }
  Sources alone;
  alone.bases = {trickle};
  std::vector<SourceFault> faults;
  const auto start = std::chrono::steady_clock::now();
  auto got = fetchDocument(alone, doc.url, {.httpsOnly = true}, {}, faults);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("too slow"), std::string::npos) << got.error();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].how, "too slow");
}

TEST(FetchDocument, WhenEverySourceFailsEachHostIsNamedWithHowItFailed) {
  const auto& server = test::testServer();
  test::ScopedHedgeRule rule(shortRule());
  test::ScopedStallLimit stall(2s);
  const Hosts doc = publishDocument("everything-blocked", 1000);
  Sources sources;
  sources.bases = {server.silent, server.refused};
  std::vector<SourceFault> faults;
  test::ScopedLog log;
  auto got =
      fetchDocument(sources, doc.url, {.httpsOnly = true, .stallLimit = true, .keepTimeLimit = true}, {}, faults);
  ASSERT_FALSE(got);
  const std::string silent = sourceHost(server.silent, doc.url), refused = sourceHost(server.refused, doc.url);
#ifdef _WIN32
  const std::string silentWords = "нет ответа на соединение";
#else
  const std::string silentWords = "нет ответа на защищённое соединение";
#endif
  EXPECT_EQ(got.error(), "ни один источник не ответил: " + silent + " — " + silentWords + "; " + refused +
                             " — соединение отклонено");
  EXPECT_NE(log.text().find("sources: " + silent + " left for"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tarvik
