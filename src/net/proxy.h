#pragma once
// The proxy rules of `get`, from the environment alone.

#include <string>
#include <string_view>

namespace tarvik {

// The proxy for `url` from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case
// first, then lower case); "" for a direct connection. Loopback hosts and
// localhost are always direct.
std::string proxyFor(std::string_view url);

}  // namespace tarvik
