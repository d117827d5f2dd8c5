/* What Wine's WinHTTP does with an open type (argv[1]: 0 default, 1 none,
 * 3 named, 4 automatic) and the per-user proxy settings. Not part of any
 * build; to run it:
 *   x86_64-w64-mingw32-gcc -municode -o auto.exe winhttp_auto_probe.c -lwinhttp
 *   wine auto.exe 4 HOST PORT
 * Seen with Wine 8: type 4 opens but requests go direct whatever the user's
 * settings; WinHttpGetIEProxyConfigForCurrentUser reads only
 * Internet Settings\Connections\DefaultConnectionSettings (not ProxyEnable or
 * ProxyServer), and a prefix without settings reports auto-detect, which
 * fails in under a second with 12180.
 */
#include <windows.h>
#include <winhttp.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c = {0};
  BOOL ok = WinHttpGetIEProxyConfigForCurrentUser(&c);
  printf("IE config: ok=%d autoDetect=%d pac=%ls proxy=%ls bypass=%ls\n", ok, c.fAutoDetect,
         c.lpszAutoConfigUrl ? c.lpszAutoConfigUrl : L"-", c.lpszProxy ? c.lpszProxy : L"-", c.lpszProxyBypass ? c.lpszProxyBypass : L"-");
  HINTERNET s = WinHttpOpen(L"probe", _wtoi(argv[1]), NULL, NULL, 0);
  printf("open type %d: %p (%lu)\n", _wtoi(argv[1]), s, s ? 0 : GetLastError());
  HINTERNET cn = WinHttpConnect(s, argv[2], (INTERNET_PORT)_wtoi(argv[3]), 0);
  HINTERNET r = WinHttpOpenRequest(cn, L"GET", L"/fault/bytes/10", NULL, NULL, NULL, WINHTTP_FLAG_SECURE);
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  DWORD t0 = GetTickCount();
  BOOL ok2 = WinHttpSendRequest(r, NULL, 0, NULL, 0, 0, 0) && WinHttpReceiveResponse(r, NULL);
  DWORD code = 0, size = sizeof code;
  if (ok2) WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, NULL, &code, &size, NULL);
  printf("request: ok=%d err=%lu status=%lu in %lu ms\n", ok2, ok2 ? 0 : GetLastError(), code, GetTickCount() - t0);
  if (c.fAutoDetect) {
    WINHTTP_AUTOPROXY_OPTIONS o = {0}; WINHTTP_PROXY_INFO pi = {0};
    o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT; o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    t0 = GetTickCount();
    BOOL g = WinHttpGetProxyForUrl(s, L"https://vm/", &o, &pi);
    printf("GetProxyForUrl autodetect: %d err=%lu type=%lu proxy=%ls in %lu ms\n", g, g ? 0 : GetLastError(), pi.dwAccessType, pi.lpszProxy ? pi.lpszProxy : L"-", GetTickCount() - t0);
  }
  return 0;
}
