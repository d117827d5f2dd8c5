#pragma once
// Changes to the install folder made as one step: either the whole new
// release is in place, or the folder is exactly as it was before.
//
// Everything happens by renames inside the folder, so nothing is copied:
// the new files are unpacked into a staging folder below kUpdateFolder, the
// entries they replace or that the update removes are moved aside into
// another folder there, and the new files are moved into place. Each batch of
// moves is written to a journal before it is made. A failure, an exception
// or a killed process leaves the journal behind; undoing it (at once, or at
// the next start by recoverInstallFolder) moves every entry back and removes
// what was added. Entries are renamed as themselves: a link is moved as a
// link, never followed, and nothing is ever written through one.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarvik {

// The folder inside the install folder that holds an update under way. An
// archive entry below this name is refused.
inline constexpr const char* kUpdateFolder = ".tarvik-update";

// The folder below kUpdateFolder where the archives are downloaded, each
// named after its SHA-256: "<64 hex digits>.part" while it arrives, ".zip"
// once its digest matched. Kept when an update fails or is undone, so that
// the next attempt goes on from there; removed with the rest by a commit.
inline constexpr const char* kDownloadsFolder = "downloads";

// The path of kDownloadsFolder of `folder`.
std::string downloadsFolderOf(const std::string& folder);

// Whether `name` is one the downloads folder keeps: a SHA-256 in lowercase
// hex followed by ".part" or ".zip".
bool isStoredArchiveName(std::string_view name);

class Transaction {
 public:
  // Starts an update of `folder`, which is created when missing: an empty
  // staging folder and an empty journal. Recovers an earlier update left
  // behind first (recoverInstallFolder, with `keepFolder`). A `folder` that
  // is a link is refused.
  static Result<Transaction> begin(const std::string& folder, const std::string& keepFolder);

  // Undoes whatever was done unless commit() succeeded.
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  // Where the new files are unpacked, with their paths below the install folder.
  const std::string& staging() const { return staging_; }

  // Moves the entries `names` ("/"-separated, relative to the install folder)
  // aside. A name that is missing, or that leads through a link or a file,
  // is passed over: only what lies inside the folder is touched.
  Result<void> removeOld(const std::vector<std::string>& names);

  // Moves every file of the staging folder into place (each flushed to the
  // disk by whoever wrote it there, as unpack does): whatever stands at a
  // file's path is moved aside first (an empty folder included; a folder
  // with anything in it is an error), and missing folders are made. A link
  // on the way is moved aside and replaced by a real folder. First, the
  // folders that removeOld left empty and that no new file goes into are
  // moved aside too, so that the folder ends as a fresh install of the new
  // release would.
  Result<void> placeStaged();

  // Puts a file `name` with `data` in place (mode `mode` on POSIX), moving
  // what was there aside.
  Result<void> putFile(const std::string& name, std::string_view data, unsigned mode);

  // Makes the update final: the folders whose entries changed are flushed
  // to the disk (the files were, as they were written; none is opened
  // again), then the journal goes, then what was moved aside and the
  // staging folder. On failure nothing is final.
  Result<void> commit();

 private:
  Transaction(std::string folder, std::string work, bool rootCreated);
  Result<void> run(std::vector<std::string> lines);
  Result<void> removeEmptied(const std::set<std::string>& needed);
  std::string nextNumber();
  // The journal line that moves the entry `rel` aside, under the next number.
  std::string asideLine(const std::string& rel);
  std::string folder_;
  std::string work_;     // folder_/kUpdateFolder
  std::string staging_;  // work_/new
  std::vector<std::string> journal_;
  int count_ = 0;                         // numbers the work folder's entries
  std::set<std::string> removedParents_;  // folders that removeOld took entries from
  bool done_ = false;
};

// Finishes what an update of `folder` left behind: a journal is undone, so
// that the folder holds the release it held before; the update folder goes.
// Undoing is safe to repeat after any interruption. A journal that was read
// whole but holds any line this program does not write (a path leading out
// of the folder, say) is not acted on at all: the update folder is kept for
// diagnosis in `keepFolder` (the work folder), the record of installed files
// is removed, so that the next install replaces everything, and the log says
// so. A journal or an update folder that cannot be read (an I/O error) is an
// error that changes nothing: the next call reads it again. Call before
// anything reads the install folder. No error when there is nothing to do;
// an error when `folder` is a link.
Result<void> recoverInstallFolder(const std::string& folder, const std::string& keepFolder);

}  // namespace tarvik
