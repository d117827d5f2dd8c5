// unpack() of arbitrary bytes as a zip archive into a folder that is emptied
// after every input. Built twice: unpack_fuzz reads the bytes as a
// component's zip, twin_unpack_fuzz (TARVIK_FUZZ_TWIN) as its twin, whose xz
// entries are decoded through liblzma.
//
// The folder is <private>/work/out, and out does not exist beforehand. The
// properties: nothing appears beside out or beside work (a name that escaped
// the folder by a level or two would land there); and when unpacking
// succeeds, the files below out are exactly the listed names, each joined
// below out as joinBelow does it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "paths.h"
#include "private_dir.h"
#include "unpack.h"

namespace {

namespace fs = std::filesystem;

#ifdef TARVIK_FUZZ_TWIN
constexpr auto kKind = tarvik::ArchiveKind::Twin;
#else
constexpr auto kKind = tarvik::ArchiveKind::Plain;
#endif

// The names directly inside `dir`.
std::set<std::string> entriesOf(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  if (ec) tarvik::fuzz::fail("cannot list the private folder");
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = tarvik::fuzz::privateDir();
  const fs::path work = root / "work";
  const fs::path out = work / "out";
  static const bool made = fs::create_directory(work);
  (void)made;

  const tarvik::Bytes archive(data, data + size);
  const auto result = tarvik::unpack(archive, out.string(), nullptr, kKind);

  if (entriesOf(root) != std::set<std::string>{"work"}) tarvik::fuzz::fail("something was written beside work");
  const auto beside = entriesOf(work);
  if (!beside.empty() && beside != std::set<std::string>{"out"}) {
    tarvik::fuzz::fail("something was written beside out");
  }

  if (result) {
    std::set<std::string> expected;
    for (const auto& name : *result) {
      const std::string dest = tarvik::joinBelow(out.string(), name, '/');
      if (dest.empty() || !dest.starts_with(out.string() + "/")) tarvik::fuzz::fail("a listed name leaves out");
      expected.insert(dest);
    }
    std::set<std::string> files;
    std::error_code ec;
    if (fs::exists(out)) {
      for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink()) tarvik::fuzz::fail("unpacking made a symbolic link");
        if (!it->is_directory()) files.insert(it->path().string());
      }
    }
    if (ec) tarvik::fuzz::fail("cannot list out");
    if (files != expected) tarvik::fuzz::fail("the files below out are not the listed names");
  }

  std::error_code ec;
  fs::remove_all(out, ec);
  if (ec || fs::exists(out)) tarvik::fuzz::fail("cannot empty the folder");
  return 0;
}
