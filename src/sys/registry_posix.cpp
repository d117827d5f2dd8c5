// The registry seam where there is no registry: the console tool reg, when
// PATH holds one, as the tests arrange. Every run is logged by `run`.

#include <atomic>
#include <variant>

#include "log.h"
#include "process.h"
#include "registry.h"

namespace tarvik {

RegistryFaultHook registryFaultHook = nullptr;

namespace {

// A reg that is not there means no registry on this system, which is no
// failure; one that starts and fails is. The log says so once a run: a line
// for every key would only repeat it.
Result<void> runReg(const std::string& what, const std::vector<std::string>& args) {
  if (!findProgram("reg")) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      logLine("registry: not available on this system (no reg program on PATH); no key is written or deleted");
    }
    return {};
  }
  auto ran = run("reg", args);
  if (!ran.outcome) return Error{what + ": " + ran.outcome.error()};
  return {};
}

}  // namespace

Result<void> writeRegistryValues(const std::string& key, const std::vector<RegistryValue>& values) {
  for (const auto& value : values) {
    const bool text = std::holds_alternative<std::string>(value.data);
    const std::string data = text ? std::get<std::string>(value.data) : std::to_string(std::get<1>(value.data));
    auto written = runReg("write registry value " + value.name + " of " + key,
                          {"add", key, "/v", value.name, "/t", text ? "REG_SZ" : "REG_DWORD", "/d", data, "/f"});
    if (!written) return written;
  }
  return {};
}

Result<void> deleteRegistryKey(const std::string& key) {
  // Only a stand-in answers here, and its status is taken as it comes: there
  // is no registry whose missing key it could report.
  return runReg("delete registry key " + key, {"delete", key, "/f"});
}

}  // namespace tarvik
