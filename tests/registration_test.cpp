#include "registration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tool.h"
#include "files.h"
#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "registry.h"
#include "registry_view.h"
#include "scoped_log.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "transaction.h"

#ifdef _WIN32
#include <windows.h>

#include "text.h"
#else
#include <unistd.h>
#endif

namespace tarvik {

namespace fs = std::filesystem;
using test::FakeTools;
using test::Runs;
using test::ScopedEnv;
using test::TempDir;

namespace {

constexpr const char* kWebPage = "https://tarvik-edit.example/";

std::uintmax_t kibOf(std::uintmax_t bytes) { return (bytes + 1023) / 1024; }

std::string slurp(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The runs of reg for one registration; `kib` is the folder's size.
Runs expectedRegistration(const std::string& folder, const std::string& version, const std::string& page,
                          std::uintmax_t kib) {
  std::string copy = folder + pathSeparator() + "Удалить Tarvik Edit.exe";
  const char* key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvikEdit)";
  auto row = [&](const char* name, const char* type, const std::string& data) {
    return std::vector<std::string>{"add", key, "/v", name, "/t", type, "/d", data, "/f"};
  };
  return {
      row("DisplayName", "REG_SZ", "Tarvik Edit for Premiere Pro"),
      row("DisplayVersion", "REG_SZ", version),
      row("Publisher", "REG_SZ", "Tarvik"),
      row("URLInfoAbout", "REG_SZ", page),
      row("InstallLocation", "REG_SZ", folder),
      row("UninstallString", "REG_SZ", "\"" + copy + "\" /uninstall"),
      row("NoModify", "REG_DWORD", "1"),
      row("NoRepair", "REG_DWORD", "1"),
      row("DisplayIcon", "REG_SZ", copy),
      row("EstimatedSize", "REG_DWORD", std::to_string(kib)),
      row("QuietUninstallString", "REG_SZ", "\"" + copy + "\" /uninstall /silent"),
  };
}

// The child half of Registration.UnreadableOwnExecutableStillRegisters: a
// copy of this program, started with TARVIK_TEST_UNREADABLE_CHILD naming the
// install folder, takes its own file away and registers. It runs before any
// test and ends the process, so the child never runs a test itself.
class UnreadableOwnExecutableChild : public testing::Environment {
 public:
  void SetUp() override {
    auto folder = envVar("TARVIK_TEST_UNREADABLE_CHILD");
    if (!folder) return;
    auto own = ownExecutablePath();
    if (!own) std::_Exit(2);
#ifdef _WIN32
    // A running image cannot be deleted, but it can be renamed; the module
    // keeps its old name, which now leads nowhere.
    if (!MoveFileW(fsPath(*own).c_str(), fsPath(*own + ".moved").c_str())) std::_Exit(3);
#else
    // /proc/self/exe then names a "(deleted)" file that cannot be opened.
    if (::unlink(own->c_str()) != 0) std::_Exit(3);
#endif
    if (std::ifstream(fsPath(*own), std::ios::binary)) std::_Exit(4);
    std::_Exit(registerUninstall(*folder, "9.9.9", kWebPage) ? 0 : 5);
  }
};

[[maybe_unused]] testing::Environment* const kUnreadableChild =
    testing::AddGlobalTestEnvironment(new UnreadableOwnExecutableChild);

}  // namespace

// Natively the registry is the reg stand-in's record, and the tests below
// check what it was asked, in order; under Wine the registration writes the
// real registry (see the tests after these).
#ifndef _WIN32
class Registration : public testing::Test {
 protected:
  FakeTools fakes_{"reg", "tasklist"};
};

TEST_F(Registration, DebugModeSetsVersionsNineToFourteenInOrder) {
  ASSERT_TRUE(debugMode());
  Runs expected;
  for (int n = 9; n <= 14; ++n) {
    expected.push_back({"add", R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n), "/v", "PlayerDebugMode", "/t",
                        "REG_SZ", "/d", "1", "/f"});
  }
  EXPECT_EQ(fakes_.runs(), expected);
}

// A reg that runs and fails is the error, and nothing after it is tried.
TEST_F(Registration, AFailingRegIsTheError) {
  ScopedEnv exit("FAKE_EXIT", "1");
  ScopedEnv output("FAKE_OUTPUT", "ERROR: Access is denied.");
  auto flagged = debugMode();
  EXPECT_EQ(flagged.error(),
            R"(write registry value PlayerDebugMode of HKCU\Software\Adobe\CSXS.9: reg exited with status 1)");
  EXPECT_EQ(fakes_.runs().size(), 1u);

  auto registered = registerUninstall(fakes_.dir().str(), "1.0", kWebPage);
  EXPECT_EQ(registered.error(),
            "write registry value DisplayName of " + std::string(kUninstallKey) + ": reg exited with status 1");
  EXPECT_EQ(fakes_.runs().size(), 2u);

  EXPECT_EQ(unregisterUninstall().error(),
            "delete registry key " + std::string(kUninstallKey) + ": reg exited with status 1");
  EXPECT_EQ(fakes_.runs().back(), (std::vector<std::string>{"delete", kUninstallKey, "/f"}));
}

// Without reg there is no registry here: nothing to write, and no failure.
TEST(RegistrationNoReg, AMissingRegMeansNoRegistry) {
  TempDir empty;
  ScopedEnv path("PATH", empty.str());
  test::ScopedLog log;
  EXPECT_TRUE(debugMode());
  EXPECT_TRUE(registerUninstall(empty.str(), "1.0", kWebPage));
  EXPECT_TRUE(unregisterUninstall());
  const std::string text = log.text();
  // Said once, however many keys were passed over.
  const std::string line = "registry: not available on this system (no reg program on PATH); no key is written or "
                           "deleted";
  const auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("registry: "), at) << text;
  EXPECT_EQ(text.find("run reg"), std::string::npos) << text;
}

TEST_F(Registration, RegistersTheUninstallerCopysValues) {
  const std::string webPage = "https://tarvik-edit.example/about?lang=ru&from=setup";
  std::string folder = fakes_.dir().str("Мои программы/Tarvik Edit");
  folder = cleanPath(folder, pathSeparator());
  fs::create_directories(fsPath(folder));
  // The install has put the copy in place; the registration leaves it as it is.
  const std::string copy = folder + pathSeparator() + "Удалить Tarvik Edit.exe";
  const std::string own = slurp(*ownExecutablePath());
  std::ofstream(fsPath(copy), std::ios::binary) << own;

  ASSERT_TRUE(registerUninstall(folder, "2.4.0-beta 1", webPage));

  // The folder holds the copy alone when its size is taken.
  EXPECT_EQ(fakes_.runs(), expectedRegistration(folder, "2.4.0-beta 1", webPage, kibOf(own.size())));
  EXPECT_TRUE(slurp(copy) == own);
}

// The files opened below `measured` while the size is taken.
std::string measured;
std::vector<std::string> opened;
bool recordOpen(FileCall call, const std::string& path) {
  if (call == FileCall::Open && path.starts_with(measured) &&
      entryKind(path).valueOr(EntryKind::None) == EntryKind::File) {
    opened.push_back(path);
  }
  return false;
}

// The sizes come from the folders' listings: no file is opened for them (a
// scanner would read every one that is).
TEST_F(Registration, EstimatedSizeIsTheFilesBelowTheFolderInKibRoundedUp) {
  const std::uintmax_t own = fs::file_size(fsPath(*ownExecutablePath()));
  // Files of these sizes beside the copy; the first pair makes a whole number of KiB.
  const std::uintmax_t whole = 3 * 1024 - own % 1024;
  struct Case {
    std::uintmax_t manifest, ffmpeg;
    std::uintmax_t kib;
  } cases[] = {
      {whole - 1000, 1000, (own + whole) / 1024},
      {whole - 1000, 1001, (own + whole) / 1024 + 1},
      {0, 0, kibOf(own)},
  };
  for (const auto& c : cases) {
    TempDir base;
    const std::string folder = base.str("Tarvik Edit");
    fs::create_directories(fsPath(folder) / "empty");
    fs::create_directories(fsPath(folder) / "CSXS");
    fs::create_directories(fsPath(folder) / "bin");
    std::ofstream(fsPath(folder) / "CSXS" / "manifest.xml", std::ios::binary) << std::string(c.manifest, 'm');
    std::ofstream(fsPath(folder) / "bin" / "ffmpeg.exe", std::ios::binary) << std::string(c.ffmpeg, 'f');
    fs::copy_file(fsPath(*ownExecutablePath()), fsPath(folder) / fsPath("Удалить Tarvik Edit.exe"));
    // A link counts as nothing: what it points at is not in the folder.
    std::ofstream(base.path() / "outside", std::ios::binary) << std::string(1 << 20, 'o');
    fs::create_symlink(base.path() / "outside", fsPath(folder) / "bin" / "link");
    fs::create_directory_symlink(base.path(), fsPath(folder) / "loop");
    // Neither does an update under way: the entry is written before it is
    // final, with the replaced release still aside in its folder.
    fs::create_directories(fsPath(folder) / kUpdateFolder / "old");
    std::ofstream(fsPath(folder) / kUpdateFolder / "old" / "big.js", std::ios::binary) << std::string(1 << 20, 'b');
    const std::size_t before = fakes_.runs().size();
    measured = folder;
    opened.clear();
    {
      test::ScopedValue<FileFaultHook> hook(fileFaultHook, recordOpen);
      ASSERT_TRUE(registerUninstall(folder, "1.0", kWebPage));
    }
    EXPECT_EQ(opened, std::vector<std::string>{});
    const Runs runs = fakes_.runs();
    ASSERT_EQ(runs.size(), before + 11);
    EXPECT_EQ(runs[before + 9], expectedRegistration(folder, "1.0", kWebPage, c.kib)[9]) << c.manifest + c.ffmpeg;
  }
}

TEST_F(Registration, WritesTheValuesEvenWhenTheCopyCannotBeWritten) {
  std::string folder = fakes_.dir().str("no such folder");
  ASSERT_TRUE(registerUninstall(folder, "1.0", kWebPage));
  EXPECT_EQ(fakes_.runs(), expectedRegistration(folder, "1.0", kWebPage, 0));
  EXPECT_FALSE(fs::exists(fsPath(folder)));
}

TEST_F(Registration, UnreadableOwnExecutableStillRegisters) {
  // A copy of this test program that removes its own file before it
  // registers (see UnreadableOwnExecutableChild); run finds it on PATH.
  std::string child = "registration-child";
  std::string file = child + (pathSeparator() == '\\' ? ".exe" : "");
  fs::copy_file(fsPath(*ownExecutablePath()), fakes_.dir().path() / file);
  std::string folder = fakes_.dir().str("Установка");
  fs::create_directories(fsPath(folder));
  ScopedEnv childMode("TARVIK_TEST_UNREADABLE_CHILD", folder);

  auto r = run(child, {});
  ASSERT_TRUE(r.outcome) << r.outcome.error() << "\n" << r.output;
  EXPECT_EQ(fakes_.runs(), expectedRegistration(folder, "9.9.9", kWebPage, 0));
  EXPECT_TRUE(fs::is_empty(fsPath(folder)));
}

TEST_F(Registration, PremiereRunningReadsTasklistOutput) {
  struct Case {
    const char* output;
    const char* exit;
    bool running;
  } cases[] = {
      {"INFO: No tasks are running which match the specified criteria.\r\n", "0", false},
      {"ИНФОРМАЦИЯ: Задачи, отвечающие заданным критериям, отсутствуют.\r\n", "0", false},
      {"Adobe Premiere Pro.exe         4242 Console    1  1 234 567 K\r\n", "0", true},
      {"ADOBE PREMIERE PRO.EXE  4242\r\n", "0", true},
      {"adobe premiere pro.exe  4242\r\n", "0", true},
      {"", "0", false},
      {"", "1", false},
      {"ERROR: Invalid argument/option.\r\n", "1", false},
      {"Adobe Premiere Pro.exe  4242\r\n", "1", true},  // the output decides, not the status
  };
  for (const auto& c : cases) {
    ScopedEnv output("FAKE_OUTPUT", c.output);
    ScopedEnv exit("FAKE_EXIT", c.exit);
    EXPECT_EQ(premiereRunning(), c.running) << c.output << " / " << c.exit;
  }
  Runs runs = fakes_.runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (const auto& args : runs) {
    EXPECT_EQ(args, (std::vector<std::string>{"/FI", "IMAGENAME eq Adobe Premiere Pro.exe", "/NH"}));
  }
}

TEST(RegistrationNoTasklist, PremiereIsNotRunningWhenTasklistCannotStart) {
  TempDir empty;
  ScopedEnv path("PATH", empty.str());
  EXPECT_FALSE(premiereRunning());
}
#endif

#ifdef _WIN32
// The registry functions write into the throwaway prefix's registry; Wine's
// own reg.exe reads it back.
TEST(RegistrationRealRegistry, ValuesArriveInTheRegistry) {
  test::ScopedRegistryKeys keys;
  TempDir base;
  std::string folder = base.str("Мои программы") + R"(\Tarvik Edit)";
  fs::create_directories(fsPath(folder));
  const std::string webPage = "https://tarvik-edit.example/about?a=1&b=2";

  // The install has put the copy in place before it registers.
  const std::string copy = folder + R"(\Удалить Tarvik Edit.exe)";
  fs::copy_file(fsPath(*ownExecutablePath()), fsPath(copy));
  ASSERT_TRUE(debugMode());
  ASSERT_TRUE(registerUninstall(folder, "3.1.0", webPage));

  for (int n : {9, 14}) {
    auto debug = run("reg", {"query", R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n), "/v", "PlayerDebugMode"});
    EXPECT_TRUE(debug.outcome) << debug.outcome.error();
    EXPECT_NE(debug.output.find("PlayerDebugMode    REG_SZ    1\r\n"), std::string::npos) << debug.output;
  }

  char hex[16];
  std::snprintf(hex, sizeof hex, "%jx", static_cast<std::uintmax_t>(kibOf(fs::file_size(fsPath(copy)))));
  const std::string estimatedSize = "EstimatedSize    REG_DWORD    0x" + std::string(hex) + "\r\n";
  // reg query prints through the console code page, which turns the
  // Cyrillic letters into "?"; the ASCII values are read back from it.
  auto query = run("reg", {"query", kUninstallKey});
  EXPECT_TRUE(query.outcome) << query.outcome.error();
  for (const char* line :
       {"DisplayName    REG_SZ    Tarvik Edit for Premiere Pro\r\n", "DisplayVersion    REG_SZ    3.1.0\r\n",
        "Publisher    REG_SZ    Tarvik\r\n", "URLInfoAbout    REG_SZ    https://tarvik-edit.example/about?a=1&b=2\r\n",
        "NoModify    REG_DWORD    0x1\r\n", "NoRepair    REG_DWORD    0x1\r\n", estimatedSize.c_str()}) {
    EXPECT_NE(query.output.find(line), std::string::npos) << line << query.output;
  }

  // An export is UTF-16 and keeps every letter: the folder and the quoted
  // uninstaller path exactly.
  std::string file = base.str("uninstall.reg");
  auto exported = run("reg", {"export", kUninstallKey, file, "/y"});
  ASSERT_TRUE(exported.outcome) << exported.outcome.error() << exported.output;
  std::string raw = slurp(file);
  ASSERT_GE(raw.size(), 2u);
  ASSERT_EQ(raw.substr(0, 2), "\xFF\xFE");
  std::u16string utf16;
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
    utf16 += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
  }
  std::string text = utf16ToUtf8(utf16);
  auto regText = [](const std::string& s) {  // how a .reg file writes a string
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  for (const std::string& line :
       {"\"InstallLocation\"=\"" + regText(folder) + "\"\r\n",
        "\"UninstallString\"=\"" + regText("\"" + copy + "\" /uninstall") + "\"\r\n",
        "\"DisplayIcon\"=\"" + regText(copy) + "\"\r\n",
        "\"QuietUninstallString\"=\"" + regText("\"" + copy + "\" /uninstall /silent") + "\"\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  // The uninstaller's removal deletes the whole key; a key already gone is
  // no failure.
  ASSERT_TRUE(unregisterUninstall());
  EXPECT_FALSE(run("reg", {"query", kUninstallKey}).outcome);
  EXPECT_TRUE(unregisterUninstall());
}

namespace {

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message(text, text + n);
  LocalFree(text);
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u'.')) {
    message.pop_back();
  }
  return utf16ToUtf8(message);
}

struct Refusal {
  RegistryCall call;
  std::string key;
  DWORD code;
};
Refusal refusal;

unsigned long refuse(RegistryCall call, const std::string& key) {
  return call == refusal.call && key == refusal.key ? refusal.code : 0;
}

}  // namespace

// What Wine cannot show, a policy that refuses the registry to this user,
// comes through the seam as Windows reports it: ERROR_ACCESS_DENIED from
// the call, and the system's text for it in the error.
TEST(RegistrationRealRegistry, ARefusedKeyOrValueIsTheErrorWithTheSystemsText) {
  test::ScopedRegistryKeys keys;
  test::ScopedValue<RegistryFaultHook> hook(registryFaultHook, refuse);
  const test::RegistryView registry;
  const std::string denied = systemText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(denied.empty());

  refusal = {RegistryCall::CreateKey, R"(HKCU\Software\Adobe\CSXS.12)", ERROR_ACCESS_DENIED};
  EXPECT_EQ(debugMode().error(), R"(create registry key HKCU\Software\Adobe\CSXS.12: )" + denied);
  for (int n = 9; n <= 14; ++n) {
    const auto flag = registry.value(R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n), "PlayerDebugMode");
    EXPECT_EQ(flag, n < 12 ? std::optional(test::RegistryEntry{"REG_SZ", "1"}) : std::nullopt) << n;
  }

  refusal = {RegistryCall::SetValue, kUninstallKey, ERROR_ACCESS_DENIED};
  EXPECT_EQ(registerUninstall("C:\\Tarvik Edit", "1.0", kWebPage).error(),
            "write registry value DisplayName of " + std::string(kUninstallKey) + ": " + denied);
  EXPECT_EQ(registry.value(kUninstallKey, "DisplayName"), std::nullopt);

  refusal = {RegistryCall::DeleteKey, kUninstallKey, ERROR_ACCESS_DENIED};
  EXPECT_EQ(unregisterUninstall().error(), "delete registry key " + std::string(kUninstallKey) + ": " + denied);
  EXPECT_TRUE(registry.hasKey(kUninstallKey)) << "the key made before the value was refused stays";
}

// A real failure of the registry itself: a stable key cannot be made below
// a volatile one, and Wine refuses it as Windows does.
TEST(RegistrationRealRegistry, AKeyThatCannotBeMadeIsTheError) {
  test::ScopedRegistryKeys keys;
  HKEY adobe = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Adobe", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &adobe, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(adobe);
  EXPECT_EQ(debugMode().error(),
            R"(create registry key HKCU\Software\Adobe\CSXS.9: )" + systemText(ERROR_CHILD_MUST_BE_VOLATILE));
}

// The process list is the system's own, in any letter case of the image.
TEST(RegistrationRealProcessList, PremiereRunsWhileItsImageRuns) {
  {
    test::PremiereStandIn premiere;
    EXPECT_TRUE(premiereRunning());
  }
  EXPECT_FALSE(premiereRunning()) << "its process has ended";
}

// The session the seam gives every process but this one, which is in session 1.
long long othersSession = 1;
long long fakeSession(unsigned long pid) { return pid == GetCurrentProcessId() ? 1 : othersSession; }

// On a shared machine another user's Premiere Pro runs in another session:
// only one in this process's session counts, and one whose session the
// system does not tell (-1) is not this user's. Wine runs every process in
// one session, so the seam gives them theirs as Windows would.
TEST(RegistrationRealProcessList, OnlyPremiereInThisSessionCounts) {
  test::PremiereStandIn premiere;
  test::ScopedValue<ProcessSessionHook> hook(processSessionHook, fakeSession);
  struct Case {
    long long session;
    bool running;
  } cases[] = {{1, true}, {2, false}, {0, false}, {-1, false}};
  for (const auto& c : cases) {
    othersSession = c.session;
    EXPECT_EQ(premiereRunning(), c.running) << "Premiere Pro in session " << c.session;
  }
}

unsigned long closedToThisUser(unsigned long pid) { return pid == GetCurrentProcessId() ? 0 : ERROR_ACCESS_DENIED; }

// An elevated Premiere Pro cannot be opened by an unelevated setup, as no
// other process of the session may be here: it still counts, since the
// sessions come from the system's list of processes, not from each process.
TEST(RegistrationRealProcessList, AnElevatedPremiereInThisSessionCounts) {
  test::PremiereStandIn premiere;
  test::ScopedValue<ProcessOpenHook> hook(processOpenHook, closedToThisUser);
  EXPECT_TRUE(premiereRunning());
}

unsigned long noSnapshot() { return ERROR_NOT_ENOUGH_MEMORY; }

// A snapshot that cannot be taken (Wine always gives one) counts as
// Premiere Pro running, so nothing is replaced under it, and is logged.
TEST(RegistrationRealProcessList, AFailedSnapshotCountsAsRunningAndIsLogged) {
  test::ScopedLog log;
  test::ScopedValue<ProcessListFaultHook> hook(processListFaultHook, noSnapshot);
  EXPECT_TRUE(premiereRunning());
  EXPECT_NE(log.text().find("premiere check: list the running programs: " + systemText(ERROR_NOT_ENOUGH_MEMORY) +
                            "; taken as running"),
            std::string::npos)
      << log.text();
}
#endif

}  // namespace tarvik
