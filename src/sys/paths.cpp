/*
 * Works on path text alone and never asks the file system, so links and missing folders make no
 * difference to a result. The joins build one text and hand it to cleanPath, which resolves it.
 * joinBelow first sends its name through belowName, which drops whatever could anchor it or climb,
 * while staysBelow only tells whether a name has such parts. Functions without a `sep` parameter
 * that need the platform's separator take it from pathSeparator().
 */
#include "paths.h"

#include <algorithm>

#include "platform.h"

namespace tarvik {

namespace {

// With sep '/' a backslash is an ordinary character of a name.
bool isSep(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

// Length of the volume at the start of a Windows path: "C:", or a UNC or
// device prefix "\\server\share", "\\?\C:", "\\.\pipe".
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !sep(p[i])) ++i;  // server, "?" or "."
    if (i >= p.size()) return 0;
    std::size_t j = ++i;
    while (j < p.size() && !sep(p[j])) ++j;  // share or device
    // "\\server\share\x" gives 14, the end of "share"; an empty share means no volume.
    return j > i ? j : 0;
  }
  return 0;
}

bool anySep(char c) { return c == '/' || c == '\\'; }

bool hasDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Takes the next element off the front of `rest`, with the separators after it.
std::string_view takeElement(std::string_view& rest) {
  // A leading separator yields an empty element but is still consumed, so a loop that runs until
  // `rest` is empty always ends.
  std::size_t i = 0;
  while (i < rest.size() && !anySep(rest[i])) ++i;
  std::string_view element = rest.substr(0, i);
  while (i < rest.size() && anySep(rest[i])) ++i;
  rest.remove_prefix(i);
  return element;
}

}  // namespace

bool isFullPath(std::string_view path, char sep) {
  if (sep != '\\') return !path.empty() && path[0] == '/';
  bool drive = hasDrive(path) && path.size() >= 3 && anySep(path[2]);
  bool unc = path.size() >= 3 && anySep(path[0]) && anySep(path[1]) && !anySep(path[2]);
  return drive || unc;
}

std::string cleanPath(std::string_view path, char sep) {
  std::size_t volLen = sep == '\\' ? volumeLength(path) : 0;
  std::string volume(path.substr(0, volLen));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  // "C:x" leaves "x" and stays relative to its drive; "C:\x" leaves "\x" and is rooted.
  bool rooted = !rest.empty() && isSep(rest[0], sep);

  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j], sep)) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // More parts than kept ".." elements means the last part is a real name that can be undone.
      // "a/../../b" drops "a", keeps the second ".." and gives "../b"; in a rooted path that ".."
      // vanishes.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

std::string joinPath(const std::vector<std::string_view>& elements, char sep) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += sep;
    joined += e;
  }
  // Tested here because cleanPath would turn an empty text into ".", the current folder.
  return joined.empty() ? "" : cleanPath(joined, sep);
}

std::string belowName(std::string_view name) {
  std::string_view rest = name;
  // A UNC or device prefix names another volume as a whole; none of it may
  // become a folder below ours. Exactly two separators start one.
  if (rest.size() >= 3 && anySep(rest[0]) && anySep(rest[1]) && !anySep(rest[2])) {
    rest.remove_prefix(2);
    std::string_view host = takeElement(rest);
    if (host == "?" || host == ".") {
      std::string_view ahead = rest;
      std::string_view next = takeElement(ahead);
      // OR with 0x20 folds ASCII case, so "unc" matches too. Any other element stays in `rest`:
      // the "C:" of "\\?\C:\x" goes in the loop below.
      if (next.size() == 3 && (next[0] | 0x20) == 'u' && (next[1] | 0x20) == 'n' && (next[2] | 0x20) == 'c') {
        rest = ahead;  // \\?\UNC\server\share
        takeElement(rest);
        takeElement(rest);
      }
    } else {
      takeElement(rest);  // the share
    }
  }
  std::string out;
  while (!rest.empty()) {
    std::string_view element = takeElement(rest);
    // "C:x" is relative to the current folder of drive C: on Windows.
    if (out.empty()) {
      while (hasDrive(element)) element.remove_prefix(2);
    }
    // ".." is dropped, not resolved: "a/../b" becomes "a/b".
    if (element.empty() || element == "." || element == "..") continue;
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

std::string joinBelow(std::string_view folder, std::string_view name, char sep) {
  std::string below = belowName(name);
  // Without this, joinPath would return `folder` itself as if it were the named item.
  if (below.empty()) return "";
  if (sep != '/') std::replace(below.begin(), below.end(), '/', sep);
  return joinPath({folder, below}, sep);
}

// A ".." in `relative` is resolved against `root` and can lead out of it.
std::string joinRelative(std::string_view root, std::string_view relative) {
  std::string native(relative);
  std::replace(native.begin(), native.end(), '/', pathSeparator());
  return joinPath({root, native}, pathSeparator());
}

bool staysBelow(std::string_view name) {
  if (name.empty() || anySep(name[0])) return false;
  // Stricter than hasDrive: any character before the ":" refuses, as in "1:x".
  if (name.size() >= 2 && name[1] == ':') return false;
  for (std::string_view rest = name; !rest.empty();) {
    // Refuses even a ".." that would stay inside, as in "a/../b".
    if (takeElement(rest) == "..") return false;
  }
  return true;
}

std::size_t lastElementAt(std::string_view path) {
  const std::size_t at = path.find_last_of(pathSeparator() == '\\' ? "/\\" : "/");
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view parentOf(std::string_view path) {
  const std::size_t at = lastElementAt(path);
  if (at == 0) return {};
  // The view points into the caller's text and must not outlive it. "a/b" has its last element at
  // 2 and gives "a"; "/x" has it at 1 and keeps the "/".
  return path.substr(0, at == 1 ? 1 : at - 1);
}

}  // namespace tarvik
