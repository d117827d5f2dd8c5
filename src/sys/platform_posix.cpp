// The POSIX side of the platform seam.

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform.h"

namespace tarvik {

std::optional<std::string> envVar(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

const char* homeVariable() { return "HOME"; }

unsigned uiLanguage() {
  // The locale's language stands in for the Windows user-interface language;
  // the first of these that is set and not empty decides, as for messages.
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = envVar(name); v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  std::string_view code(locale);
  code = code.substr(0, code.find_first_of("_.@"));
  struct Entry {
    std::string_view code;
    unsigned langId;  // primary language with the sublanguage SUBLANG_DEFAULT
  };
  static constexpr Entry kTable[] = {
      {"ru", 0x0419}, {"uk", 0x0422}, {"be", 0x0423}, {"tg", 0x0428}, {"hy", 0x042B}, {"az", 0x042C},
      {"ka", 0x0437}, {"tk", 0x0442}, {"kk", 0x043F}, {"ky", 0x0440}, {"uz", 0x0443}, {"en", 0x0409},
  };
  for (const auto& e : kTable) {
    if (code == e.code) return e.langId;
  }
  return 0x0409;
}

char pathSeparator() { return '/'; }

std::string systemVersion() {
  struct utsname name;
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

Result<ProcessAccount> processAccount() {
  // A POSIX system has no logon sessions of the Windows kind: the account
  // is the process's user, whoever that is (root included).
  const uid_t uid = ::geteuid();
  char buffer[4096];
  struct passwd entry, *found = nullptr;
  ProcessAccount account;
  account.name = ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found ? std::string(found->pw_name)
                                                                                        : "uid " + std::to_string(uid);
  return account;
}

}  // namespace tarvik
