#include "registration.h"

#include <algorithm>
#include <cstdint>

#include "files.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "text.h"

namespace tarvik {

namespace {

// The bytes of the files at and below `path`. A link is never followed and
// counts as nothing, like anything that cannot be read: the figure is only
// shown in the list of installed programs.
std::int64_t treeBytes(const std::string& path) {
  switch (entryKind(path).valueOr(EntryKind::None)) {
    case EntryKind::File: {
      auto file = File::openRead(path);
      return file ? std::max<std::int64_t>(file->size(), 0) : 0;
    }
    case EntryKind::Folder: break;
    case EntryKind::Link:
    case EntryKind::None: return 0;
  }
  std::int64_t total = 0;
  for (const auto& name : listFolder(path).valueOr({})) total += treeBytes(joinPath({path, name}, pathSeparator()));
  return total;
}

// "EstimatedSize" is a REG_DWORD of KiB, rounded up.
std::string kibText(std::int64_t bytes) {
  constexpr std::int64_t kMaxDword = 0xFFFFFFFF;
  return std::to_string(std::min((bytes + 1023) / 1024, kMaxDword));
}

}  // namespace

bool premiereRunning() {
  // tasklist prints its "no tasks" notice in the system's language, so only
  // the image name itself counts, in whatever letter case.
  std::string text = run("tasklist", {"/FI", "IMAGENAME eq Adobe Premiere Pro.exe", "/NH"}).output;
  return asciiLower(text).find("premiere") != std::string::npos;
}

void debugMode() {
  // CEP reads the flag of its own CSXS version only; one key per version the
  // supported Premiere Pro releases may carry.
  for (int n = 9; n <= 14; ++n) {
    run("reg", {"add", R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n), "/v", "PlayerDebugMode", "/t", "REG_SZ",
                "/d", "1", "/f"});
  }
}

void registerUninstall(const std::string& folder, const std::string& version, const std::string& webPage) {
  // The copy itself is written with the install's files, as part of it.
  const std::string copy = joinPath({folder, kUninstallerName}, pathSeparator());

  struct Value {
    const char* name;
    const char* type;
    std::string data;
  };
  const Value values[] = {
      {"DisplayName", "REG_SZ", "Tarvik Edit for Premiere Pro"},
      {"DisplayVersion", "REG_SZ", version},
      {"Publisher", "REG_SZ", "Tarvik"},
      {"URLInfoAbout", "REG_SZ", webPage},
      {"InstallLocation", "REG_SZ", folder},
      {"UninstallString", "REG_SZ", "\"" + copy + "\" /uninstall"},
      {"NoModify", "REG_DWORD", "1"},
      {"NoRepair", "REG_DWORD", "1"},
      {"DisplayIcon", "REG_SZ", copy},
      {"EstimatedSize", "REG_DWORD", kibText(treeBytes(folder))},
      {"QuietUninstallString", "REG_SZ", "\"" + copy + "\" /uninstall /silent"},
  };
  for (const auto& v : values) {
    run("reg", {"add", kUninstallKey, "/v", v.name, "/t", v.type, "/d", v.data, "/f"});
  }
}

}  // namespace tarvik
