#include "transaction.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "errors.h"
#include "files.h"
#include "fingerprint.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace tarvik {

namespace {

// The journal is lines of words; paths are written in hexadecimal, so that
// no name (spaces, line breaks, any byte) can change what a line says.
constexpr const char* kJournalHeader = "tarvik-update 1";

// An update journals a line of about six times a name's length for each file
// it moves: an archive of as many files as one may hold (100,000) at names of
// 200 bytes takes some 125 MB. Anything larger is no journal of this
// program's and is refused before it is read into memory.
constexpr std::size_t kMaxJournalBytes = std::size_t{256} << 20;

std::string toHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

// A "/"-separated relative path joined below `root` with the platform's separator.
std::string at(const std::string& root, const std::string& relative) { return joinRelative(root, relative); }

std::string journalPath(const std::string& work) { return joinPath({work, "journal"}, pathSeparator()); }

std::string updateFolderOf(const std::string& folder) { return joinPath({folder, kUpdateFolder}, pathSeparator()); }

bool isUpdateFolderName(std::string_view element) {
  // Windows folds letter case in names; the folder must not be reachable in any case.
  return equalsIgnoringCase(element, kUpdateFolder);
}

std::string firstElement(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// The folders above `relative`, outermost first: "a", "a/b" for "a/b/c".
std::vector<std::string> parentsOf(const std::string& relative) {
  std::vector<std::string> parents;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    parents.push_back(relative.substr(0, slash));
  }
  return parents;
}

// The folder holding `relative`: "" for a top-level entry.
std::string parentPath(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// A path of the install folder as the journal may name it: the rule that
// archive names are held to, in its plain form, and never the update folder.
bool isInstallPath(const std::string& relative) {
  return staysBelow(relative) && belowName(relative) == relative && !isUpdateFolderName(firstElement(relative));
}

bool isNumber(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the work folder keeps for a step: "new/PATH" (a staged file),
// "file-N" (a file written by putFile), "old/N" (an entry moved aside) and
// "dir-N" (a folder made, before it is moved into place).
bool isWorkPath(const std::string& relative) {
  if (relative.starts_with("new/")) return isInstallPath(relative.substr(4));
  if (relative.starts_with("file-")) return isNumber(std::string_view(relative).substr(5));
  return false;
}

// The name under which the step numbered `number` keeps the entry `path`
// in old/: the number, "-" and the entry's own name, so that moving the old
// release aside renames nothing a scanner reads as a file losing its name or
// its extension; the number and the extension alone where that would be too
// long a name.
std::string keptName(std::string_view number, std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (number.size() + 1 + name.size() <= 200) return std::string(number) + "-" + std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view extension = dot != std::string_view::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
  return std::string(number) + std::string(extension);
}

// One journal line, read and checked. "aside-named N PATH": the entry PATH
// of the install folder moved to old/ under keptName; "aside N PATH", of
// earlier journals: moved to old/N; "mkdir N PATH": the work
// folder's empty dir-N moved to PATH ("mkdir PATH", of earlier
// journals: a folder made in place); "place SOURCE PATH": the work folder's
// SOURCE moved to PATH; "root": the install folder was made by the update.
struct Step {
  enum Kind { Header, Root, Aside, MakeFolder, MakeFolderInPlace, Place } kind;
  std::string work;  // relative to the work folder
  std::string path;  // relative to the install folder
};

std::optional<Step> readStep(std::string_view line) {
  if (line == kJournalHeader) return Step{Step::Header, {}, {}};
  if (line == "root") return Step{Step::Root, {}, {}};
  auto w = words(line);
  std::string a, b;
  if (w.size() == 3 && w[0] == "aside" && isNumber(w[1]) && fromHex(w[2], b) && isInstallPath(b)) {
    return Step{Step::Aside, "old/" + std::string(w[1]), b};
  }
  if (w.size() == 3 && w[0] == "aside-named" && isNumber(w[1]) && fromHex(w[2], b) && isInstallPath(b)) {
    return Step{Step::Aside, "old/" + keptName(w[1], b), b};
  }
  if (w.size() == 3 && w[0] == "mkdir" && isNumber(w[1]) && fromHex(w[2], b) && isInstallPath(b)) {
    return Step{Step::MakeFolder, "dir-" + std::string(w[1]), b};
  }
  if (w.size() == 2 && w[0] == "mkdir" && fromHex(w[1], b) && isInstallPath(b)) {
    return Step{Step::MakeFolderInPlace, {}, b};
  }
  if (w.size() == 3 && w[0] == "place" && fromHex(w[1], a) && isWorkPath(a) && fromHex(w[2], b) && isInstallPath(b)) {
    return Step{Step::Place, a, b};
  }
  return std::nullopt;
}

// The journal's steps, every line checked before any is acted on; no value
// when any line is not one this program writes (cut short, planted, or of
// another version).
std::optional<std::vector<Step>> readJournal(std::string_view text) {
  std::vector<Step> steps;
  if (text.empty() || text.back() != '\n') return std::nullopt;  // the last line was cut
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto step = readStep(text.substr(0, nl));
    if (!step || (steps.empty() != (step->kind == Step::Header))) return std::nullopt;
    steps.push_back(std::move(*step));
    text.remove_prefix(nl + 1);
  }
  return steps;
}

Step stepOf(const std::string& line) { return readStep(line).value(); }  // lines this program wrote

Result<EntryKind> kindAt(const std::string& path) { return entryKind(path); }

// Carries a step out.
Result<void> perform(const std::string& folder, const std::string& work, const Step& step) {
  switch (step.kind) {
    case Step::Header:
    case Step::Root: return {};
    case Step::Aside: {
      const std::string from = at(folder, step.path);
      auto kind = kindAt(from);
      if (!kind) return Error{kind.error()};
      // A removal whose entry has gone meanwhile is done already.
      if (*kind == EntryKind::None) return {};
      return renameNoReplace(from, at(work, step.work));
    }
    case Step::MakeFolder: return renameNoReplace(at(work, step.work), at(folder, step.path));
    case Step::MakeFolderInPlace: return makeFolder(at(folder, step.path));
    case Step::Place: return renameNoReplace(at(work, step.work), at(folder, step.path));
  }
  return {};
}

// Takes a step back. Safe whether or not the step was carried out, and safe
// to repeat after any part of an earlier undo: what a step put in place goes
// back where it came from (never deleted). Every source of the work folder
// exists before its step is journaled, so an entry is taken for the update's
// own only while its source is missing: it was moved into place then, and
// not yet back.
Result<void> undo(const std::string& folder, const std::string& work, const Step& step) {
  switch (step.kind) {
    case Step::Header:
    case Step::Root: return {};
    case Step::Aside: {
      const std::string kept = at(work, step.work);
      const std::string home = at(folder, step.path);
      auto keptKind = kindAt(kept);
      if (!keptKind) return Error{keptKind.error()};
      if (*keptKind == EntryKind::None) return {};
      auto homeKind = kindAt(home);
      if (!homeKind) return Error{homeKind.error()};
      if (*homeKind != EntryKind::None) return Error{"restore " + home + ": something else stands there"};
      return renameNoReplace(kept, home);
    }
    case Step::Place:
    case Step::MakeFolder: {
      const std::string source = at(work, step.work);
      const std::string placed = at(folder, step.path);
      auto sourceKind = kindAt(source);
      if (!sourceKind) return Error{sourceKind.error()};
      if (*sourceKind != EntryKind::None) return {};  // never moved, or moved back already
      auto placedKind = kindAt(placed);
      if (!placedKind) return Error{placedKind.error()};
      if (*placedKind == EntryKind::None) return {};
      if (step.kind == Step::MakeFolder) {
        // Everything the update put into it has gone back before this step;
        // anything left is not the update's to take.
        auto empty = isEmptyFolder(placed);
        if (!empty) return Error{empty.error()};
        if (!*empty) return Error{"remove folder " + placed + ": it is not empty"};
      }
      return renameNoReplace(placed, source);
    }
    case Step::MakeFolderInPlace: {
      // Journals of earlier versions: such a folder is removed only while empty.
      const std::string made = at(folder, step.path);
      auto empty = isEmptyFolder(made);
      if (!empty) return Error{empty.error()};
      return *empty ? removeEntry(made) : Result<void>();
    }
  }
  return {};
}

// Removes the work folder but the archives of its downloads folder, which
// the next attempt goes on from: anything else in there goes, and so do the
// folders once empty. Nothing is followed: a link goes as a link.
Result<void> clearWork(const std::string& work) {
  auto kind = kindAt(work);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::None) return {};
  if (*kind != EntryKind::Folder) return removeEntry(work);
  auto names = listFolder(work);
  if (!names) return Error{names.error()};
  for (const auto& name : *names) {
    if (name != kDownloadsFolder) {
      if (auto removed = removeTree(at(work, name)); !removed) return removed;
    }
  }
  const std::string downloads = at(work, kDownloadsFolder);
  auto downloadsKind = kindAt(downloads);
  if (!downloadsKind) return Error{downloadsKind.error()};
  if (*downloadsKind == EntryKind::Folder) {
    auto stored = listFolder(downloads);
    if (!stored) return Error{stored.error()};
    for (const auto& name : *stored) {
      auto storedKind = kindAt(at(downloads, name));
      if (!storedKind) return Error{storedKind.error()};
      if (*storedKind == EntryKind::File && isStoredArchiveName(name)) continue;
      if (auto removed = removeTree(at(downloads, name)); !removed) return removed;
    }
    auto empty = isEmptyFolder(downloads);
    if (!empty) return Error{empty.error()};
    if (!*empty) return {};
  }
  if (*downloadsKind != EntryKind::None) {
    if (auto removed = removeTree(downloads); !removed) return removed;
  }
  return removeEntry(work);
}

// Removes the work folder, the journal first: once it has gone, nothing of
// the folder is acted on again, whatever is left of the rest.
Result<void> removeWork(const std::string& work) {
  if (auto removed = removeEntry(journalPath(work)); !removed) return removed;
  if (auto flushed = flushFolder(work); !flushed) return flushed;
  return clearWork(work);
}

// Undoes `steps` last first, then removes the work folder, and the install
// folder when the update made it and it is empty again. Goes on past a
// failure; the work folder stays then (it holds what could not be put back)
// and the first failure is the error.
Result<void> rollBack(const std::string& folder, const std::string& work, const std::vector<Step>& steps) {
  Result<void> outcome;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (auto undone = undo(folder, work, *it); !undone && outcome) outcome = undone;
  }
  if (!outcome) return outcome;
  // What was undone is made to last before the journal that would undo it goes.
  std::set<std::string> folders = {""};
  for (const auto& step : steps) {
    if (!step.path.empty()) folders.insert(parentPath(step.path));
  }
  for (const auto& changed : folders) {
    auto kind = kindAt(at(folder, changed));
    if (kind && *kind == EntryKind::Folder) {
      if (auto flushed = flushFolder(at(folder, changed)); !flushed) return flushed;
    }
  }
  if (auto removed = removeWork(work); !removed) return removed;
  const bool rootMade = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Step::Root; });
  if (rootMade) {
    if (auto empty = isEmptyFolder(folder); empty && *empty) ignoreFailure(removeEntry(folder));
  }
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// An update folder whose journal cannot be trusted: nothing of it can be
// undone safely, so it is kept for diagnosis in `keepFolder` (or, when it
// cannot move there, its journal is copied there) and taken out of the
// install folder, together with the record of installed files, which may no
// longer say what is there. The next install then replaces everything, as
// an install without a record does.
Result<void> keepUnreadable(const std::string& folder, const std::string& work, const std::string& keepFolder,
                            const std::string& why) {
  // The record goes first: until the update folder has gone, a start that
  // is interrupted here comes this way again.
  const std::string record = joinPath({folder, "components.json"}, pathSeparator());
  if (auto forgotten = removeEntry(record); !forgotten) return forgotten;
  if (auto flushed = flushFolder(folder); !flushed) return flushed;
  const std::string name = "update-" + nameTime(nowMilliseconds());
  std::string kept;
  if (isFullPath(keepFolder, pathSeparator()) && makeFolders(keepFolder)) {
    const std::string place = joinPath({keepFolder, name}, pathSeparator());
    if (renameNoReplace(work, place)) {
      kept = place;
    } else if (auto journal = readRecord(journalPath(work), kMaxJournalBytes)) {
      if (writeFileAtomic(place + ".journal", *journal, 0644, Existing::Keep)) kept = place + ".journal";
    }
  }
  logLine("update: " + why + "; nothing of it is undone; " +
          (kept.empty() ? std::string("it could not be kept and is removed") : "it is kept as " + kept) +
          ", and the next install replaces every file of the folder");
  if (!kept.ends_with(".journal") && !kept.empty()) return {};
  return removeTree(work);
}

Error linkRefusal(const std::string& folder) {
  return Error{"install into " + folder +
               ": the install folder is a link (a symbolic link or a junction), not a folder"};
}

}  // namespace

std::string downloadsFolderOf(const std::string& folder) { return at(updateFolderOf(folder), kDownloadsFolder); }

bool isStoredArchiveName(std::string_view name) {
  std::string_view digest = name;
  if (name.ends_with(".part")) {
    digest.remove_suffix(5);
  } else if (name.ends_with(".zip")) {
    digest.remove_suffix(4);
  } else {
    return false;
  }
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> recoverInstallFolder(const std::string& folder, const std::string& keepFolder) {
  auto folderKind = kindAt(folder);
  if (!folderKind) return Error{folderKind.error()};
  if (*folderKind == EntryKind::None) return {};
  if (*folderKind == EntryKind::Link) return linkRefusal(folder);
  const std::string work = updateFolderOf(folder);
  auto workKind = kindAt(work);
  if (!workKind) return Error{workKind.error()};
  switch (*workKind) {
    case EntryKind::None: return {};
    case EntryKind::File:
    case EntryKind::Link: return removeEntry(work);  // never ours: nothing to undo, and never followed
    case EntryKind::Folder: break;
  }
  auto journalKind = kindAt(journalPath(work));
  if (!journalKind) return Error{journalKind.error()};
  if (*journalKind == EntryKind::None) {
    // No journal: the update had not begun to change the folder, or it had
    // been made final (or wholly undone) and only the clean-up was left.
    return clearWork(work);
  }
  // A journal that could not be read says nothing against itself: the next
  // attempt may read it whole. One that is no regular file (a FIFO, a link)
  // or too large to be one is never read at all. Everything stays where it
  // is until then.
  auto journal = readRecord(journalPath(work), kMaxJournalBytes);
  if (!journal) return Error{journal.error()};
  auto steps = readJournal(*journal);
  if (!steps) {
    return keepUnreadable(
        folder, work, keepFolder,
        "the journal " + journalPath(work) + " is not one this program writes: " + logExcerpt(*journal, 200));
  }
  logLine("update: undoing an update left unfinished in " + folder);
  return rollBack(folder, work, *steps);
}

Result<Transaction> Transaction::begin(const std::string& folder, const std::string& keepFolder) {
  if (auto recovered = recoverInstallFolder(folder, keepFolder); !recovered) return Error{recovered.error()};
  bool rootCreated = false;
  auto kind = kindAt(folder);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::Link) return linkRefusal(folder);
  if (*kind == EntryKind::None) {
    if (auto made = makeFolders(folder); !made) return Error{made.error()};
    rootCreated = true;
  }
  const std::string work = updateFolderOf(folder);
  auto started = [&]() -> Result<void> {
    // The downloads may be there already, and nothing else.
    auto workKind = kindAt(work);
    if (!workKind) return Error{workKind.error()};
    if (*workKind == EntryKind::None) {
      if (auto made = makeFolder(work); !made) return made;
    }
    for (const char* sub : {"new", "old"}) {
      if (auto made = makeFolder(at(work, sub)); !made) return made;
    }
    return {};
  }();
  if (!started) {
    // Nothing was changed yet: what was made goes again.
    ignoreFailure(clearWork(work));
    if (rootCreated) ignoreFailure(removeEntry(folder));
    return Error{started.error()};
  }
  Transaction tx(folder, work, rootCreated);
  if (auto written = tx.run({}); !written) return Error{written.error()};
  return tx;
}

Transaction::Transaction(std::string folder, std::string work, bool rootCreated)
    : folder_(std::move(folder)), work_(std::move(work)), staging_(at(work_, "new")) {
  journal_.push_back(kJournalHeader);
  if (rootCreated) journal_.push_back("root");
}

Transaction::Transaction(Transaction&& other) noexcept
    : folder_(std::move(other.folder_)),
      work_(std::move(other.work_)),
      staging_(std::move(other.staging_)),
      journal_(std::move(other.journal_)),
      count_(other.count_),
      removedParents_(std::move(other.removedParents_)),
      done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (done_) return;
  // What cannot be put back now stays in the work folder, and the next start
  // tries again; so does everything when even this runs out of memory.
  try {
    std::vector<Step> steps;
    for (const auto& line : journal_) steps.push_back(stepOf(line));
    if (auto undone = rollBack(folder_, work_, steps); !undone) {
      logLine("update: the update could not be undone yet; the next start tries again: " + undone.error());
    }
  } catch (...) {
  }
}

Result<void> Transaction::run(std::vector<std::string> lines) {
  // Written, and flushed to the disk, before any of its steps is made: a
  // process that dies half-way leaves a journal that says what to undo.
  for (const auto& line : lines) {
    // Only what a later start can read back and check is ever journaled.
    if (!readStep(line)) return Error{"update: a step names a path that cannot be journaled: " + line};
  }
  const std::size_t first = journal_.size();
  journal_.insert(journal_.end(), lines.begin(), lines.end());
  auto written = writeFileAtomic(journalPath(work_), joined(journal_), 0644);
  if (written) written = flushFolder(work_);
  if (!written) {
    // Whether the new journal reached the disk or not, the steps it adds
    // are not made, and undoing them is harmless.
    return written;
  }
  for (std::size_t i = first; i < journal_.size(); ++i) {
    if (auto done = perform(folder_, work_, stepOf(journal_[i])); !done) return done;
  }
  return {};
}

std::string Transaction::nextNumber() { return std::to_string(count_++); }

std::string Transaction::asideLine(const std::string& rel) { return "aside-named " + nextNumber() + " " + toHex(rel); }

Result<void> Transaction::removeOld(const std::vector<std::string>& names) {
  std::vector<std::string> steps;
  std::set<std::string> gone;
  for (const auto& name : names) {
    if (!staysBelow(name)) continue;
    const std::string rel = belowName(name);
    if (rel.empty() || isUpdateFolderName(firstElement(rel)) || gone.count(rel)) continue;
    // Only through real folders: a name that leads through a link (or a
    // file) names something outside, or nothing.
    bool through = true;
    for (const auto& parent : parentsOf(rel)) {
      if (gone.count(parent)) {
        through = false;
        break;
      }
      auto kind = kindAt(at(folder_, parent));
      if (!kind) return Error{kind.error()};
      if (*kind != EntryKind::Folder) {
        through = false;
        break;
      }
    }
    if (!through) continue;
    auto kind = kindAt(at(folder_, rel));
    if (!kind) return Error{kind.error()};
    if (*kind == EntryKind::None) continue;
    gone.insert(rel);
    for (const auto& parent : parentsOf(rel)) removedParents_.insert(parent);
    steps.push_back(asideLine(rel));
  }
  return run(std::move(steps));
}

Result<void> Transaction::placeStaged() {
  auto staged = filesIn(staging_);
  if (!staged) return Error{staged.error()};
  // First the folders that the old release's files left empty, but those the
  // new files go into: a folder that becomes a file then makes way for it.
  std::set<std::string> needed;
  for (const auto& rel : *staged) {
    for (const auto& parent : parentsOf(rel)) needed.insert(parent);
  }
  if (auto removed = removeEmptied(needed); !removed) return removed;
  // What each path of the install folder will be once the steps so far are made.
  std::map<std::string, EntryKind> view;
  auto kindOf = [&](const std::string& rel) -> Result<EntryKind> {
    auto it = view.find(rel);
    return it != view.end() ? Result<EntryKind>(it->second) : kindAt(at(folder_, rel));
  };
  std::vector<std::string> steps;
  auto aside = [&](const std::string& rel) {
    steps.push_back(asideLine(rel));
    view[rel] = EntryKind::None;
  };
  for (const auto& rel : *staged) {
    if (isUpdateFolderName(firstElement(rel))) {
      return Error{"create " + at(folder_, rel) + ": the name is reserved for updates"};
    }
    for (const auto& parent : parentsOf(rel)) {
      auto kind = kindOf(parent);
      if (!kind) return Error{kind.error()};
      switch (*kind) {
        case EntryKind::Folder: continue;
        case EntryKind::Link: aside(parent); break;  // removed as a link; a real folder takes its place
        case EntryKind::File: return Error{"create folder " + at(folder_, parent) + ": a file stands in its way"};
        case EntryKind::None: break;
      }
      // Made in the work folder first and moved into place by the step: a
      // folder that stands at the path is never taken for one the update made.
      const std::string number = nextNumber();
      if (auto made = makeFolder(at(work_, "dir-" + number)); !made) return made;
      steps.push_back("mkdir " + number + " " + toHex(parent));
      view[parent] = EntryKind::Folder;
    }
    const std::string dest = at(folder_, rel);
    auto kind = kindOf(rel);
    if (!kind) return Error{kind.error()};
    switch (*kind) {
      case EntryKind::None: break;
      case EntryKind::Link: aside(rel); break;
      case EntryKind::File:
        if (isReadOnlyFile(dest)) return Error{"create " + dest + ": " + errnoText(EACCES)};
        aside(rel);
        break;
      case EntryKind::Folder: {
        if (view.count(rel)) return Error{"create " + dest + ": a folder stands in its way"};
        auto empty = isEmptyFolder(dest);
        if (!empty) return Error{empty.error()};
        if (!*empty) return Error{"create " + dest + ": a folder stands in its way"};
        aside(rel);
        break;
      }
    }
    steps.push_back("place " + toHex("new/" + rel) + " " + toHex(rel));
    view[rel] = EntryKind::File;
  }
  return run(std::move(steps));
}

Result<void> Transaction::removeEmptied(const std::set<std::string>& needed) {
  // Deepest first, so that a folder whose only entries were emptied folders
  // goes too.
  std::vector<std::string> candidates;
  for (const auto& rel : removedParents_) {
    if (!needed.count(rel)) candidates.push_back(rel);
  }
  std::sort(candidates.begin(), candidates.end(), [](const std::string& x, const std::string& y) {
    const auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    return depth(x) != depth(y) ? depth(x) > depth(y) : x < y;
  });
  std::set<std::string> going;
  std::vector<std::string> steps;
  for (const auto& rel : candidates) {
    const std::string path = at(folder_, rel);
    auto kind = kindAt(path);
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::Folder) continue;
    auto names = listFolder(path);
    if (!names) return Error{names.error()};
    if (std::all_of(names->begin(), names->end(), [&](const std::string& n) { return going.count(rel + "/" + n); })) {
      going.insert(rel);
      steps.push_back(asideLine(rel));
    }
  }
  return run(std::move(steps));
}

Result<void> Transaction::putFile(const std::string& name, std::string_view data, unsigned mode) {
  const std::string source = "file-" + nextNumber();
  if (auto created = createNewFile(at(work_, source), data, mode); !created) return created;
  std::vector<std::string> steps;
  const std::string dest = at(folder_, name);
  auto kind = kindAt(dest);
  if (!kind) return Error{kind.error()};
  switch (*kind) {
    case EntryKind::None: break;
    case EntryKind::Folder: {
      auto empty = isEmptyFolder(dest);
      if (!empty) return Error{empty.error()};
      if (!*empty) return Error{"write " + dest + ": a folder stands in its way"};
      [[fallthrough]];
    }
    case EntryKind::File:
    case EntryKind::Link: steps.push_back(asideLine(name)); break;
  }
  steps.push_back("place " + toHex(source) + " " + toHex(name));
  return run(std::move(steps));
}

Result<void> Transaction::commit() {
  // Everything the new release consists of is on the disk before the
  // journal's removal makes the update final: a power cut after it cannot
  // leave empty files counted as installed. Every new file was flushed as
  // it was written (unpack, putFile), so none is opened again here, where a
  // scanner holding it would refuse a writer; every folder whose entries
  // changed is flushed here.
  std::set<std::string> folders = {""};
  for (const auto& line : journal_) {
    const Step step = stepOf(line);
    if (!step.path.empty()) folders.insert(parentPath(step.path));
    if (step.kind == Step::MakeFolder) folders.insert(step.path);
  }
  for (const auto& rel : folders) {
    auto kind = kindAt(at(folder_, rel));
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::Folder) continue;  // a parent that was itself moved aside
    if (auto flushed = flushFolder(at(folder_, rel)); !flushed) return flushed;
  }
  // The journal's removal is the moment the update becomes final.
  if (auto removed = removeEntry(journalPath(work_)); !removed) return removed;
  done_ = true;
  ignoreFailure(flushFolder(work_));
  // What was moved aside and what is left of the staging folder; when this
  // fails, the next start removes the rest.
  ignoreFailure(removeTree(work_));
  return {};
}

}  // namespace tarvik
