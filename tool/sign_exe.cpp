#include "sign_exe.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "files.h"
#include "fspath.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "scratch_folder.h"
#include "text.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

std::uint32_t littleEndian(std::string_view data, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trimAscii(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line of osslsigncode's output that says what went wrong: its first
// line that speaks of a failure (the last one, "Failed", says nothing more),
// or else its first line.
std::string causeLine(std::string_view output) {
  std::string first;
  for (auto line : linesOf(output)) {
    if (line.empty()) continue;
    if (first.empty()) first = line;
    const std::string lower = asciiLower(line);
    if (lower != "failed" && (has(lower, "fail") || has(lower, "error") || has(lower, "unable"))) {
      return std::string(line);
    }
  }
  return first;
}

// What a failed signing run means for the publisher. osslsigncode reads the
// password file itself, and never prints the password.
std::string signingError(const SignExeRequest& request, const RunOutput& ran) {
  const std::string cause = causeLine(ran.output);
  const std::string detail =
      " (" + std::string(kCodeSigner) + ": " + (cause.empty() ? ran.outcome.error() : cause) + ")";
  if (has(ran.output, "Failed to read PKCS#12")) return request.pkcs12 + ": cannot be read" + detail;
  if (has(ran.output, "PKCS#12")) {
    return request.pkcs12 + ": the password in " + request.passwordFile +
           " does not open it, or it is not a PKCS#12 file" + detail;
  }
  if (has(ran.output, "Failed to read password")) return request.passwordFile + ": cannot be read" + detail;
  if (!request.timestampUrl.empty() && has(asciiLower(ran.output), "timestamp")) {
    return "the time-stamp server " + request.timestampUrl + " gave no time-stamp" + detail;
  }
  return "sign " + request.exe + ": " + ran.outcome.error() + detail;
}

// The value after the first "`label`:" line of osslsigncode's output; "" when there is none.
std::string shown(std::string_view output, std::string_view label) {
  for (auto line : linesOf(output)) {
    if (!line.starts_with(label)) continue;
    auto rest = line.substr(label.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !trimAscii(rest.substr(0, colon)).empty()) continue;
    return std::string(trimAscii(rest.substr(colon + 1)));
  }
  return "";
}

// Whether the PE image `data` has a certificate table, where its signature lies.
bool hasCertificateTable(std::string_view data) {
  const std::size_t optional = littleEndian(data, 0x3C, 4) + 24;
  // The table's entry is the fifth of the data directories, which follow the
  // first 96 bytes of a PE32 optional header and 112 of a PE32+ one.
  const std::size_t entry = optional + (littleEndian(data, optional, 2) == 0x20B ? 112 : 96) + 4 * 8;
  return entry + 8 <= data.size() && littleEndian(data, entry + 4, 4) != 0;
}

unsigned modeOf(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(fsPath(path), ec);
  if (ec) return 0755;
  return static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

}  // namespace

Result<void> checkPeImage(std::string_view data) {
  if (data.size() < 64 || !data.starts_with("MZ")) return Error{"no MZ header"};
  const std::size_t pe = littleEndian(data, 0x3C, 4);
  // "PE\0\0", the 20-byte file header, then the optional header's magic.
  if (pe > data.size() || data.size() - pe < 4 + 20 + 2 || data.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return Error{"no PE header where the MZ header points"};
  }
  const auto magic = littleEndian(data, pe + 24, 2);
  if (magic != 0x10B && magic != 0x20B) return Error{"no PE32 or PE32+ optional header"};
  return {};
}

Result<void> checkWebPage(std::string_view data) {
  // A test build trusts the development key and may keep the placeholder;
  // a release build would open it from the done page, name it on the
  // signature error page and write it into the uninstall entry.
  if (!has(data, kPlaceholderWebPage) || has(data, kDevelopmentKeyText)) return {};
  return Error{"a release build that carries the placeholder web page " + std::string(kPlaceholderWebPage) +
               ", which its users would be sent to; build it with -DTARVIK_WEB_PAGE=<the product's web page>"};
}

Result<SignedExe> signExe(const SignExeRequest& request) {
  auto data = readFile(request.exe);
  if (!data) return Error{data.error()};
  if (auto pe = checkPeImage(*data); !pe) return Error{request.exe + ": not a PE file: " + pe.error()};
  if (auto page = checkWebPage(*data); !page) return Error{request.exe + ": " + page.error()};
  if (!findProgram(kCodeSigner)) {
    return Error{std::string(kCodeSigner) + " is not on PATH; install it (Debian: apt-get install osslsigncode)"};
  }

  auto scratch = ScratchFolder::create(fs::temp_directory_path(), "tarvik-sign-");
  if (!scratch) return Error{scratch.error()};
  const std::string signedCopy = joinPath({scratch->str(), "signed.exe"}, pathSeparator());
  std::vector<std::string> args = {"sign", "-pkcs12", request.pkcs12, "-readpass", request.passwordFile,
                                   "-h",   "sha256"};
  if (!request.timestampUrl.empty()) args.insert(args.end(), {"-ts", request.timestampUrl});
  args.insert(args.end(), {"-in", request.exe, "-out", signedCopy});
  const auto ran = run(kCodeSigner, args);
  if (!ran.outcome) return Error{signingError(request, ran)};

  auto signedData = readFile(signedCopy);
  if (!signedData) return Error{signedData.error()};
  if (!checkPeImage(*signedData) || !hasCertificateTable(*signedData)) {
    return Error{"sign " + request.exe + ": " + kCodeSigner + " wrote no signed PE file"};
  }
  // Only for the report: the certificate is not expected to chain to a root
  // that this machine trusts, so verify's own verdict is of no use here.
  const auto shownSignature = run(kCodeSigner, {"verify", "-in", signedCopy});

  const std::string target = request.out.empty() ? request.exe : request.out;
  if (auto written = writeFileAtomic(target, *signedData, modeOf(request.exe)); !written) {
    return Error{written.error()};
  }
  return SignedExe{target, shown(shownSignature.output, "Subject"),
                   shown(shownSignature.output, "Message digest algorithm")};
}

}  // namespace tarvik
