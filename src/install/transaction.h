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

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarvik {

// The folder inside the install folder that holds an update under way. An
// archive entry below this name is refused.
inline constexpr const char* kUpdateFolder = ".tarvik-update";

class Transaction {
 public:
  // Starts an update of `folder`, which is created when missing: an empty
  // staging folder and an empty journal. Recovers an earlier update left
  // behind first.
  static Result<Transaction> begin(const std::string& folder);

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

  // Moves every file of the staging folder into place: whatever stands at a
  // file's path is moved aside first (an empty folder included; a folder
  // with anything in it is an error), and missing folders are made. A link
  // on the way is moved aside and replaced by a real folder.
  Result<void> placeStaged();

  // Puts a file `name` with `data` in place, moving what was there aside.
  Result<void> putFile(const std::string& name, std::string_view data);

  // Makes the update final: the journal goes, then what was moved aside and
  // the staging folder.
  Result<void> commit();

 private:
  Transaction(std::string folder, std::string work, bool rootCreated);
  Result<void> run(std::vector<std::string> steps);
  std::string folder_;
  std::string work_;     // folder_/kUpdateFolder
  std::string staging_;  // work_/new
  std::vector<std::string> journal_;
  int asideCount_ = 0;
  bool done_ = false;
};

// Finishes what an update of `folder` left behind: a journal is undone, so
// that the folder holds the release it held before; the update folder goes.
// Call before anything reads the install folder. No error when there is
// nothing to do.
Result<void> recoverInstallFolder(const std::string& folder);

}  // namespace tarvik
