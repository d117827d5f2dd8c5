#pragma once
// The registry seam: values and keys below HKEY_CURRENT_USER.
// registry_win32.cpp uses the registry functions themselves;
// registry_posix.cpp, on a system without a registry, starts the console
// tool reg when PATH holds one (the tests put a stand-in there that records
// what it was asked).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "result.h"

namespace tarvik {

// One value: a REG_SZ text or a REG_DWORD number.
struct RegistryValue {
  std::string name;
  std::variant<std::string, std::uint32_t> data;
};

// Opens the key `key` ("HKCU\" and its path below HKEY_CURRENT_USER),
// creating it when missing, and writes `values` into it in order. Stops at
// the first failure: "create registry key KEY: reason" or "write registry
// value NAME of KEY: reason", with the system's reason. Natively a missing
// reg program means there is no registry: nothing is written, no error.
Result<void> writeRegistryValues(const std::string& key, const std::vector<RegistryValue>& values);

// Deletes the key `key` (as above) with all its values and subkeys. A key
// that is not there is no error; any other failure is "delete registry key
// KEY: reason". Natively a missing reg program is no error either.
Result<void> deleteRegistryKey(const std::string& key);

// For tests of the Windows layer: asked before each system call below with
// the key, it returns a Win32 error code to fail that
// call with, as the system would, or 0 to let it run. Null in the program;
// the native layer never asks it.
enum class RegistryCall { CreateKey, SetValue, DeleteKey };
using RegistryFaultHook = unsigned long (*)(RegistryCall call, const std::string& key);
extern RegistryFaultHook registryFaultHook;

}  // namespace tarvik
