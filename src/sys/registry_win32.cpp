// The registry seam on Windows: the registry functions of advapi32, so that
// reg.exe is never started and a failure comes with the system's own reason.

#include <windows.h>

#include <optional>

#include "log.h"
#include "registry.h"
#include "win32.h"

namespace tarvik {

RegistryFaultHook registryFaultHook = nullptr;

namespace {

using win32::systemMessage;
using win32::wide;

constexpr std::string_view kCurrentUser = "HKCU\\";

// The code the test hook asks this call to fail with; 0 when none.
DWORD injected(RegistryCall call, const std::string& key) {
  return registryFaultHook ? static_cast<DWORD>(registryFaultHook(call, key)) : 0;
}

class Key {
 public:
  explicit Key(HKEY key) : key_(key) {}
  ~Key() { RegCloseKey(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// The path below HKEY_CURRENT_USER; no value for a key of another root,
// which this program never writes.
std::optional<std::wstring> belowCurrentUser(const std::string& key) {
  if (key.size() <= kCurrentUser.size() || !key.starts_with(kCurrentUser)) return std::nullopt;
  return wide(std::string_view(key).substr(kCurrentUser.size()));
}

LSTATUS setValue(HKEY key, const RegistryValue& value) {
  const std::wstring name = wide(value.name);
  if (const auto* text = std::get_if<std::string>(&value.data)) {
    const std::wstring data = wide(*text);
    // REG_SZ data is counted in bytes, its closing null included.
    return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  }
  const DWORD number = std::get<std::uint32_t>(value.data);
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
}

}  // namespace

Result<void> writeRegistryValues(const std::string& key, const std::vector<RegistryValue>& values) {
  const auto path = belowCurrentUser(key);
  if (!path) return Error{"create registry key " + key + ": not a key of the current user"};
  HKEY opened = nullptr;
  LSTATUS status = injected(RegistryCall::CreateKey, key);
  if (status == ERROR_SUCCESS) {
    status = RegCreateKeyExW(HKEY_CURRENT_USER, path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                             nullptr, &opened, nullptr);
  }
  if (status != ERROR_SUCCESS) return Error{"create registry key " + key + ": " + systemMessage(status)};
  Key owner(opened);
  for (const auto& value : values) {
    status = injected(RegistryCall::SetValue, key);
    if (status == ERROR_SUCCESS) status = setValue(owner.get(), value);
    if (status != ERROR_SUCCESS) {
      return Error{"write registry value " + value.name + " of " + key + ": " + systemMessage(status)};
    }
  }
  std::string names;
  for (const auto& value : values) names += (names.empty() ? "" : ", ") + value.name;
  logLine("registry: wrote " + names + " in " + key);
  return {};
}

Result<void> deleteRegistryKey(const std::string& key) {
  const auto path = belowCurrentUser(key);
  if (!path) return Error{"delete registry key " + key + ": not a key of the current user"};
  LSTATUS status = injected(RegistryCall::DeleteKey, key);
  if (status == ERROR_SUCCESS) status = RegDeleteTreeW(HKEY_CURRENT_USER, path->c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
    logLine("registry: " + key + (status == ERROR_SUCCESS ? " deleted" : " was not there"));
    return {};
  }
  return Error{"delete registry key " + key + ": " + systemMessage(status)};
}

}  // namespace tarvik
