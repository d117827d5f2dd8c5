/*
 * Decides how a request for a URL leaves the machine: directly, through a proxy from the
 * environment, or by the system's settings. planProxy weighs the sources in order: proxyFor
 * answers when a proxy variable is set, and namedProxyPlan is the last resort. Both work on the
 * Target that targetOf parses, so the matching helpers get the host in lower case and without IPv6
 * brackets. The environment is read again on each call; the only state kept here is the
 * automaticRefused flag and the proxyLogonHook pointer, and no decision here reads either.
 */
#include "proxy.h"

#include <atomic>
#include <cctype>
#include <optional>
#include <utility>

#include "platform.h"
#include "text.h"
#include "url.h"

namespace tarvik {

namespace {

std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = envVar(name);
    // A variable holding only white space counts as unset, so the search goes on to the next name.
    if (value && !trimAscii(*value).empty()) return std::string(trimAscii(*value));
  }
  return std::nullopt;
}

// Host (lower case, without IPv6 brackets) and port text of an authority.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    // Without a closing bracket the whole remainder is taken as the host, with no port.
    if (close == std::string_view::npos) return {asciiLower(hostport.substr(1)), ""};
    auto rest = hostport.substr(close + 1);
    // "[::1]:8080" has its bracket at index 4, which gives host "::1" and port "8080".
    return {asciiLower(hostport.substr(1, close - 1)),
            rest.size() > 1 && rest[0] == ':' ? std::string(rest.substr(1)) : ""};
  }
  auto colon = hostport.find(':');
  // Two colons or more: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) {
    return {asciiLower(hostport), ""};
  }
  return {asciiLower(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  std::string_view v4 = host;
  if (v4.substr(0, 7) == "::ffff:") v4.remove_prefix(7);
  // A dotted-quad IPv4 address in 127.0.0.0/8.
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  // The bound includes size() so that a trailing dot yields one last empty part: "127.0.0.1." is
  // refused there instead of passing as four parts.
  while (i <= v4.size()) {
    std::size_t j = v4.find('.', i);
    if (j == std::string_view::npos) j = v4.size();
    auto part = v4.substr(i, j - i);
    // At most three digits per part also keeps the value below 1000, so the sum cannot overflow.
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
  // A fully qualified "host.corp." must match the entry "host.corp"; the entry loses its final dot
  // below for the same reason.
  if (h.ends_with(".")) h.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto entry = trimAscii(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [eh, ep] = splitHostPort(entry);
    // An entry with a port covers that port only: "corp.com:8080" does not exempt corp.com on 443.
    // The comparison is textual, which is why targetOf fills in the default port.
    if (!ep.empty() && ep != port) continue;
    std::string_view e = eh;
    // "*.corp.com", ".corp.com" and "corp.com" all reduce to the same suffix, so each exempts the
    // domain itself as well as its subdomains.
    if (e.substr(0, 2) == "*.") e.remove_prefix(2);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    if (e.ends_with(".")) e.remove_suffix(1);
    if (e.empty()) continue;
    // The character before the suffix must be a dot. For "a.corp.com" and "corp.com" that is index
    // 10 - 8 - 1 = 1, a dot, so it matches; "mycorp.com" has "y" there and does not.
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

// The scheme (lower case), host and port (the scheme's default when none is
// given) of an http or https URL; nullopt for any other.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Target> targetOf(std::string_view url) {
  UriParts u = splitUri(trimAscii(url));
  if (!u.scheme || !u.authority) return std::nullopt;
  std::string scheme = asciiLower(*u.scheme);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string_view authority = *u.authority;
  // The host starts after the last '@', so one inside the user information is not mistaken for its
  // end.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto [host, port] = splitHostPort(authority);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return Target{scheme, host, port};
}

std::optional<std::string> proxyVariable(const Target& t) {
  return t.scheme == "https" ? firstSet({"HTTPS_PROXY", "https_proxy"}) : firstSet({"HTTP_PROXY", "http_proxy"});
}

bool alwaysDirect(const Target& t) { return t.host.empty() || isLoopback(t.host); }

// `text` against a pattern whose '*' matches any run of characters, both
// lower case already.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers only the latest '*'. On a mismatch that star swallows one more character and
      // matching resumes after it, so no recursion is needed. With "*.corp" against "a.b.corp",
      // the try at ".b" fails, and the star grows until it covers "a.b".
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; it matches only if nothing but stars was left in the pattern.
  return p == pattern.size();
}

// Calls `each` with every entry of a list separated by `separators`, trimmed
// and non-empty, until it returns true; returns whether one did.
template <class Each>
bool anyEntry(std::string_view list, std::string_view separators, Each each) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    auto entry = trimAscii(list.substr(start, end - start));
    start = end + 1;
    if (!entry.empty() && each(entry)) return true;
  }
  return false;
}

constexpr std::string_view kListSeparators = "; \t\r\n";

// Atomic, so setting and reading it from different threads is no data race.
std::atomic<bool> automaticRefused{false};

}  // namespace

std::string proxyFor(std::string_view url) {
  auto target = targetOf(url);
  if (!target) return "";
  auto proxy = proxyVariable(*target);
  // The empty string stands for every direct case, so a caller that must tell "no variable set"
  // from "exempted" has to ask proxyVariableSet, as planProxy does.
  if (!proxy || alwaysDirect(*target)) return "";
  if (auto noProxy = firstSet({"NO_PROXY", "no_proxy"});
      noProxy && noProxyMatches(*noProxy, target->host, target->port)) {
    return "";
  }
  // "host:port" is a common way to write it; the scheme is then http.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

bool proxyVariableSet(std::string_view url) {
  auto target = targetOf(url);
  return target && proxyVariable(*target).has_value();
}

bool proxyHasCredentials(std::string_view proxyUrl) {
  auto scheme = proxyUrl.find("://");
  std::string_view rest = scheme == std::string_view::npos ? proxyUrl : proxyUrl.substr(scheme + 3);
  // The last '@' ends the user information: a password may hold '/' or '@'
  // itself, as maskCredentials allows.
  auto at = rest.rfind('@');
  return at != std::string_view::npos && at > 0;
}

ProxyPlan planProxy(std::string_view url, bool automaticAvailable, const UserProxyConfig& user) {
  if (proxyVariableSet(url)) {
    std::string proxy = proxyFor(url);
    // The variable is set but the host is exempt or loopback: the plan is direct, and the system's
    // settings are not consulted.
    if (proxy.empty()) return {};
    return {ProxyPlan::Kind::Environment, proxy};
  }
  auto target = targetOf(url);
  if (!target || alwaysDirect(*target)) return {};
  // A host the user exempted from every proxy stays direct here too.
  if (auto noProxy = firstSet({"NO_PROXY", "no_proxy"});
      noProxy && noProxyMatches(*noProxy, target->host, target->port)) {
    return {};
  }
  if (automaticAvailable) return {ProxyPlan::Kind::Automatic, ""};
  // Only the kind is returned, without a proxy, because the script still has to be resolved for
  // this URL. The named proxy is not considered in this case.
  if (user.autoDetect || !trimAscii(user.autoConfigUrl).empty()) return {ProxyPlan::Kind::AutoConfig, ""};
  return namedProxyPlan(url, user.proxy, user.bypass);
}

ProxyPlan namedProxyPlan(std::string_view url, std::string_view list, std::string_view bypass) {
  auto target = targetOf(url);
  if (!target || alwaysDirect(*target) || bypassListMatches(bypass, target->host)) return {};
  std::string proxy = proxyForScheme(list, target->scheme);
  if (proxy.empty()) return {};
  return {ProxyPlan::Kind::Named, proxy};
}

std::string proxyForScheme(std::string_view list, std::string_view scheme) {
  std::string found;
  // Returning false from the callback moves on to the next entry. For "http=h:1;https=h2:2" and
  // scheme "https", the first key differs and is skipped; the second gives "h2:2".
  anyEntry(list, kListSeparators, [&](std::string_view entry) {
    // An entry without '=' serves every scheme, so one placed early in the list wins over a later
    // per-scheme entry.
    if (auto eq = entry.find('='); eq != std::string_view::npos) {
      if (asciiLower(trimAscii(entry.substr(0, eq))) != asciiLower(scheme)) return false;
      entry = trimAscii(entry.substr(eq + 1));
    }
    // WinHTTP speaks to a proxy in plain HTTP only.
    if (auto sep = entry.find("://"); sep != std::string_view::npos) {
      if (asciiLower(entry.substr(0, sep)) != "http") return false;
      entry.remove_prefix(sep + 3);
    }
    while (entry.ends_with("/")) entry.remove_suffix(1);
    if (entry.empty()) return false;
    auto [host, port] = splitHostPort(entry);
    if (host.empty()) return false;
    // splitHostPort removed the brackets of an IPv6 host; they go back on so that the port stays
    // distinguishable: "[::1]" becomes "[::1]:80".
    found = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + (port.empty() ? "80" : port);
    return true;
  });
  return found;
}

bool bypassListMatches(std::string_view list, std::string_view host) {
  std::string h = asciiLower(host);
  if (h.ends_with(".")) h.pop_back();
  // An empty host would otherwise match a "*" entry.
  if (h.empty()) return false;
  return anyEntry(list, ";, \t\r\n", [&](std::string_view entry) {
    std::string e = asciiLower(entry);
    // A bare IPv6 address has no dot either, so the colon test keeps it from counting as a local
    // name.
    if (e == "<local>") return h.find('.') == std::string::npos && h.find(':') == std::string::npos;
    if (auto sep = e.find("://"); sep != std::string::npos) e.erase(0, sep + 3);
    return globMatches(e, h);
  });
}

void setAutomaticProxyRefused(bool refused) { automaticRefused.store(refused); }

bool automaticProxyRefused() { return automaticRefused.load(); }

ProxyLogonHook proxyLogonHook = nullptr;

}  // namespace tarvik
