/* What Wine's WinHTTP does with a proxy that asks for a password, and with
 * the automatic proxy type. Not part of any build; to run it:
 *   x86_64-w64-mingw32-gcc -municode -o probe.exe winhttp_proxy_probe.c -lwinhttp
 *   wine probe.exe                                   (open types, per-user settings)
 *   wine probe.exe PROXY:PORT HOST PORT              (a tunnel, no credentials)
 *   wine probe.exe PROXY:PORT HOST PORT user:pass    (credentials as options)
 *   wine probe.exe PROXY:PORT HOST PORT user:pass user pass  (and SetCredentials)
 * against tinyproxy with "BasicAuth user pass" and the test server. Seen with
 * Wine 8: credentials never reach the CONNECT (first send 12157, the
 * SetCredentials resend 12152), while WinHttpQueryAuthSchemes does report
 * the proxy's Basic challenge.
 */
#include <windows.h>
#include <winhttp.h>
#include <stdio.h>
static const wchar_t* nz(const wchar_t* s) { return s ? s : L"(null)"; }
static DWORD status(HINTERNET r) {
  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, NULL, &code, &size, NULL))
    printf("  query status failed %lu\n", GetLastError());
  return code;
}
static void sendOnce(HINTERNET r, const char* what) {
  BOOL s = WinHttpSendRequest(r, NULL, 0, NULL, 0, 0, 0);
  DWORD e1 = s ? 0 : GetLastError();
  BOOL rr = s && WinHttpReceiveResponse(r, NULL);
  DWORD e2 = rr ? 0 : GetLastError();
  printf("%s: send=%d(%lu) receive=%d(%lu) status=%lu\n", what, s, e1, rr, e2, status(r));
}
int wmain(int argc, wchar_t** argv) {
  HINTERNET a = WinHttpOpen(L"probe", 4 /* WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY */, NULL, NULL, 0);
  printf("WinHttpOpen(AUTOMATIC_PROXY): %p error %lu\n", a, a ? 0 : GetLastError());
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c = {0};
  BOOL ok = WinHttpGetIEProxyConfigForCurrentUser(&c);
  printf("IE config: ok=%d error=%lu autoDetect=%d pac=%ls proxy=%ls bypass=%ls\n", ok, ok ? 0 : GetLastError(),
         c.fAutoDetect, nz(c.lpszAutoConfigUrl), nz(c.lpszProxy), nz(c.lpszProxyBypass));
  if (argc < 4) return 0;
  /* argv: proxy host path [user pass] ; url https://host:port(argv[2]) */
  HINTERNET s = WinHttpOpen(L"probe", WINHTTP_ACCESS_TYPE_NAMED_PROXY, argv[1], NULL, 0);
  HINTERNET cn = WinHttpConnect(s, argv[2], (INTERNET_PORT)_wtoi(argv[3]), 0);
  HINTERNET r = WinHttpOpenRequest(cn, L"GET", L"/fault/bytes/10", NULL, NULL, NULL, WINHTTP_FLAG_SECURE);
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  if (argc == 5) { /* argv[4] = "user:pass" via options before the first send */
    wchar_t* colon = wcschr(argv[4], L':'); *colon = 0;
    BOOL u = WinHttpSetOption(r, WINHTTP_OPTION_PROXY_USERNAME, argv[4], wcslen(argv[4]));
    BOOL p = WinHttpSetOption(r, WINHTTP_OPTION_PROXY_PASSWORD, colon + 1, wcslen(colon + 1));
    printf("options user=%d password=%d\n", u, p);
  }
  sendOnce(r, "first");
  if (argc >= 6) {
    DWORD supported = 0, first = 0, target = 0;
    BOOL q = WinHttpQueryAuthSchemes(r, &supported, &first, &target);
    printf("QueryAuthSchemes=%d(%lu) supported=%lx first=%lx target=%lx\n", q, q ? 0 : GetLastError(), supported, first, target);
    BOOL sc = WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, argv[4], argv[5], NULL);
    printf("SetCredentials=%d(%lu)\n", sc, sc ? 0 : GetLastError());
    sendOnce(r, "second");
    HINTERNET r2 = WinHttpOpenRequest(cn, L"GET", L"/fault/bytes/10", NULL, NULL, NULL, WINHTTP_FLAG_SECURE);
    WinHttpSetOption(r2, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    sc = WinHttpSetCredentials(r2, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, argv[4], argv[5], NULL);
    printf("fresh request SetCredentials=%d(%lu)\n", sc, sc ? 0 : GetLastError());
    sendOnce(r2, "fresh");
  }
  return 0;
}
