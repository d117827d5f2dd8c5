#include "registration.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "files.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "registry.h"
#include "transaction.h"

namespace tarvik {

namespace {

// The bytes of the files below the folder `path`, as its listings tell them,
// the entry `leaveOut` of `path` itself left out: no file is opened (a
// scanner would read each one that is), a link is never followed and
// counts as nothing, and so does a folder that cannot be listed: the figure
// is only shown in the list of installed programs.
std::int64_t treeBytes(const std::string& path, std::string_view leaveOut = {}) {
  std::int64_t total = 0;
  for (const auto& entry : listFolderEntries(path).valueOr({})) {
    if (entry.name == leaveOut) continue;
    if (entry.kind == EntryKind::File) total += std::max<std::int64_t>(entry.size, 0);
    if (entry.kind == EntryKind::Folder) total += treeBytes(joinPath({path, entry.name}, pathSeparator()));
  }
  return total;
}

// The folder's files without an update under way: registered before that
// update is final, the entry would otherwise count the release it replaces
// (moved aside in kUpdateFolder) as well.
std::int64_t folderBytes(const std::string& folder) {
  if (entryKind(folder).valueOr(EntryKind::None) != EntryKind::Folder) return 0;
  return treeBytes(folder, kUpdateFolder);
}

// "EstimatedSize" is a REG_DWORD of KiB, rounded up.
std::uint32_t kib(std::int64_t bytes) {
  constexpr std::int64_t kMaxDword = 0xFFFFFFFF;
  return static_cast<std::uint32_t>(std::min((bytes + 1023) / 1024, kMaxDword));
}

}  // namespace

bool premiereRunning() {
  auto running = processRunning(kPremiereImage);
  if (running) return *running;
  logLine("premiere check: " + running.error() + "; taken as running");
  return true;
}

Result<void> debugMode() {
  // CEP reads the flag of its own CSXS version only; one key per version the
  // supported Premiere Pro releases may carry.
  for (int n = 9; n <= 14; ++n) {
    auto set = writeRegistryValues(R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n),
                                   {{.name = "PlayerDebugMode", .data = std::string("1")}});
    if (!set) return set;
  }
  return {};
}

Result<void> registerUninstall(const std::string& folder, const std::string& version, const std::string& webPage) {
  // The copy itself is written with the install's files, as part of it.
  const std::string copy = joinPath({folder, kUninstallerName}, pathSeparator());
  using Text = std::string;
  return writeRegistryValues(kUninstallKey, {
                                                {"DisplayName", Text("Tarvik Edit for Premiere Pro")},
                                                {"DisplayVersion", version},
                                                {"Publisher", Text("Tarvik")},
                                                {"URLInfoAbout", webPage},
                                                {"InstallLocation", folder},
                                                {"UninstallString", "\"" + copy + "\" /uninstall"},
                                                {"NoModify", 1u},
                                                {"NoRepair", 1u},
                                                {"DisplayIcon", copy},
                                                {"EstimatedSize", kib(folderBytes(folder))},
                                                {"QuietUninstallString", "\"" + copy + "\" /uninstall /silent"},
                                            });
}

Result<void> unregisterUninstall() { return deleteRegistryKey(kUninstallKey); }

}  // namespace tarvik
