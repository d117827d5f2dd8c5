#pragma once
// The registry and the process list as the code under test meets them. On
// Windows (under Wine, in a throwaway prefix) they are the real ones: the
// registry is read back with its own functions, and Premiere Pro is a real
// process of that image name. Natively they are the reg and tasklist
// stand-ins of fake_tool.h: what reg was asked is replayed into a registry,
// and tasklist prints a running Premiere Pro.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fake_tool.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "child.h"
#include "text.h"
#endif

namespace tarvik::test {

// A value as reg names its type ("REG_SZ", "REG_DWORD") and writes its data
// (a number in decimal).
struct RegistryEntry {
  std::string type;
  std::string data;
  bool operator==(const RegistryEntry&) const = default;
};

#ifdef _WIN32
inline std::wstring wideText(const std::string& s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// The path of an "HKCU\..." key below HKEY_CURRENT_USER.
inline std::wstring belowCurrentUser(const std::string& key) { return wideText(key.substr(5)); }
#endif

class RegistryView {
 public:
  // On Windows the stand-ins play no part, and none need be given.
  RegistryView() = default;
  explicit RegistryView(const FakeTools& fakes) : fakes_(&fakes) {}

  // The value `name` of the key `key` ("HKCU\..."); none when either is missing.
  std::optional<RegistryEntry> value(const std::string& key, const std::string& name) const {
#ifdef _WIN32
    DWORD type = 0, size = 0;
    const std::wstring path = belowCurrentUser(key), wname = wideText(name);
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), wname.c_str(), RRF_RT_ANY, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), wname.c_str(), RRF_RT_ANY, &type, buffer.data(), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (type == REG_DWORD) return RegistryEntry{"REG_DWORD", std::to_string(*reinterpret_cast<DWORD*>(buffer.data()))};
    if (type != REG_SZ) return RegistryEntry{"type " + std::to_string(type), ""};
    buffer.resize(size / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
    return RegistryEntry{"REG_SZ", utf16ToUtf8(std::u16string(buffer.begin(), buffer.end()))};
#else
    auto keys = replay();
    auto found = keys.find(key);
    if (found == keys.end() || !found->second.contains(name)) return std::nullopt;
    return found->second.at(name);
#endif
  }

  // The data of that value; "" when it is missing.
  std::string data(const std::string& key, const std::string& name) const {
    auto entry = value(key, name);
    return entry ? entry->data : "";
  }

  // Whether the key `key` exists.
  bool hasKey(const std::string& key) const {
#ifdef _WIN32
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, belowCurrentUser(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(opened);
    return true;
#else
    return replay().contains(key);
#endif
  }

 private:
#ifndef _WIN32
  // What the runs of reg leave, key by key: "add" sets a value (creating its
  // key), "delete" removes a key with the keys below it.
  std::map<std::string, std::map<std::string, RegistryEntry>> replay() const {
    std::map<std::string, std::map<std::string, RegistryEntry>> keys;
    for (const auto& r : fakes_ ? fakes_->runs() : Runs{}) {
      if (r.size() == 9 && r[0] == "add") keys[r[1]][r[3]] = RegistryEntry{r[5], r[7]};
      if (r.size() == 3 && r[0] == "delete") {
        std::erase_if(keys, [&](const auto& k) { return k.first == r[1] || k.first.starts_with(r[1] + "\\"); });
      }
    }
    return keys;
  }
#endif
  const FakeTools* fakes_ = nullptr;
};

// The keys the registration writes deleted when the guard comes and goes: on
// Windows the uninstall entry and HKCU\Software\Adobe with all below it (the
// throwaway prefix has none of its own); natively nothing, where the
// registry is only a stand-in's record.
class ScopedRegistryKeys {
 public:
  ScopedRegistryKeys() { clear(); }
  ~ScopedRegistryKeys() { clear(); }
  ScopedRegistryKeys(const ScopedRegistryKeys&) = delete;
  ScopedRegistryKeys& operator=(const ScopedRegistryKeys&) = delete;

 private:
  static void clear() {
#ifdef _WIN32
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   belowCurrentUser(R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvikEdit)").c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Adobe");
#endif
  }
};

// Premiere Pro running while the guard lives. Natively the tasklist
// stand-in says so (for the children of this process too); on Windows a
// real process runs under the image name "adobe premiere pro.exe" (the
// letter case of the file system's, not of Premiere's own file).
class PremiereStandIn {
 public:
  inline static constexpr const char* kListed = "Adobe Premiere Pro.exe      4242 Console    1   812,400 K\r\n";

#ifdef _WIN32
  PremiereStandIn() {
    const std::filesystem::path image = dir_.path() / "adobe premiere pro.exe";
    std::filesystem::copy_file(std::filesystem::path(TARVIK_FAKE_TOOL), image);
    // It waits for its input to end, which comes when it is killed.
    ScopedEnv mode("FAKE_MODE", "wait");
    ScopedEnv record("FAKE_RECORD", std::nullopt);
    process_ = std::make_unique<Child>(dir_.str("adobe premiere pro.exe"), std::vector<std::string>{});
    EXPECT_EQ(process_->startError(), "");
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> process_;
#else
 private:
  ScopedEnv output_{"FAKE_OUTPUT", kListed};
#endif
};

}  // namespace tarvik::test
