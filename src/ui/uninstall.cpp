#include "uninstall.h"

#include <string>
#include <vector>

#include "files.h"
#include "locations.h"
#include "log.h"
#include "pages.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "registration.h"
#include "session.h"
#include "text.h"
#include "texts.h"

namespace tarvik {

namespace {

Page unDonePage(const Texts& t) {
  Page page;
  page.mainInstruction = t.UnDone;
  page.buttons = {{btnDone, t.Done}};
  return page;
}

bool endsWithExe(const std::string& name) { return asciiLower(name).ends_with(".exe"); }

}  // namespace

Page unPage(const Texts& t) {
  Page page;
  page.mainInstruction = t.UnMain;
  page.content = t.UnText;
  page.buttons = {{btnLang, langCaption(t)}, {btnAction, t.UnBtn}};
  page.common = kCommonCancel;
  page.defaultButton = kIdCancel;
  return page;
}

long uninstallerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t) {
  if (notification != kTdnButtonClicked || static_cast<int>(wParam) != btnLang) return kSOk;
  std::string code = pickLang(window);
  if (!code.empty() && code != session.lang) {
    session.lang = code;
    navigate(window, L().Name, unPage(L()));
  }
  return kSFalse;
}

void removeInstallation(const std::string& folder) {
  run("reg", {"delete", kUninstallKey, "/f"});

  for (const auto& name : listFolder(folder).valueOr({})) {
    // The running program's own copy is such a file; it goes with the folder.
    if (endsWithExe(name)) continue;
    // A link goes as a link: nothing it points at is removed or made writable.
    ignoreFailure(removeTree(joinPath({folder, name}, pathSeparator())));
  }
}

void uninstallUI() {
  handler = uninstallerEvent;
  if (show(L().Name, unPage(L())).button != btnAction) {
    logLine("outcome: uninstall not confirmed");
    return;
  }

  // Without a full path to the install folder nothing can be removed safely:
  // a relative one would be looked for in whatever the current folder is. The
  // install error page names the cause; Retry looks again, any other button
  // ends the flow with nothing changed.
  auto located = target();
  while (!located) {
    handler = nullptr;
    if (show(L().Name, pError(L(), ErrKind::Install, located.error(), logPath())).button != btnRetry) {
      logLine("outcome: nothing uninstalled: " + located.error());
      return;
    }
    located = target();
  }
  const std::string folder = *located;

  while (premiereRunning()) {
    handler = nullptr;
    if (show(L().Name, pClosePremiere(L())).button != btnRetry) {
      logLine("outcome: nothing uninstalled: Premiere Pro is running");
      return;
    }
  }

  removeInstallation(folder);

  logLine("outcome: uninstalled from " + folder + "; the folder itself goes once this program has ended");
  handler = nullptr;
  show(L().Name, unDonePage(L()));
  removeFolderLater(folder);
}

}  // namespace tarvik
