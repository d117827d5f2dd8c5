#pragma once
// Files and folders by UTF-8 path: whole-file reads and writes, files read
// or written in chunks, folder listings. Errors name the operation, the path
// and the system's reason.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace tarvik {

// The file's whole content.
Result<std::string> readFile(const std::string& path);

// A record the program keeps for itself (a journal, a list of installed
// files, a line of the work folder), whose name anyone may take first: the
// content of the regular file at `path`, opened as File::openRecord opens it,
// so never through a link at its end and never waiting on a FIFO, and at
// most `maxBytes` of it. A larger file is refused before any of it is read,
// "PATH: N bytes, larger than its limit of M bytes", and one that grows past
// the limit while it is read as soon as it does, "PATH: larger than its limit
// of M bytes"; nothing past the limit is held in memory.
Result<std::string> readRecord(const std::string& path, std::size_t maxBytes);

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

// The pauses between the attempts of a Windows rename or removal that
// another program's open handle refuses: from 50 ms, doubling up to 5 s,
// then 5 s each, a minute in all. What holds a new file (an antivirus, the
// search indexer) usually lets go at once, but a scanner can hold a fresh
// 100 MB program for tens of seconds, and an update that gives up rolls back.
inline constexpr std::array<std::chrono::milliseconds, 18> kBusyPauses{
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1600),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(3650)};

// The platform layer of the above (files_posix.cpp, files_win32.cpp).
//
// Creates `path`, which must not exist yet, writes `data` and flushes it to
// the disk. On POSIX the file has `mode` from its creation on, whatever the
// umask; on Windows it gets the folder's inherited access. On failure nothing
// of the file is left.
Result<void> createNewFile(const std::string& path, std::string_view data, unsigned mode);
// Renames the file or folder `from` to `to` on the same volume; an existing
// `to` is an error and stays as it was. A link is renamed as a link: neither
// name is followed. On Windows a rename that another program's open handle
// refuses (an antivirus or the search indexer reading a new file) is tried
// again, each time logged, for about a minute (kBusyPauses), as are
// renameReplacing and removeEntry (and so removeTree), but not
// renameReplacingOnce; nothing retries natively, where an open file never
// keeps a name from changing.
Result<void> renameNoReplace(const std::string& from, const std::string& to);

// What a path names, without following a link at its end: a symbolic link,
// and on Windows a reparse point that stands for another name (a junction,
// a mount point, a symbolic link), counts as a Link whatever it points at;
// any other reparse point (a cloud placeholder, a deduplicated or compressed
// file) is the File or Folder it holds. None only when nothing is there (the
// path or a folder on it is missing); any other failure to look is an error
// "examine PATH: reason", never read as "nothing there".
enum class EntryKind { None, File, Folder, Link };
Result<EntryKind> entryKind(const std::string& path);

// Creates the folder `path` (its parent must exist), mode 0755 less the
// umask on POSIX. Error when anything of that name exists.
Result<void> makeFolder(const std::string& path);

// Removes `path`: a file or a link as itself (a link is never followed, so
// nothing outside `path` is deleted or changed), a folder with everything
// below it. Read-only files are made writable first, since Windows refuses
// to delete them. A missing `path` is no error; the first failure is, and
// the entries of a folder that can go still go after it.
Result<void> removeTree(const std::string& path);

// Removes every entry of `folder`, a real folder (not a link: the caller
// checks), as removeTree removes each, except one named `keep` when it is
// not empty. The folder itself stays. The first failure is the error; the
// entries after it still go.
Result<void> removeContents(const std::string& folder, std::string_view keep = {});

// The platform layer of removeTree: removes one file, link or empty folder
// as itself, making a read-only file writable first. On Windows a folder
// that still counts an entry deleted a moment ago (ERROR_DIR_NOT_EMPTY, on
// file systems that delete late) is tried again as a busy file is.
Result<void> removeEntry(const std::string& path);

// Creates the folder `path` and every missing folder above it (0755 less the
// umask on POSIX). No error when it is a folder already; an error when
// something else stands in the way.
Result<void> makeFolders(const std::string& path);

// Whether `path` is a folder or a link to one.
bool isFolder(const std::string& path);

// Whether `path` is a folder (not a link) with nothing in it; an error when
// it cannot be examined or listed.
Result<bool> isEmptyFolder(const std::string& path);

// The names of the entries of the folder `path`, "." and ".." left out, in
// the order the system gives them.
Result<std::vector<std::string>> listFolder(const std::string& path);

// One entry of a folder, as the folder's listing tells it.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::None;  // as entryKind would say
  std::int64_t size = 0;             // a file's size in bytes; 0 for anything else
};

// The entries of the folder `path` as listFolder gives them, each with its
// kind and a file's size, without opening any of them (on Windows from the
// listing itself, natively from each name's lstat): a file that another
// program holds, or that a scanner would read on every open, is told all
// the same. An entry that vanishes meanwhile is left out.
Result<std::vector<FolderEntry>> listFolderEntries(const std::string& path);

// Renames `from` to `to` on the same volume, replacing a file `to`.
Result<void> renameReplacing(const std::string& from, const std::string& to);
// As renameReplacing, but tried once: on Windows a file that another program
// holds fails it at once, with the system's reason, instead of being waited
// for. For work that may give up and must not hold up its caller.
Result<void> renameReplacingOnce(const std::string& from, const std::string& to);

// Flushes the file `path` (not followed when a link) to the disk: its
// content is there before anything that depends on it is made final. It is
// opened again for that; on Windows an open that another program's hold
// refuses is tried again as a rename is (kBusyPauses). A file still open
// is better flushed through its File.
Result<void> flushFile(const std::string& path);

// On POSIX, flushes the folder `path` itself, so that the entries created,
// renamed or removed in it stay so after a power cut; nothing on Windows,
// whose file system journals its folders.
Result<void> flushFolder(const std::string& path);

// On POSIX, gives the owner of the folder `path` (not a link) read, write and
// search permission, so that its entries can be removed; nothing on Windows,
// where a folder's entries never need it.
void grantOwnerAccess(const std::string& folder);

// For tests: the kinds of system call this layer makes, and a hook asked
// before each of them with the path it acts on (the source of a rename);
// when it answers true, the call fails as the system fails an I/O error.
// Null in the program.
enum class FileCall { Open, Read, Write, Flush, Close, Rename, MakeFolder, Remove, List, Examine };
using FileFaultHook = bool (*)(FileCall call, const std::string& path);
extern FileFaultHook fileFaultHook;

// For tests of the Windows layer: a hook asked before each of its system
// calls that fileFaultHook lets through, with the path as the caller gave it
// and the name Windows would be given (extendedPath, in UTF-8; "" for a call
// on a file already open); an answer other than 0 is the Win32 error code
// the call then fails with, as if Windows had returned it
// (ERROR_SHARING_VIOLATION), and is asked again at each retry. Never asked
// natively. Null in the program.
using FileErrorHook = std::uint32_t (*)(FileCall call, const std::string& path, const std::string& systemName);
extern FileErrorHook fileErrorHook;

// The platform layer's question to the hook.
inline bool injectedFault(FileCall call, const std::string& path) { return fileFaultHook && fileFaultHook(call, path); }

// An open file, read or written in chunks straight through the system (no
// buffer of its own: a failing write is seen at the write). The destructor
// closes it; close() says whether that worked.
class File {
 public:
  // Opens an existing file for reading; errors read "read PATH: reason".
  static Result<File> openRead(const std::string& path);
  // Opens an existing regular file for reading, and nothing else, as the
  // program's own records are read: a link at
  // the end of `path` is not followed (natively O_NOFOLLOW; on Windows a
  // reparse point that stands for another name is opened as itself), and a
  // FIFO is never waited on. A link, a folder, a FIFO, a socket, a pipe or a
  // device is refused as "read PATH: not a regular file (a FIFO)"; any
  // other failure reads "read PATH: reason".
  static Result<File> openRecord(const std::string& path);
  // Creates the file, or truncates the one there, for writing; on POSIX a new
  // file gets `mode` less the umask. A link at `path` is followed, but what
  // it opens must be a regular file: a FIFO or a device is refused as
  // "create PATH: not a regular file (a FIFO)", and the open never waits for
  // a reader. Other errors read "create PATH: reason".
  static Result<File> create(const std::string& path, unsigned mode);
  // Opens the file for writing at its end, creating it (0644 less the umask
  // on POSIX) when missing. Errors read "write PATH: reason".
  static Result<File> append(const std::string& path);
  // As append, but only a regular file: a link, a folder, a FIFO or a device
  // at `path` (on Windows anything but a disk file, a reparse point
  // included) is an error, "write PATH: not a regular file" or the system's
  // reason, and the open never waits for a reader. For the log, whose name
  // anyone may take first.
  static Result<File> appendRegular(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to `size` bytes into `buffer`; 0 at the end of the file.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // All of `data`.
  Result<void> write(std::string_view data);
  // Flushes what was written to the disk, through this handle: nothing is
  // opened again, so no other program's hold on the file can refuse it.
  // Errors read "flush PATH: reason".
  Result<void> flush();
  // The file's size in bytes; -1 when the system cannot tell.
  std::int64_t size() const;
  // Gives the file exactly `mode` on POSIX; nothing on Windows.
  void setMode(unsigned mode);
  Result<void> close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tarvik
