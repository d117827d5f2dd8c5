#pragma once
// Authenticode signing of the setup program with the publisher's code-signing
// certificate. osslsigncode does the signing as a child process; this side
// checks what goes in, keeps the password out of every command line and
// message, and replaces the target only with a whole signed file.

#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// The child program that signs; found through PATH.
inline constexpr const char* kCodeSigner = "osslsigncode";

struct SignExeRequest {
  std::string exe;           // the PE file to sign
  std::string pkcs12;        // the certificate with its private key, PKCS#12
  std::string passwordFile;  // the PKCS#12 password; only osslsigncode reads it
  std::string timestampUrl;  // an RFC 3161 time-stamp server; empty for none
  std::string out;           // where the signed file goes; empty: in place of exe
};

struct SignedExe {
  std::string file;    // the signed file
  std::string signer;  // the certificate's subject, as osslsigncode shows it; empty when unknown
  std::string digest;  // the signature's digest algorithm, as osslsigncode shows it; empty when unknown
};

// No error when `data` is a PE image: the "MZ" header, "PE\0\0" where it
// points, and a PE32 or PE32+ optional header. Otherwise the error says
// which of them is missing.
Result<void> checkPeImage(std::string_view data);

// The build settings' placeholders: the product web page a build has
// unless TARVIK_WEB_PAGE names the real one, and the development key's
// public text, which only test builds trust.
inline constexpr std::string_view kPlaceholderWebPage = "https://tarvik-edit.example/";
inline constexpr std::string_view kDevelopmentKeyText = "MCowBQYDK2VwAyEARMdNU47E9az4Zs49imuWmvekRsQ9zmploqdo+ofIH+Q=";

// No error unless `data` is a release build (one that does not trust the
// development key) that carries the placeholder web page, which its users
// would be sent to: the error says so and how to build it.
Result<void> checkWebPage(std::string_view data);

// Signs request.exe with a SHA-256 digest (and a time-stamp from the server,
// when one is given) into request.out, or in its place. osslsigncode writes
// into a private scratch folder; the target is then replaced in one rename,
// so on any failure it holds what it held before, and no partial file is
// left anywhere. The error names the file and the cause: not a PE file, a
// release build with the placeholder web page (checkWebPage), osslsigncode missing, a password that does not open the
// certificate, a time-stamp server that did not answer, or osslsigncode's own first line.
Result<SignedExe> signExe(const SignExeRequest& request);

}  // namespace tarvik
