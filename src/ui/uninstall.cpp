#include "uninstall.h"

#include <string>
#include <utility>

#include "locations.h"
#include "log.h"
#include "pages.h"
#include "registration.h"
#include "removal.h"
#include "session.h"
#include "texts.h"

namespace tarvik {

namespace {

Page unDonePage(const Texts& t) {
  Page page;
  page.mainInstruction = t.UnDone;
  page.buttons = {{btnDone, t.Done}};
  return page;
}

// removeInstallation of `folder` until it succeeds or the user gives up on
// the error page, which names what stayed. The own file moved out at the
// first attempt is the leftover of them all. False when the folder stays.
bool removeOrGiveUp(const std::string& folder, Removal& removal) {
  removal = removeInstallation(folder);
  while (!removal.outcome) {
    handler = nullptr;
    const std::string detail = removal.outcome.error();
    if (show(L().Name, pError(L(), ErrKind::Install, detail, logPath())).button != btnRetry) {
      logLine("outcome: the install folder stays: " + detail);
      return false;
    }
    Removal again = removeInstallation(folder);
    if (!again.leftover) again.leftover = removal.leftover;
    removal = std::move(again);
  }
  return true;
}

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

  Removal removal;
  if (removeOrGiveUp(folder, removal)) {
    logLine("outcome: uninstalled from " + folder);
    handler = nullptr;
    show(L().Name, unDonePage(L()));
  }
  // Only this program's own file, moved out of the folder, is left to go:
  // whenever this process ends, nothing of an install can be hurt by it.
  removeLeftoverLater(removal);
}

}  // namespace tarvik
