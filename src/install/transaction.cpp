#include "transaction.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "errors.h"
#include "files.h"
#include "fingerprint.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace tarvik {

namespace {

// The journal is lines of words; paths are written in hexadecimal, so that
// no name (spaces, line breaks, any byte) can change what a line says.
constexpr const char* kJournalHeader = "tarvik-update 1";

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

// One journal line carried out. "aside N PATH": the entry PATH of the install
// folder moved to old/N of the work folder; "mkdir PATH": a folder made;
// "place SOURCE PATH": the work folder's SOURCE moved to PATH.
Result<void> perform(const std::string& folder, const std::string& work, std::string_view line) {
  auto w = words(line);
  std::string a, b;
  if (w.size() == 3 && w[0] == "aside" && fromHex(w[2], b)) {
    const std::string from = at(folder, b);
    // A removal whose entry has gone meanwhile is done already.
    if (entryKind(from) == EntryKind::None) return {};
    return renameNoReplace(from, at(work, "old/" + std::string(w[1])));
  }
  if (w.size() == 2 && w[0] == "mkdir" && fromHex(w[1], b)) return makeFolder(at(folder, b));
  if (w.size() == 3 && w[0] == "place" && fromHex(w[1], a) && fromHex(w[2], b)) {
    return renameNoReplace(at(work, a), at(folder, b));
  }
  return Error{"update journal: unknown step \"" + std::string(line) + "\""};
}

// Takes one journal line back; safe whether or not it was carried out.
Result<void> undo(const std::string& folder, const std::string& work, std::string_view line) {
  auto w = words(line);
  std::string a, b;
  if (w.size() == 3 && w[0] == "aside" && fromHex(w[2], b)) {
    const std::string kept = at(work, "old/" + std::string(w[1]));
    const std::string home = at(folder, b);
    if (entryKind(kept) == EntryKind::None) return {};
    if (entryKind(home) != EntryKind::None) return Error{"restore " + home + ": something else stands there"};
    return renameNoReplace(kept, home);
  }
  if (w.size() == 2 && w[0] == "mkdir" && fromHex(w[1], b)) {
    const std::string made = at(folder, b);
    if (entryKind(made) == EntryKind::Folder && !removeEmptyFolder(made)) {
      return Error{"remove folder " + made + ": it is not empty"};
    }
    return {};
  }
  if (w.size() == 3 && w[0] == "place" && fromHex(w[1], a) && fromHex(w[2], b)) {
    // Only a file that has left the staging folder was placed; the same name
    // in the install folder is then the new file, never the old one.
    if (entryKind(at(work, a)) != EntryKind::None) return {};
    const std::string placed = at(folder, b);
    if (entryKind(placed) == EntryKind::File) return removeEntry(placed);
    return {};
  }
  if (line == kJournalHeader || line == "root" || line.empty()) return {};
  return Error{"update journal: unknown step \"" + std::string(line) + "\""};
}

// Undoes `steps` last first, then removes the work folder, and the install
// folder when the update made it and it is empty again. Goes on past a
// failure; the work folder stays then (it holds what could not be put back)
// and the first failure is the error.
Result<void> rollBack(const std::string& folder, const std::string& work, const std::vector<std::string>& steps) {
  Result<void> outcome;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (auto undone = undo(folder, work, *it); !undone && outcome) outcome = undone;
  }
  if (!outcome) return outcome;
  if (auto removed = removeTree(work); !removed) return removed;
  if (std::find(steps.begin(), steps.end(), "root") != steps.end()) removeEmptyFolder(folder);
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

Result<void> recoverInstallFolder(const std::string& folder) {
  const std::string work = joinPath({folder, kUpdateFolder}, pathSeparator());
  switch (entryKind(work)) {
    case EntryKind::None: return {};
    case EntryKind::File:
    case EntryKind::Link: return removeEntry(work);  // never ours: nothing to undo, and never followed
    case EntryKind::Folder: break;
  }
  auto journal = readFile(journalPath(work));
  if (!journal) {
    // No journal: the update had not begun to change the folder, or it had
    // been made final and only the clean-up was left.
    return removeTree(work);
  }
  std::vector<std::string> steps;
  std::string_view text = *journal;
  while (!text.empty()) {
    auto nl = text.find('\n');
    steps.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (steps.empty() || steps.front() != kJournalHeader)
    return Error{"update journal " + journalPath(work) + ": unreadable"};
  return rollBack(folder, work, steps);
}

Result<Transaction> Transaction::begin(const std::string& folder) {
  if (auto recovered = recoverInstallFolder(folder); !recovered) return Error{recovered.error()};
  bool rootCreated = false;
  if (entryKind(folder) == EntryKind::None) {
    if (auto made = makeFolders(folder); !made) return Error{made.error()};
    rootCreated = true;
  }
  const std::string work = joinPath({folder, kUpdateFolder}, pathSeparator());
  if (auto made = makeFolder(work); !made) return Error{made.error()};
  Transaction tx(folder, work, rootCreated);
  for (const char* sub : {"new", "old"}) {
    if (auto made = makeFolder(at(work, sub)); !made) return Error{made.error()};
  }
  if (auto started = tx.run({}); !started) return Error{started.error()};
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
      asideCount_(other.asideCount_),
      done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (done_) return;
  // What cannot be put back now stays in the work folder, and the next start
  // tries again; so does everything when even this runs out of memory.
  try {
    ignoreFailure(rollBack(folder_, work_, journal_));
  } catch (...) {
  }
}

Result<void> Transaction::run(std::vector<std::string> steps) {
  // Written, and flushed to the disk, before any of its steps is made: a
  // process that dies half-way leaves a journal that says what to undo.
  const std::size_t first = journal_.size();
  journal_.insert(journal_.end(), steps.begin(), steps.end());
  if (auto written = writeFileAtomic(journalPath(work_), joined(journal_), 0644); !written) {
    journal_.resize(first);
    return written;
  }
  for (std::size_t i = first; i < journal_.size(); ++i) {
    if (auto done = perform(folder_, work_, journal_[i]); !done) return done;
  }
  return {};
}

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
      if (gone.count(parent) || entryKind(at(folder_, parent)) != EntryKind::Folder) through = false;
    }
    if (!through || entryKind(at(folder_, rel)) == EntryKind::None) continue;
    gone.insert(rel);
    steps.push_back("aside " + std::to_string(asideCount_++) + " " + toHex(rel));
  }
  return run(std::move(steps));
}

Result<void> Transaction::placeStaged() {
  // What each path of the install folder will be once the steps so far are made.
  std::map<std::string, EntryKind> view;
  auto kindOf = [&](const std::string& rel) {
    auto it = view.find(rel);
    return it != view.end() ? it->second : entryKind(at(folder_, rel));
  };
  std::vector<std::string> steps;
  auto aside = [&](const std::string& rel) {
    steps.push_back("aside " + std::to_string(asideCount_++) + " " + toHex(rel));
    view[rel] = EntryKind::None;
  };
  for (const auto& rel : filesIn(staging_)) {
    if (isUpdateFolderName(firstElement(rel))) {
      return Error{"create " + at(folder_, rel) + ": the name is reserved for updates"};
    }
    for (const auto& parent : parentsOf(rel)) {
      switch (kindOf(parent)) {
        case EntryKind::Folder: continue;
        case EntryKind::Link: aside(parent); break;  // removed as a link; a real folder takes its place
        case EntryKind::File: return Error{"create folder " + at(folder_, parent) + ": a file stands in its way"};
        case EntryKind::None: break;
      }
      steps.push_back("mkdir " + toHex(parent));
      view[parent] = EntryKind::Folder;
    }
    const std::string dest = at(folder_, rel);
    switch (kindOf(rel)) {
      case EntryKind::None: break;
      case EntryKind::Link: aside(rel); break;
      case EntryKind::File:
        if (isReadOnlyFile(dest)) return Error{"create " + dest + ": " + errnoText(EACCES)};
        aside(rel);
        break;
      case EntryKind::Folder:
        if (view.count(rel) || !isEmptyFolder(dest)) return Error{"create " + dest + ": a folder stands in its way"};
        aside(rel);
        break;
    }
    steps.push_back("place " + toHex("new/" + rel) + " " + toHex(rel));
    view[rel] = EntryKind::File;
  }
  return run(std::move(steps));
}

Result<void> Transaction::putFile(const std::string& name, std::string_view data) {
  const std::string source = "file-" + std::to_string(journal_.size());
  if (auto created = createNewFile(at(work_, source), data, 0644); !created) return created;
  std::vector<std::string> steps;
  const std::string dest = at(folder_, name);
  switch (entryKind(dest)) {
    case EntryKind::None: break;
    case EntryKind::Folder:
      if (!isEmptyFolder(dest)) return Error{"write " + dest + ": a folder stands in its way"};
      [[fallthrough]];
    case EntryKind::File:
    case EntryKind::Link: steps.push_back("aside " + std::to_string(asideCount_++) + " " + toHex(name)); break;
  }
  steps.push_back("place " + toHex(source) + " " + toHex(name));
  return run(std::move(steps));
}

Result<void> Transaction::commit() {
  // The journal's removal is the moment the update becomes final.
  if (auto removed = removeEntry(journalPath(work_)); !removed) return removed;
  done_ = true;
  // What was moved aside and what is left of the staging folder; when this
  // fails, the next start removes the rest.
  ignoreFailure(removeTree(work_));
  return {};
}

}  // namespace tarvik
