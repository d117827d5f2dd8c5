/*
 * Splits URI references into components, and resolves a redirect's Location against the URL that
 * was requested. resolveLocation splits both strings with splitUri, picks each component from one
 * or the other, cleans the path with removeDotSegments and reassembles the result with joinUri.
 * Absent and empty components stay distinct throughout.
 */
#include "url.h"

#include <cctype>

#include "text.h"

namespace tarvik {

UriParts splitUri(std::string_view s) {
  UriParts p;
  // The fragment is cut off first because it may contain '?', and the query next because it may
  // contain ':' or '/'. "a#b?c" has fragment "b?c" and no query.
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
      // A '/' before the colon also fails here, so "a/b:c" is a path without a scheme.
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

namespace {

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Removes two of the three characters, leaving the slash that begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written along with its slash: for "/a/b/../c", "/a/b" shrinks to
      // "/a" and the result is "/a/c". With nothing written yet, "/../x" simply stays at the root.
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash so that it moves together with its segment; otherwise
      // nothing would be consumed and the loop would not end.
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
  // Tests presence, not emptiness, so "a?" keeps its question mark.
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string resolveLocation(std::string_view base, std::string_view location) {
  UriParts b = splitUri(trimAscii(base));
  UriParts r = splitUri(trimAscii(location));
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
          // The last segment of the base is replaced: "/a/b" with "c" merges to "/a/c".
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

}  // namespace tarvik
