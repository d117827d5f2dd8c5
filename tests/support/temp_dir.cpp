/*
 * Gives tests temporary folders, environment variables and fixture files. The two guards do their
 * work in the constructor and undo it in the destructor: the folder is removed with its contents,
 * the variable gets its earlier value back or is unset.
 */
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvik::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        fs::temp_directory_path() / ("tarvik-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    // create_directory returns false for a folder that already exists, so a name taken by another
    // program leads to the next counter value instead of a shared folder.
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overloads keep file system errors from throwing out of the destructor.
  std::error_code ec;
  // Read-only files left by a test must not keep the folder alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // A folder gets its owner rights before the increment descends into it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& name) const {
  // Joining an empty name would add a trailing separator.
  return utf8Path(name.empty() ? path_ : path_ / fsPath(name));
}

static void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  auto wname = utf8ToUtf16(name);
  std::u16string wvalue = value ? utf8ToUtf16(*value) : u"";
  _wputenv_s(reinterpret_cast<const wchar_t*>(wname.c_str()), reinterpret_cast<const wchar_t*>(wvalue.c_str()));
  // An empty value makes _wputenv_s remove the variable, so this later call decides whether it
  // ends up empty or absent in the process environment.
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wname.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wvalue.c_str()) : nullptr);
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
#ifdef _WIN32
  auto wname = utf8ToUtf16(name_);
  if (const wchar_t* v = _wgetenv(reinterpret_cast<const wchar_t*>(wname.c_str()))) {
    old_ = utf16ToUtf8(reinterpret_cast<const char16_t*>(v));
  }
#else
  // The old value is copied before setEnv can invalidate the pointer; an unset variable leaves
  // old_ empty, which makes the destructor unset it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
#endif
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

std::string readTestData(const std::string& relative) {
  std::ifstream in(fsPath(std::string(TARVIK_TEST_DATA) + "/" + relative), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test data " + relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tarvik::test
