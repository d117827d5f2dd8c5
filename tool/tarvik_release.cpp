#include "tarvik_release.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "check_sources.h"
#include "files.h"
#include "fingerprint.h"
#include "freshness.h"
#include "fspath.h"
#include "locations.h"
#include "manifest.h"
#include "paths.h"
#include "platform.h"
#include "publish.h"
#include "settings.h"
#include "sign_exe.h"
#include "signature.h"
#include "signing_key.h"
#include "sources.h"
#include "text.h"
#include "twin_archive.h"
#include "url.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyFile = "signing-key.pem";
constexpr const char* kPublicKeyFile = "signing-key.pub.txt";

const char kUsage[] = "usage: tarvik-release COMMAND [OPTIONS]\n"
                      "\n"
                      "Makes release channels that the Tarvik Edit setup program accepts.\n"
                      "\n"
                      "commands:\n"
                      "  keygen         make a new Ed25519 signing key pair\n"
                      "  manifest       print a release manifest for component archives\n"
                      "  sign           print the detached signature of a manifest\n"
                      "  verify         check a manifest and signature as the installer does\n"
                      "  fingerprint    print the key (fingerprint) of installed files\n"
                      "  publish        write a whole signed release into a channel tree\n"
                      "  promote        sign a published release afresh and point the channel at it\n"
                      "  check-sources  fetch the channel from each of its sources as installers do\n"
                      "  sign-exe       sign the setup program with the code-signing certificate\n"
                      "\n"
                      "tarvik-release COMMAND --help describes a command. Exit status: 0 done,\n"
                      "1 failed (or, for verify, an invalid signature; for check-sources, a source\n"
                      "that differs), 2 bad usage, an unreadable file or a malformed key.\n";

struct Args {
  std::string command;
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> operands;
  const std::string* one(const std::string& option) const {
    auto it = options.find(option);
    return it == options.end() ? nullptr : &it->second.front();
  }
  std::vector<std::string> all(const std::string& option) const {
    auto it = options.find(option);
    return it == options.end() ? std::vector<std::string>{} : it->second;
  }
};

// Every option takes a value, but a flag, which takes none.
struct Option {
  const char* name;
  bool required = false;
  bool repeatable = false;
  bool flag = false;
};

struct Command {
  const char* name;
  // "{channel}", "{repo}", "{rawHost}", "{key}" and "{mirrors}" stand for the
  // build settings.
  const char* help;
  std::vector<Option> options;
  int (*run)(const Args&);
};

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(const std::string& command, const std::string& message, int status) {
  write(stderr, "tarvik-release: " + command + ": " + message + "\n");
  return status;
}

int usageError(const std::string& command, const std::string& message) {
  return fail(command, message + " (see tarvik-release " + command + " --help)", kExitUsage);
}

void warn(const std::string& command, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) write(stderr, "tarvik-release: " + command + ": warning: " + w + "\n");
}

void note(const std::string& command, const std::vector<std::string>& notes) {
  for (const auto& n : notes) write(stderr, "tarvik-release: " + command + ": note: " + n + "\n");
}

// An input file's content; no value after reporting it as unreadable.
std::optional<std::string> readInput(const Args& args, const std::string& path) {
  auto data = readFile(path);
  if (!data) {
    fail(args.command, data.error(), kExitUsage);
    return std::nullopt;
  }
  return std::move(*data);
}

std::optional<SigningKey> readKey(const Args& args, const std::string& path) {
  auto pem = readInput(args, path);
  if (!pem) return std::nullopt;
  auto key = parsePrivateKeyPem(*pem);
  sodium_memzero(pem->data(), pem->size());
  if (!key) {
    fail(args.command, path + ": " + key.error(), kExitUsage);
    return std::nullopt;
  }
  return *key;
}

std::optional<ComponentArchive> readArchive(const Args& args, std::string name, std::string path, std::string url) {
  auto data = readInput(args, path);
  if (!data) return std::nullopt;
  return ComponentArchive{std::move(name), std::move(path), Bytes(data->begin(), data->end()), std::move(url)};
}

// ---------------------------------------------------------------------------

int keygen(const Args& args) {
  const std::string& out = *args.one("--out");
  const char sep = pathSeparator();
  const std::string keyFile = joinPath({out, kKeyFile}, sep);
  const std::string publicFile = joinPath({out, kPublicKeyFile}, sep);
  std::error_code ec;
  for (const auto& file : {keyFile, publicFile}) {
    if (fs::exists(fs::symlink_status(fsPath(file), ec))) {
      return fail(args.command, file + ": exists already; keygen never overwrites a key", kExitFailed);
    }
  }
  fs::create_directories(fsPath(out), ec);
  if (ec) return fail(args.command, "create folder " + out + ": " + ec.message(), kExitFailed);

  auto key = generateKey();
  if (!key) return fail(args.command, key.error(), kExitFailed);
  std::string pem = privateKeyPem(*key);
  auto written = writeFileAtomic(keyFile, pem, 0600, Existing::Keep);
  sodium_memzero(pem.data(), pem.size());
  sodium_memzero(key->secretKey.data(), key->secretKey.size());
  if (!written) return fail(args.command, written.error(), kExitFailed);
  const std::string text = publicKeyText(*key);
  if (auto pub = writeFileAtomic(publicFile, text + "\n", 0644, Existing::Keep); !pub) {
    fs::remove(fsPath(keyFile), ec);  // half a key pair is no key pair
    return fail(args.command, pub.error(), kExitFailed);
  }
  write(stdout, text + "\n");
  return kExitOk;
}

// The value of --expires, a whole number of days from 1 to kMaxExpiryDays;
// none without the option.
Result<std::optional<std::int64_t>> expiryDays(const Args& args) {
  const std::string* text = args.one("--expires");
  if (!text) return std::optional<std::int64_t>();
  const bool digits = !text->empty() && text->size() <= 6 && text->find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoll(*text) < 1 || std::stoll(*text) > kMaxExpiryDays) {
    return Error{"--expires " + *text + ": give a number of days, 1 to " + std::to_string(kMaxExpiryDays)};
  }
  return std::optional<std::int64_t>(std::stoll(*text));
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The URLs of a component whose archive lies at `url`: below each mirror base
// URL, the file name that ends the path of `url`. Error when that path has none.
Result<std::vector<std::string>> mirrorsOf(const std::string& url, const std::vector<std::string>& bases) {
  if (bases.empty()) return std::vector<std::string>{};
  const std::string path = splitUri(url).path;
  const std::string file = path.substr(path.rfind('/') + 1);
  if (file.empty()) return Error{"--mirror: the URL " + url + " ends in no file name to find below a mirror"};
  std::vector<std::string> mirrors;
  for (const auto& base : bases) mirrors.push_back(urlBelow(base, file));
  return mirrors;
}

// "ZIP=URL": the archive's path and the URL, split at the first "=".
std::optional<std::pair<std::string, std::string>> splitArchive(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  return std::pair{value.substr(0, eq), value.substr(eq + 1)};
}

int manifest(const Args& args) {
  struct Named {
    std::string name, zip, url;
  };
  std::vector<Named> named;
  std::set<std::string> seen;
  auto add = [&](const std::string& option, std::string name, const std::string& value) {
    auto parts = splitArchive(value);
    if (!parts) return usageError(args.command, option + " " + value + ": expected ZIP=URL");
    if (name.empty()) return usageError(args.command, option + " " + value + ": expected NAME=ZIP=URL");
    if (!seen.insert(name).second) return usageError(args.command, "component \"" + name + "\" is given twice");
    named.push_back({std::move(name), parts->first, parts->second});
    return kExitOk;
  };
  if (int s = add("--core", "core", *args.one("--core"))) return s;
  if (auto ffmpeg = args.one("--ffmpeg")) {
    if (int s = add("--ffmpeg", "ffmpeg", *ffmpeg)) return s;
  }
  for (const auto& value : args.all("--component")) {
    auto eq = value.find('=');
    if (eq == std::string::npos) return usageError(args.command, "--component " + value + ": expected NAME=ZIP=URL");
    if (int s = add("--component", value.substr(0, eq), value.substr(eq + 1))) return s;
  }

  const std::vector<std::string> mirrorBases = args.all("--mirror");
  if (auto usable = checkMirrorBaseUrls(mirrorBases, ""); !usable) return usageError(args.command, usable.error());
  const std::string channel = args.one("--channel") ? *args.one("--channel") : settings.channel;
  const auto days = expiryDays(args);
  if (!days) return usageError(args.command, days.error());
  std::vector<std::string> stampWarnings;  // none without a tree to look in
  auto stamp = stampFor("", channel, now(), *days, stampWarnings);
  if (!stamp) return fail(args.command, stamp.error(), kExitFailed);

  std::vector<ComponentArchive> archives;
  for (auto& n : named) {
    auto mirrors = mirrorsOf(n.url, mirrorBases);
    if (!mirrors) return usageError(args.command, mirrors.error());
    auto archive = readArchive(args, n.name, n.zip, n.url);
    if (!archive) return kExitUsage;
    archive->mirrors = std::move(*mirrors);
    archives.push_back(std::move(*archive));
  }
  auto made = makeManifest(*args.one("--version"), archives, *stamp);
  if (!made) return fail(args.command, made.error(), kExitFailed);
  // Each twin beside its zip, where the manifest's twin URL expects it
  // beside the zip's URL.
  for (const auto& n : named) {
    auto found = made->twins.find(n.name);
    if (found == made->twins.end()) continue;
    const Bytes& twin = found->second;
    const std::string path = twinPlace(n.zip);
    if (auto written =
            writeFileAtomic(path, {reinterpret_cast<const char*>(twin.data()), twin.size()}, 0644, Existing::Replace);
        !written) {
      return fail(args.command, written.error(), kExitFailed);
    }
  }
  note(args.command, made->notes);
  warn(args.command, made->warnings);
  write(stdout, made->text);
  return kExitOk;
}

int sign(const Args& args) {
  if (args.operands.size() != 1) return usageError(args.command, "expected one MANIFEST file");
  const std::string& path = args.operands[0];
  auto key = readKey(args, *args.one("--key"));
  if (!key) return kExitUsage;
  auto text = readInput(args, path);
  if (!text) return kExitUsage;
  // Signing vouches for the manifest: one the installer would refuse after
  // verifying it is a mistake to catch here, not on the users' machines.
  auto release = parseRelease(*text);
  if (!release) return fail(args.command, path + ": not a release manifest: " + release.error(), kExitFailed);
  auto core = release->Components.find("core");
  if (core == release->Components.end() || core->second.URL.empty()) {
    return fail(args.command, path + ": the manifest has no \"core\" component with a URL", kExitFailed);
  }
  write(stdout, signDocument(*text, *key) + "\n");
  return kExitOk;
}

// What a manifest says of its freshness, in the words a publisher checks it by.
std::string describeFreshness(const Release& release, std::int64_t now) {
  auto when = [](std::int64_t t) { return utcText(t) + " (" + std::to_string(t) + ")"; };
  std::string text = "channel:   ";
  text += release.Channel ? *release.Channel + "\n" : "none given; accepted on every channel\n";
  text += "published: ";
  if (!release.Published) {
    text += "none given; refused once a manifest with a publication time was accepted\n";
  } else {
    text += when(*release.Published);
    if (aheadOfClock(*release.Published, now)) {
      text += ", more than " + std::to_string(kMaxPublishedAhead / 3600) +
              " hours ahead of this computer's clock: installers refuse it";
    }
    text += "\n";
  }
  text += "expires:   ";
  if (!release.Expires) {
    text += "never\n";
  } else {
    text += when(*release.Expires) + (*release.Expires < now ? ", expired already\n" : "\n");
  }
  return text;
}

// Where the installer finds each component, in the order it tries them.
std::string describeSources(const Release& release) {
  std::string text;
  for (const auto& [name, comp] : release.Components) {
    text += "component: " + name + ", " + std::to_string(comp.Size) + " bytes\n";
    text += "url:       " + comp.URL + "\n";
    for (const auto& mirror : comp.Mirrors) text += "mirror:    " + mirror + "\n";
    if (comp.Twin) {
      text += "twin:      " + comp.Twin->Method + ", " + std::to_string(comp.Twin->Size) + " bytes, sha256 " +
              comp.Twin->Sha256 + (takesTwin(comp) ? "" : " (a method this installer does not read)") + "\n";
      text += "twin url:  " + comp.Twin->URL + "\n";
      for (const auto& mirror : comp.Twin->Mirrors) text += "twin mirror: " + mirror + "\n";
    }
  }
  return text;
}

int verifyCommand(const Args& args) {
  if (args.operands.size() != 2) return usageError(args.command, "expected MANIFEST and SIG files");
  const std::string& keyText = *args.one("--public-key");
  if (!parsePublicKey(keyText)) {
    return fail(args.command,
                "--public-key: not an Ed25519 public key text (60 characters of Base64 of a DER SubjectPublicKeyInfo)",
                kExitUsage);
  }
  auto manifestText = readInput(args, args.operands[0]);
  if (!manifestText) return kExitUsage;
  auto signature = readInput(args, args.operands[1]);
  if (!signature) return kExitUsage;
  const bool valid = verify(*manifestText, *signature, keyText);
  write(stdout, valid ? "valid\n" : "invalid\n");
  auto release = parseRelease(*manifestText);
  if (!release) {
    write(stdout, "not a release manifest: " + release.error() + "\n");
  } else {
    write(stdout, describeFreshness(*release, now()) + describeSources(*release));
  }
  return valid ? kExitOk : kExitFailed;
}

int fingerprint(const Args& args) {
  const std::string& root = *args.one("--root");
  std::error_code ec;
  if (!fs::is_directory(fs::status(fsPath(root), ec))) return fail(args.command, root + ": not a folder", kExitUsage);
  std::vector<std::string> paths = args.operands;
  if (paths.empty()) {
    auto found = filesIn(root);
    if (!found) return fail(args.command, found.error(), kExitUsage);
    paths = std::move(*found);
  }
  const std::string key = partKey(root, paths);
  if (key.empty()) {
    // Which one it was: the first that cannot be read whole.
    for (const auto& path : paths) {
      const std::string full = joinBelow(root, path, pathSeparator());
      if (auto data = readFile(full); !data) return fail(args.command, data.error(), kExitUsage);
    }
    return fail(args.command, root + ": a file cannot be read", kExitUsage);
  }
  write(stdout, key + "\n");
  return kExitOk;
}

// The options publish and promote share, into `request` (whose version is
// set): where the tree lies and is served, the channel and repository, the
// expiry and the key. kExitOk, or the status after reporting what is wrong.
template <class Request>
int readTarget(const Args& args, Request& request) {
  request.baseUrl = *args.one("--base-url");
  request.outDir = *args.one("--out");
  request.channel = args.one("--channel") ? *args.one("--channel") : settings.channel;
  request.repo = args.one("--repo") ? *args.one("--repo") : settings.releaseRepo;
  request.now = now();
  if (auto names = checkPublishNames(request.version, request.channel, request.repo, request.baseUrl); !names) {
    return usageError(args.command, names.error());
  }
  const auto days = expiryDays(args);
  if (!days) return usageError(args.command, days.error());
  request.expiryDays = *days;
  auto key = readKey(args, *args.one("--key"));
  if (!key) return kExitUsage;
  request.key = *key;
  request.newKey = args.one("--new-key") != nullptr;
  return kExitOk;
}

int publish(const Args& args) {
  PublishRequest request;
  request.version = *args.one("--version");
  request.mirrorBaseUrls = args.all("--mirror");
  if (auto usable = checkMirrorBaseUrls(request.mirrorBaseUrls, *args.one("--base-url")); !usable) {
    return usageError(args.command, usable.error());
  }
  if (int status = readTarget(args, request); status != kExitOk) return status;
  auto core = readArchive(args, "core", *args.one("--core"), "");
  if (!core) return kExitUsage;
  request.core = std::move(*core);
  if (auto ffmpeg = args.one("--ffmpeg")) {
    auto archive = readArchive(args, "ffmpeg", *ffmpeg, "");
    if (!archive) return kExitUsage;
    request.ffmpeg = std::move(*archive);
  }
  auto published = publishRelease(request);
  sodium_memzero(request.key.secretKey.data(), request.key.secretKey.size());
  if (!published) return fail(args.command, published.error(), kExitFailed);
  note(args.command, published->notes);
  warn(args.command, published->warnings);
  write(stdout, "published " + request.version + "\n" + "release folder:  " + published->releaseFolder + "\n" +
                    "channel pointer: " + published->pointerFile + "\n" + "pointer URL:     " + published->pointerUrl +
                    "\n" + "manifest URL:    " + published->manifestUrl + "\n");
  return kExitOk;
}

int promote(const Args& args) {
  if (args.operands.size() != 1) return usageError(args.command, "expected one VERSION");
  PromoteRequest request;
  request.version = args.operands[0];
  if (auto mirrors = args.all("--mirror"); !mirrors.empty()) {
    if (auto usable = checkMirrorBaseUrls(mirrors, *args.one("--base-url")); !usable) {
      return usageError(args.command, usable.error());
    }
    request.mirrorBaseUrls = std::move(mirrors);
  }
  if (int status = readTarget(args, request); status != kExitOk) return status;
  auto promoted = promoteRelease(request);
  sodium_memzero(request.key.secretKey.data(), request.key.secretKey.size());
  if (!promoted) return fail(args.command, promoted.error(), kExitFailed);
  warn(args.command, promoted->warnings);
  write(stdout, "promoted " + request.version + " on channel " + request.channel + "\n" +
                    "channel pointer: " + promoted->pointerFile + "\n" + "pointer URL:     " + promoted->pointerUrl +
                    "\n" + "manifest URL:    " + promoted->manifestUrl + "\n");
  return kExitOk;
}

int checkSourcesCommand(const Args& args) {
  if (!args.operands.empty()) return usageError(args.command, "unexpected " + args.operands[0]);
  SourcesCheck check{.rawHost = args.one("--raw-host") ? *args.one("--raw-host") : settings.rawHost,
                     .repo = args.one("--repo") ? *args.one("--repo") : settings.releaseRepo,
                     .channel = args.one("--channel") ? *args.one("--channel") : settings.channel,
                     .publicKey = args.one("--public-key") ? *args.one("--public-key") : settings.releaseSigningKey,
                     .mirrors = {}};
  // The installer puts "https://" before the host as it stands: that must be
  // a source base already, with nothing for sourceBase to trim.
  const std::string endpoint = "https://" + check.rawHost;
  if (auto base = sourceBase(endpoint); check.rawHost.find("://") != std::string::npos || !base || *base != endpoint) {
    return usageError(args.command, "--raw-host " + check.rawHost +
                                        ": give a host, and a port or a path when needed, without " +
                                        "https://, a user name, a query or a trailing \"/\"");
  }
  // The names of a channel tree as publish takes them; no version is named here.
  if (auto names = checkPublishNames("1", check.channel, check.repo, endpoint); !names) {
    return usageError(args.command, names.error());
  }
  if (!parsePublicKey(check.publicKey)) {
    return usageError(args.command, "--public-key: not an Ed25519 public key text (60 characters of Base64 of a DER "
                                    "SubjectPublicKeyInfo)");
  }
  for (const auto& given : args.all("--source")) {
    auto base = sourceBase(given);
    if (!base) return usageError(args.command, "--source " + given + ": " + base.error());
    check.mirrors.push_back(*base);
  }
  if (check.mirrors.empty()) check.mirrors = settings.channelMirrors;

  const auto checked = checkSources(check, static_cast<std::time_t>(now()),
                                    [](std::string_view text) { write(stdout, std::string(text) + "\n"); });
  const std::string count = std::to_string(checked.asked) + (checked.asked == 1 ? " source" : " sources");
  if (checked.differ.empty()) {
    write(stdout, "the same signed release, every archive as signed, at all " + count + "\n");
    return kExitOk;
  }
  std::string names;
  for (const auto& name : checked.differ) names += (names.empty() ? "" : ", ") + name;
  return fail(args.command, std::to_string(checked.differ.size()) + " of " + count + " differ or failed: " + names,
              kExitFailed);
}

int signExeCommand(const Args& args) {
  if (!args.operands.empty())
    return usageError(args.command, "unexpected " + args.operands[0] + "; give the file as --exe");
  SignExeRequest request;
  request.exe = *args.one("--exe");
  request.pkcs12 = *args.one("--pkcs12");
  request.passwordFile = *args.one("--password-file");
  if (auto url = args.one("--timestamp-url")) {
    if (!startsWithIgnoringCase(*url, "http://") && !startsWithIgnoringCase(*url, "https://")) {
      return usageError(args.command, "--timestamp-url " + *url + ": expected an http:// or https:// URL");
    }
    request.timestampUrl = *url;
  }
  if (auto out = args.one("--out")) request.out = *out;
  // Unreadable inputs are reported here, as by every command; the password is
  // only checked for being readable, and its copy is wiped at once.
  for (const auto& file : {request.exe, request.pkcs12}) {
    if (!readInput(args, file)) return kExitUsage;
  }
  auto password = readInput(args, request.passwordFile);
  if (!password) return kExitUsage;
  sodium_memzero(password->data(), password->size());

  auto done = signExe(request);
  if (!done) return fail(args.command, done.error(), kExitFailed);
  auto orUnknown = [](const std::string& s) { return s.empty() ? std::string("not shown by ") + kCodeSigner : s; };
  write(stdout, "signed " + done->file + "\n" + "signer:     " + orUnknown(done->signer) + "\n" +
                    "digest:     " + orUnknown(done->digest) + "\n" +
                    "time-stamp: " + (request.timestampUrl.empty() ? "none" : request.timestampUrl) + "\n");
  return kExitOk;
}

// ---------------------------------------------------------------------------

const Command kCommands[] = {
    {"keygen",
     "usage: tarvik-release keygen --out DIR\n"
     "\n"
     "Makes a new Ed25519 key pair in DIR (created when missing):\n"
     "  DIR/signing-key.pem          the private key, PKCS#8 PEM as openssl writes it, mode 0600;\n"
     "                               keep it secret, it signs releases\n"
     "  DIR/signing-key.pub.txt      the public key text for the TARVIK_SIGNING_KEY build setting\n"
     "and prints the public key text. Never overwrites an existing key.\n",
     {{"--out", true}},
     keygen},
    {"manifest",
     "usage: tarvik-release manifest --version V --core ZIP=URL [--ffmpeg ZIP=URL]\n"
     "                               [--component NAME=ZIP=URL ...] [--channel NAME]\n"
     "                               [--expires DAYS] [--mirror BASE_URL ...]\n"
     "\n"
     "Prints the release manifest for the archives: for each component its URL, the\n"
     "SHA-256 and size of the archive, and the key the installer computes for it once\n"
     "installed (core and other names: every file the archive unpacks to; ffmpeg: its\n"
     "bin/FFMPEG_LICENSE.txt and bin/ffmpeg.exe). Each ZIP=URL is split at the first\n"
     "\"=\". Archives the installer could not unpack are refused. The manifest names\n"
     "the channel, is \"published\" now and, with --expires, expires DAYS days later.\n"
     "Each --mirror (https, at most 8, tried by the installer in the order given\n"
     "after the URL) adds BASE_URL/FILE to every component's \"mirrors\", FILE being\n"
     "the file name that ends the component's URL.\n"
     "Beside each ZIP it writes the archive's twin, ZIP with \".zip\" made \".xz.zip\":\n"
     "the same files, each entry in xz; the manifest names it in the component's\n"
     "\"twin\", at the URL (and mirrors) made the same way, for installers that take it.\n"
     "A twin no smaller than its ZIP is left out.\n"
     "Default, from the build settings: --channel {channel}\n",
     {{"--version", true},
      {"--core", true},
      {"--ffmpeg"},
      {"--component", false, true},
      {"--channel"},
      {"--expires"},
      {"--mirror", false, true}},
     manifest},
    {"sign",
     "usage: tarvik-release sign --key KEYFILE MANIFEST\n"
     "\n"
     "Prints the detached signature document of the MANIFEST file's exact bytes: the\n"
     "Base64 of the 64-byte Ed25519 signature on one line. KEYFILE is a PKCS#8 PEM\n"
     "Ed25519 key from keygen or from openssl genpkey -algorithm ed25519. A manifest\n"
     "that the installer would refuse (no \"core\" with a URL, malformed) is not signed.\n",
     {{"--key", true}},
     sign},
    {"verify",
     "usage: tarvik-release verify --public-key TEXT MANIFEST SIG\n"
     "\n"
     "Checks the signature document SIG against the MANIFEST file with the installer's\n"
     "own code, under the public key TEXT (the 60-character TARVIK_SIGNING_KEY form).\n"
     "Prints \"valid\" and exits 0, or prints \"invalid\" and exits 1; exits 2 when a\n"
     "file cannot be read or TEXT is not an Ed25519 public key. Then prints the\n"
     "manifest's channel, when it was published and when it expires, and for each\n"
     "component its size, its URL and each of its mirrors, in the order the\n"
     "installer tries them, and its twin's method, size, SHA-256, URL and mirrors.\n",
     {{"--public-key", true}},
     verifyCommand},
    {"fingerprint",
     "usage: tarvik-release fingerprint --root DIR [PATH ...]\n"
     "\n"
     "Prints the key of the files at the PATHs (\"/\"-separated, relative to DIR), or of\n"
     "every file below DIR when no PATH is given, as the installer computes it: SHA-256\n"
     "over each path in byte order, a zero byte and the file's content.\n",
     {{"--root", true}},
     fingerprint},
    {"publish",
     "usage: tarvik-release publish --key KEYFILE --version V --base-url URL --out DIR\n"
     "                              --core ZIP [--ffmpeg ZIP] [--channel NAME]\n"
     "                              [--repo OWNER/NAME] [--expires DAYS]\n"
     "                              [--mirror BASE_URL ...] [--new-key]\n"
     "\n"
     "Writes a signed release into the channel tree DIR, which a static HTTPS server\n"
     "serves at URL as the installer's raw-file endpoint:\n"
     "  DIR/OWNER/NAME/main/releases/V/   manifest.json, manifest.json.sig, core.zip,\n"
     "                                    ffmpeg.zip, and their twins core.xz.zip,\n"
     "                                    ffmpeg.xz.zip (each entry in xz)\n"
     "  DIR/OWNER/NAME/main/channels/NAME.json   the channel pointer, moved to V\n"
     "Every URL is URL/ followed by the same path, and URL must be https, the only\n"
     "scheme installers take. V is 1 to 4 numbers separated by \".\" (as CEP's\n"
     "ExtensionBundleVersion) and must be higher, number by number, than the\n"
     "channel's current version: to go back to an older release, promote it. Older\n"
     "releases stay; a version that was published before is refused. The core's\n"
     "CSXS/manifest.xml must lie at the archive's root. Nothing is left behind\n"
     "when it fails. The manifest names the channel and is \"published\" now, or one\n"
     "second after the channel's latest manifest in DIR when the clock is behind it\n"
     "(with a warning; refused when that lies more than 24 hours ahead of the clock,\n"
     "since installers refuse such a manifest); with --expires the installer refuses\n"
     "it DAYS days later.\n"
     "Each --mirror is another https URL at which a copy of DIR is served (at most 8,\n"
     "none of them URL): every archive's manifest entry names it there too, as\n"
     "BASE_URL/ followed by the same path, and the installer tries these in the\n"
     "order given when URL fails. Copy DIR to each of them after publishing.\n"
     "The channel's current manifest must verify under KEYFILE: installers out there\n"
     "trust only the key they were built with. --new-key signs with KEYFILE all the\n"
     "same, a change of keys on purpose: those installers then refuse this release\n"
     "and every later one, until their users download a setup program built with\n"
     "the new key.\n"
     "Defaults, from the build settings: --channel {channel} --repo {repo}\n",
     {{"--key", true},
      {"--version", true},
      {"--base-url", true},
      {"--out", true},
      {"--core", true},
      {"--ffmpeg"},
      {"--channel"},
      {"--repo"},
      {"--expires"},
      {"--mirror", false, true},
      {"--new-key", false, false, true}},
     publish},
    {"promote",
     "usage: tarvik-release promote --key KEYFILE --base-url URL --out DIR [--channel NAME]\n"
     "                              [--repo OWNER/NAME] [--expires DAYS]\n"
     "                              [--mirror BASE_URL ...] [--new-key] VERSION\n"
     "\n"
     "Re-releases VERSION, published before into the channel tree DIR, on the channel:\n"
     "signs a fresh manifest of the same archives, \"published\" now (as for publish),\n"
     "stores it as DIR/OWNER/NAME/main/releases/VERSION/manifest-CHANNEL-TIME.json with\n"
     "its .sig, and moves the channel pointer to it. Use it to roll the channel back\n"
     "to an older release on purpose (installers refuse an older manifest otherwise),\n"
     "or to renew the expiry of the current release. The release's manifest.json must\n"
     "verify under KEYFILE, and so must the channel's current manifest, unless\n"
     "--new-key (as for publish). Earlier manifests and signatures stay. The new\n"
     "manifest keeps the release's mirrors; with --mirror (as for publish: https, at\n"
     "most 8, none of them URL) its mirrors are instead the file that ends each\n"
     "component's URL, below each BASE_URL in the release's folder: how a mirror\n"
     "is added to a live release. Copy DIR to each of them first.\n"
     "Defaults, from the build settings: --channel {channel} --repo {repo}\n",
     {{"--key", true},
      {"--base-url", true},
      {"--out", true},
      {"--channel"},
      {"--repo"},
      {"--expires"},
      {"--mirror", false, true},
      {"--new-key", false, false, true}},
     promote},
    {"check-sources",
     "usage: tarvik-release check-sources [--raw-host HOST] [--repo OWNER/NAME]\n"
     "                                    [--channel NAME] [--public-key TEXT]\n"
     "                                    [--source BASE_URL ...]\n"
     "\n"
     "Fetches the channel from each of its sources as an installer does, one after\n"
     "the other and each on its own: the raw-file endpoint https://HOST, then each\n"
     "--source, or without one the mirrors the build was made with. A mirror is an\n"
     "https base URL that serves a copy of the tree publish writes: whatever the\n"
     "documents name at URL lies at BASE_URL followed by URL's path and query, as\n"
     "the installer's /source and TARVIK_CHANNEL_MIRRORS take it. From each source\n"
     "it fetches the channel pointer, the manifest and its signature, verifies the\n"
     "signature under the public key TEXT, and downloads every component's archive\n"
     "and twin there to compare its SHA-256 and size with the manifest's.\n"
     "Prints a block for each source: \"reachable\" with the release and when it\n"
     "was published, or FAILED and how a fetch failed, or DIFFERS and why; then a\n"
     "line for each archive with its SHA-256 and size, \"as signed\" or not. A source\n"
     "differs when its manifest is not signed, is not the same bytes as that of the\n"
     "first source with a signed one, is one installers refuse (another channel,\n"
     "expired, dated ahead of the clock, no core), or an archive is not as signed.\n"
     "Exits 0 when every source serves the same signed release with every archive\n"
     "as signed, 1 when any differs or fails, 2 for bad usage (a --source that is\n"
     "not an https URL).\n"
     "Defaults, from the build settings:\n"
     "  --raw-host {rawHost} --repo {repo} --channel {channel}\n"
     "  --public-key {key}\n"
     "  the mirrors: {mirrors}\n",
     {{"--raw-host"}, {"--repo"}, {"--channel"}, {"--public-key"}, {"--source", false, true}},
     checkSourcesCommand},
    {"sign-exe",
     "usage: tarvik-release sign-exe --exe FILE --pkcs12 CERT.p12 --password-file PASSFILE\n"
     "                               [--timestamp-url URL] [--out SIGNED]\n"
     "\n"
     "Signs the setup program FILE, a PE file, with the code-signing certificate and\n"
     "private key in CERT.p12: an Authenticode signature with a SHA-256 digest, made by\n"
     "osslsigncode, which must be on PATH. The PKCS#12 password is the content of\n"
     "PASSFILE without its line ending; osslsigncode reads it there, and it appears on\n"
     "no command line and in no output. With --timestamp-url an RFC 3161 time-stamp\n"
     "server vouches for the time of signing, so that the signature stays valid after\n"
     "the certificate expires. The signed file replaces FILE, or is written to SIGNED,\n"
     "in one rename: when signing fails, every file stays as it was. A signature that\n"
     "FILE carries already is replaced. Prints the signed file, the certificate's\n"
     "subject, the digest and the time-stamp server.\n",
     {{"--exe", true}, {"--pkcs12", true}, {"--password-file", true}, {"--timestamp-url"}, {"--out"}},
     signExeCommand},
};

// The help text with the build settings filled in.
std::string helpOf(const Command& command) {
  std::string text = command.help;
  std::string mirrors;
  for (const auto& mirror : settings.channelMirrors) mirrors += (mirrors.empty() ? "" : " ") + mirror;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{channel}", settings.channel},
                                 {"{repo}", settings.releaseRepo},
                                 {"{rawHost}", settings.rawHost},
                                 {"{key}", settings.releaseSigningKey},
                                 {"{mirrors}", mirrors.empty() ? "none" : mirrors}}) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

int releaseToolMain(const std::vector<std::string>& argv) {
  try {
    if (argv.size() < 2) {
      write(stderr, kUsage);
      return kExitUsage;
    }
    const std::string& name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
      write(stdout, kUsage);
      return kExitOk;
    }
    const Command* command = nullptr;
    for (const auto& c : kCommands) {
      if (name == c.name) command = &c;
    }
    if (!command) {
      write(stderr, "tarvik-release: unknown command \"" + name + "\"\n\n" + kUsage);
      return kExitUsage;
    }

    Args args;
    args.command = name;
    bool operandsOnly = false;
    for (std::size_t i = 2; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (operandsOnly || !arg.starts_with("-") || arg == "-") {
        args.operands.push_back(arg);
        continue;
      }
      if (arg == "--") {
        operandsOnly = true;
        continue;
      }
      if (arg == "--help" || arg == "-h") {
        write(stdout, helpOf(*command));
        return kExitOk;
      }
      const auto eq = arg.find('=');
      const std::string option = arg.substr(0, eq);
      const Option* known = nullptr;
      for (const auto& o : command->options) {
        if (option == o.name) known = &o;
      }
      if (!known) return usageError(name, "unknown option " + option);
      std::string value;
      if (known->flag) {
        if (eq != std::string::npos) return usageError(name, option + " takes no value");
      } else if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argv.size()) {
        value = argv[++i];
      } else {
        return usageError(name, option + " needs a value");
      }
      auto& values = args.options[option];
      if (!values.empty() && !known->repeatable) return usageError(name, option + " is given twice");
      values.push_back(std::move(value));
    }
    for (const auto& option : command->options) {
      if (option.required && !args.one(option.name)) return usageError(name, std::string(option.name) + " is required");
    }
    return command->run(args);
  } catch (const std::exception& e) {
    // Only running out of memory or a broken standard stream gets here.
    write(stderr, std::string("tarvik-release: ") + e.what() + "\n");
    return kExitFailed;
  }
}

}  // namespace tarvik
