#pragma once
// URLs as the two layers of `get` need them: redirects and their targets.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// A URI reference split into its five components (RFC 3986, appendix B).
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UriParts splitUri(std::string_view s);

// Whether a response with this status and a Location header is followed:
// 301, 302, 303, 307 and 308.
bool isRedirect(long code);

// The absolute URL that a redirect's Location names, resolved against the URL
// of the request that got it (RFC 3986, section 5.2). An absolute Location is
// returned as it is; a fragment of `base` is not inherited.
std::string resolveLocation(std::string_view base, std::string_view location);

}  // namespace tarvik
