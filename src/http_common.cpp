/*
 * Does the parts of an HTTP transfer that need no connection: error texts, the time limit,
 * redirect targets, the choice of proxy and gzip decoding. Redirects and proxies both start from
 * splitUri; resolveLocation combines two split references and joins the result, while proxyFor
 * goes on to split the authority into host and port and tests them against the exceptions. The
 * time limit is one process-wide atomic. GzipDecoder alone carries decoding state from call to
 * call: the pieces must be fed in stream order, and complete is meaningful after the last one.
 */
#include "http_common.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "http.h"
#include "platform.h"

namespace tarvik {

// ---- the three error texts -------------------------------------------------

Error errNoConnection(std::string_view cause) {
  return Error{"нет связи с интернетом (" + std::string(cause) + ")"};
}

Error errStatus(long code, std::string_view url) {
  return Error{"сервер ответил " + std::to_string(code) + " (" + std::string(url) + ")"};
}

Error errInterrupted(std::string_view cause) {
  return Error{"загрузка прервалась: " + std::string(cause)};
}

// ---- time limit --------------------------------------------------------------

namespace {
// Read by every get on a worker task; written by tests between transfers.
std::atomic<std::chrono::milliseconds::rep> timeLimitMs{600'000};
}  // namespace

std::chrono::milliseconds httpTimeLimit() { return std::chrono::milliseconds(timeLimitMs.load()); }

void setHttpTimeLimit(std::chrono::milliseconds limit) { timeLimitMs.store(limit.count()); }

std::string timeLimitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return "the time limit of " + std::to_string(ms / 1000) + " s ran out";
  return "the time limit of " + std::to_string(ms) + " ms ran out";
}

// ---- body buffer -------------------------------------------------------------

void reserveBody(Bytes& body, std::int64_t announced) {
  // Tested before the cast, since -1 turned into a size_t would be the largest size there is. A
  // length of exactly 2 GiB is still reserved.
  if (announced <= 0 || announced > kReserveLimit) return;
  try {
    body.reserve(static_cast<std::size_t>(announced));
  } catch (const std::exception&) {
    // Not enough memory in one piece: the buffer grows as the bytes come.
  }
}

// ---- URLs ----------------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A URI reference split into its five components (RFC 3986, appendix B).
struct UriParts {
  // An empty optional means the component is absent, an empty string that it is there without
  // content: "/a?" has an empty query, "/a" has none. joinUri needs the difference to put the "?"
  // back.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UriParts splitUri(std::string_view s) {
  UriParts p;
  // The fragment is cut off first and the query second, so that a "?" after the "#" stays in the
  // fragment and a ":" or "//" inside either is not taken for a scheme or an authority.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-", "." up to the first ":", before any "/".
  auto colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (char c : s.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      p.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Path text moves from the front of `in` to `out`, a segment at a time, so "/a/b/../c" builds
  // "/a/b", loses "/b" at the "/../" and ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // A step up drops the last segment together with its slash; with nothing left to drop, `out`
      // stays empty, so extra steps cannot climb above the root.
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string joinUri(const UriParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string resolveLocation(std::string_view base, std::string_view location) {
  UriParts b = splitUri(trim(base));
  UriParts r = splitUri(trim(location));
  UriParts t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = removeDotSegments(r.path);
        } else if (b.authority && b.path.empty()) {
          t.path = removeDotSegments("/" + r.path);
        } else {
          auto cut = b.path.rfind('/');
          std::string merged = cut == std::string::npos ? r.path : b.path.substr(0, cut + 1) + r.path;
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
    }
  }
  t.fragment = r.fragment;
  return joinUri(t);
}

// ---- proxy -------------------------------------------------------------------

namespace {

std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = envVar(name);
    // A variable that holds only white space counts as unset, so the next name gets its turn.
    if (value && !trim(*value).empty()) return std::string(trim(*value));
  }
  return std::nullopt;
}

// Host (lower case, without IPv6 brackets) and port text of an authority.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  // Brackets mark an IPv6 address, whose own colons must not be read as the port's: "[::1]:8080"
  // gives "::1" and "8080".
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return {lower(hostport.substr(1)), ""};
    auto rest = hostport.substr(close + 1);
    return {lower(hostport.substr(1, close - 1)), rest.size() > 1 && rest[0] == ':' ? std::string(rest.substr(1)) : ""};
  }
  auto colon = hostport.find(':');
  // Two colons or more: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) {
    return {lower(hostport), ""};
  }
  return {lower(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  std::string_view v4 = host;
  if (v4.substr(0, 7) == "::ffff:") v4.remove_prefix(7);
  // A dotted-quad IPv4 address in 127.0.0.0/8.
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  // Running up to and including the length lets a trailing dot show up as an empty last part,
  // which is refused; "127.1" passes the loop but fails the count of four.
  while (i <= v4.size()) {
    std::size_t j = v4.find('.', i);
    if (j == std::string_view::npos) j = v4.size();
    auto part = v4.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  std::string h = host;
  // A final dot marks a fully qualified name; it is dropped here and from each entry, so both
  // spellings compare equal.
  if (endsWith(h, ".")) h.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto entry = trim(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [eh, ep] = splitHostPort(entry);
    // An entry without a port covers every port of its host.
    if (!ep.empty() && ep != port) continue;
    std::string_view e = eh;
    if (e.substr(0, 2) == "*.") e.remove_prefix(2);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    if (endsWith(e, ".")) e.remove_suffix(1);
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && endsWith(h, e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

}  // namespace

std::string proxyFor(std::string_view url) {
  UriParts u = splitUri(trim(url));
  if (!u.scheme || !u.authority) return "";
  std::string scheme = lower(*u.scheme);
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = firstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = firstSet({"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) return "";

  std::string_view authority = *u.authority;
  // User name and password end at the last "@"; searching from the back keeps an "@" within them
  // out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto [host, port] = splitHostPort(authority);
  // The default port is filled in so that an exception such as "example.org:443" also matches an
  // https URL that names no port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.empty() || isLoopback(host)) return "";
  if (auto noProxy = firstSet({"NO_PROXY", "no_proxy"}); noProxy && noProxyMatches(*noProxy, host, port)) {
    return "";
  }
  // "host:port" is a common way to write it; the scheme is then http.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

// ---- gzip ----------------------------------------------------------------------

struct GzipDecoder::State {
  z_stream z{};
  bool ended = false;  // the last member ended and no byte came after it
  bool started = false;
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
  inflateInit2(&s_->z, 16 + 15);
}

GzipDecoder::~GzipDecoder() { inflateEnd(&s_->z); }

Result<std::size_t> GzipDecoder::feed(const unsigned char* data, std::size_t n, Bytes& out) {
  unsigned char buf[65536];
  std::size_t produced = 0;
  z_stream& z = s_->z;
  while (n > 0) {
    // The reset waits for a byte to arrive, so a stream that stops after a member still counts as
    // complete.
    if (s_->ended) {
      // Another member follows the one that ended.
      inflateReset(&z);
      s_->ended = false;
    }
    s_->started = true;
    // avail_in is a uInt, narrower than size_t on 64-bit systems, so a very large piece goes in
    // portions of up to 1 GiB.
    uInt take = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = take;
    int rc = Z_OK;
    // A full output buffer may leave decoded bytes inside zlib, so inflate runs again even when
    // all input is used up.
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that no progress was possible, for want of input or room; the
      // stream can go on.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error{std::string("gzip: ") + (z.msg ? z.msg : "corrupt data")};
      }
      std::size_t got = sizeof buf - z.avail_out;
      out.insert(out.end(), buf, buf + got);
      produced += got;
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    // Bytes after the end of a member are not consumed; they stay in `data` and begin the next
    // member on the next round.
    std::size_t used = take - z.avail_in;
    data += used;
    n -= used;
    if (rc == Z_STREAM_END) {
      s_->ended = true;
    } else if (used == 0 && rc == Z_BUF_ERROR) {
      break;  // needs more input
    }
  }
  return produced;
}

bool GzipDecoder::complete() const { return s_->started && s_->ended; }

}  // namespace tarvik
