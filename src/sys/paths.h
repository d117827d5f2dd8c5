#pragma once
// Paths as UTF-8 text: lexical clean-up and joins, joins that can never leave
// their folder, a path's parent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Lexical clean-up of a path: doubled separators and "." elements removed,
// ".." resolved; "/" counts as a separator too when sep is '\\', and a drive
// letter or UNC prefix is kept as the volume. "" cleans to ".".
std::string cleanPath(std::string_view path, char sep);
// Joins the non-empty elements with sep and cleans the result; "" when all are empty.
std::string joinPath(const std::vector<std::string_view>& elements, char sep);
// `name`, a relative path from an archive or record in which "/" and "\" both
// separate, joined below `folder` with sep and cleaned. Whatever could anchor
// it elsewhere is dropped: a drive letter ("C:/x", "C:x"), a UNC or device
// prefix ("//server/share/x", "//?/C:/x", "//./x"), leading separators, "."
// and ".." elements; so the result never leaves `folder`, on every platform
// alike. "" when nothing of the name is left.
std::string joinBelow(std::string_view folder, std::string_view name, char sep);
// The relative path that joinBelow joins: the elements of `name` that are
// left, separated by "/"; "" when none is.
std::string belowName(std::string_view name);
// Whether `name` ("/" and "\" both separate) names something inside the
// folder it is relative to as it stands: not empty, not rooted, no drive
// letter or UNC prefix (nothing before a ":" in second place), no ".." element.
bool staysBelow(std::string_view name);
// Whether `path` names the same place whatever the current folder and drive:
// with sep '\\' a drive letter followed by a separator ("C:\x", "C:/x") or a
// UNC or device prefix ("\\server\share", "\\?\C:\x"); otherwise a leading
// "/". "C:x" and "\x" are not: they depend on the current drive's folder, or
// on the current drive.
bool isFullPath(std::string_view path, char sep);

// `root` joined with a "/" separated relative path, each "/" turned into the
// platform's separator (a plain join: the caller vouches for the path).
std::string joinRelative(std::string_view root, std::string_view relative);

// Where the last element of `path` begins: just after its last separator
// ("/", and on Windows "\" too); 0 when it has none.
std::size_t lastElementAt(std::string_view path);
// `path` without its last element and the separator before it; "" for a
// single element, and a leading separator stays ("/x" gives "/").
std::string_view parentOf(std::string_view path);

}  // namespace tarvik
