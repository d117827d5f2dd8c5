#pragma once
// The proxy rules of `get`: the environment's variables first, then the
// system's own settings (the Windows layer reads them; the rules that pick a
// proxy from them live here, where they are tested on every platform).

#include <string>
#include <string_view>

namespace tarvik {

// The proxy for `url` from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case
// first, then lower case); "" for a direct connection. Loopback hosts and
// localhost are always direct.
std::string proxyFor(std::string_view url);

// Whether a proxy variable for `url`'s scheme is set: the environment then
// decides alone, even where proxyFor says direct.
bool proxyVariableSet(std::string_view url);

// Whether a proxy URL carries a user name (and so credentials to answer a 407).
bool proxyHasCredentials(std::string_view proxyUrl);

// The per-user proxy settings, as WinHttpGetIEProxyConfigForCurrentUser
// reports them.
struct UserProxyConfig {
  bool autoDetect = false;    // find a configuration script on the network (WPAD)
  std::string autoConfigUrl;  // a configuration script's URL; "" for none
  std::string proxy;          // "host:port", or per scheme "http=h:p;https=h:p"; "" for none
  std::string bypass;         // hosts reached directly: "*.corp;intranet;<local>"
};

// How one request reaches the network.
struct ProxyPlan {
  enum class Kind {
    Direct,       // no proxy
    Environment,  // proxy: the URL from proxyFor
    Automatic,    // the system's automatic proxy type decides
    AutoConfig,   // a configuration script decides: the layer resolves it per URL
    Named,        // proxy: "host:port" from the system's settings
  };
  Kind kind = Kind::Direct;
  std::string proxy;
};

// The plan for `url`, in this order: the environment's variables (as
// proxyFor, whenever proxyVariableSet); loopback hosts, localhost and hosts
// that NO_PROXY names direct;
// the system's automatic proxy type where the system has it; else the
// per-user settings: a script to resolve (auto-detect or its URL), else the
// named proxy for the scheme unless the bypass list names the host; else
// direct.
ProxyPlan planProxy(std::string_view url, bool automaticAvailable, const UserProxyConfig& user);

// The plan for `url` from a proxy list and bypass list as Windows writes them
// (the per-user settings, or a configuration script's answer): Named, or
// Direct when the list has no proxy for the scheme or the bypass list names
// the host.
ProxyPlan namedProxyPlan(std::string_view url, std::string_view list, std::string_view bypass);

// From a Windows proxy list ("h:p", "h:p;h2:p2", "http=h:p;https=h2:p2",
// entries also separated by white space, an entry possibly "http://h:p"),
// the first proxy for `scheme` as "host:port" (port 80 when none is given);
// "" when there is none. A per-scheme list without an entry for the scheme
// has none.
std::string proxyForScheme(std::string_view list, std::string_view scheme);

// Whether a Windows bypass list (entries separated by ';', ',' or white
// space; '*' matches any run of characters; "<local>" matches a host name
// without a dot) names `host`, case aside.
bool bypassListMatches(std::string_view list, std::string_view host);

// The seam through which a test meets a system without the automatic proxy
// type (Windows before 8.1, where WinHttpOpen refuses it with
// ERROR_INVALID_PARAMETER): while set, the Windows layer takes it as missing
// and the per-user settings decide. Nothing else reads it.
void setAutomaticProxyRefused(bool refused);
bool automaticProxyRefused();

// The seam through which a test meets a proxy that takes the Windows login
// (Negotiate or NTLM), which Wine's WinHTTP cannot answer: while set, the
// Windows layer calls it in place of asking WinHTTP to answer with the
// logged-on user's own credentials, with the request's handle and the
// WINHTTP_AUTH_SCHEME_* chosen, and takes false as WinHTTP's refusal (its
// last error set). Null in the program; nothing else reads it.
using ProxyLogonHook = bool (*)(void* request, unsigned long scheme);
extern ProxyLogonHook proxyLogonHook;

}  // namespace tarvik
