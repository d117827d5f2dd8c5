#include "proxy.h"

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
    if (value && !trimAscii(*value).empty()) return std::string(trimAscii(*value));
  }
  return std::nullopt;
}

// Host (lower case, without IPv6 brackets) and port text of an authority.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return {asciiLower(hostport.substr(1)), ""};
    auto rest = hostport.substr(close + 1);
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
    if (!ep.empty() && ep != port) continue;
    std::string_view e = eh;
    if (e.substr(0, 2) == "*.") e.remove_prefix(2);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    if (e.ends_with(".")) e.remove_suffix(1);
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

}  // namespace

std::string proxyFor(std::string_view url) {
  UriParts u = splitUri(trimAscii(url));
  if (!u.scheme || !u.authority) return "";
  std::string scheme = asciiLower(*u.scheme);
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = firstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = firstSet({"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) return "";

  std::string_view authority = *u.authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto [host, port] = splitHostPort(authority);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.empty() || isLoopback(host)) return "";
  if (auto noProxy = firstSet({"NO_PROXY", "no_proxy"}); noProxy && noProxyMatches(*noProxy, host, port)) {
    return "";
  }
  // "host:port" is a common way to write it; the scheme is then http.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace tarvik
