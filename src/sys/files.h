#pragma once
// Whole-file reads and writes by UTF-8 path. Errors name the operation, the
// path and the system's reason.

#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// The file's whole content.
Result<std::string> readFile(const std::string& path);

// Creates or truncates the file and writes `data`; on POSIX the mode of a new
// file is `mode` (before the umask), and it is set to `mode` afterwards.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// A text that no other call in this process returns, for the names of
// temporary files and folders: "<steady clock ticks>-<count>".
std::string uniqueSuffix();

// Whether `path` is a regular file that nobody may write. Root on POSIX, and
// so Wine run by root, writes through a read-only file where Windows refuses
// even an administrator; an install refuses it everywhere, to behave the same
// on all of them.
bool isReadOnlyFile(const std::string& path);

// Whether writeFileAtomic may replace a file that is already there.
enum class Existing { Replace, Keep };

// Writes `data` to a new temporary file beside `path` and then renames it to
// `path`, so that `path` holds either its old content or all of `data`, never
// a part. The file has `mode` on POSIX from its creation on. With
// Existing::Keep an existing `path` is an error and stays as it was. On
// failure the temporary file is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                             Existing existing = Existing::Replace);

// The platform layer of the above (files_posix.cpp, files_win32.cpp).
//
// Creates `path`, which must not exist yet, writes `data` and flushes it to
// the disk. On POSIX the file has `mode` from its creation on, whatever the
// umask; on Windows it gets the folder's inherited access. On failure nothing
// of the file is left.
Result<void> createNewFile(const std::string& path, std::string_view data, unsigned mode);
// Renames the file or folder `from` to `to` on the same volume; an existing
// `to` is an error and stays as it was. A link is renamed as a link: neither
// name is followed.
Result<void> renameNoReplace(const std::string& from, const std::string& to);

// What a path names, without following a link at its end: a symbolic link,
// and on Windows any reparse point (a junction, a mount point), counts as a
// Link whatever it points at.
enum class EntryKind { None, File, Folder, Link };
EntryKind entryKind(const std::string& path);

// Creates the folder `path` (its parent must exist), mode 0755 less the
// umask on POSIX. Error when anything of that name exists.
Result<void> makeFolder(const std::string& path);

// Removes `path`: a file or a link as itself (a link is never followed, so
// nothing outside `path` is deleted or changed), a folder with everything
// below it. Read-only files are made writable first, since Windows refuses
// to delete them. A missing `path` is no error; the first failure is.
Result<void> removeTree(const std::string& path);

// Removes `path` when it is an empty folder (not a link); false otherwise.
bool removeEmptyFolder(const std::string& path);

// The platform layer of removeTree: removes one file, link or empty folder
// as itself, making a read-only file writable first.
Result<void> removeEntry(const std::string& path);

}  // namespace tarvik
