/*
 * Builds the installer's dialog pages from the shared state and the texts of the current language.
 * goPage takes a page name, records it in curPage, has the matching builder assemble a fresh Page
 * and passes that to navigate with the title. The builders read the shared state at that moment,
 * so a later change shows only when a page is built again or something else updates it.
 */
#include "pages.h"

#include "fingerprint.h"
#include "status.h"
#include "texts.h"

namespace tarvik {

namespace {

std::string sizeLine() { return fill(L().Size, mb(downloadSize())); }

}  // namespace

std::string langCaption() { return L().Lang + " \u25BE"; }

std::string title() {
  if (channel == "test") return L().Title + " \u2014 " + L().TestChannel;
  return L().Title;
}

std::int64_t downloadSize() {
  std::int64_t size = 0;
  // A missing "core" entry adds nothing to the total, whereas "ffmpeg" is fetched with at() and
  // must be present whenever needFFmpeg() is true.
  if (auto core = comps.find("core"); core != comps.end()) size += core->second.Size;
  if (needFFmpeg()) size += comps.at("ffmpeg").Size;
  return size;
}

Page pCheck() {
  Page page;
  page.mainInstruction = L().Checking;
  page.content = L().CheckingSub;
  page.common = kCommonCancel;
  // The marquee shows activity without a percentage; pProgress leaves it off.
  page.showProgress = page.showMarquee = page.useTimer = true;
  return page;
}

Page pWelcome() {
  const Texts& t = L();
  Page page;
  if (installed.empty()) {
    page.mainInstruction = fill(t.WelcomeMain, latest);
    page.content = t.WelcomeText + "\n\n" + sizeLine() + " " + t.NoAdmin;
    page.buttons = {{btnAction, t.Install}};
    page.common = kCommonCancel;
    page.defaultButton = btnAction;
  } else if (installed != latest || force) {
    page.mainInstruction = fill(t.UpdateMain, latest);
    page.content = fill(t.UpdateText, installed) + "\n\n" + sizeLine();
    page.buttons = {{btnAction, t.Update}};
    page.common = kCommonCancel;
    page.defaultButton = btnAction;
  } else {
    page.mainInstruction = fill(t.SameMain, latest);
    page.content = t.SameText;
    page.buttons = {{btnClose, t.Close}, {btnAction, t.Reinstall}};
    // Nothing needs doing here, so the default is to close, and reinstalling takes a deliberate
    // choice.
    page.defaultButton = btnClose;
  }
  page.footer = t.Requires;
  // Inserted after the branches because each of them assigns the whole button list and would
  // discard it. Position begin() puts it ahead of the others.
  page.buttons.insert(page.buttons.begin(), Btn{btnLang, langCaption()});
  return page;
}

Page pClosePremiere() {
  Page page;
  page.mainInstruction = L().ClosePremiere;
  page.content = L().ClosePremiereText;
  page.buttons = {{btnRetry, L().Retry}};
  page.common = kCommonCancel;
  page.defaultButton = btnRetry;
  return page;
}

Page pProgress() {
  Page page;
  page.mainInstruction = L().Working;
  page.content = " ";  // the timer puts the progress text here
  page.common = kCommonCancel;
  page.showProgress = page.useTimer = true;
  return page;
}

Page pError() {
  // errKind and errDetail were written in the same locked step that set the
  // phase "error", by a task that has ended; nothing writes them now.
  const Texts& t = L();
  Page page;
  page.mainInstruction = t.ErrMain;
  const std::string& kind = status.errKind;
  // A kind not listed here leaves the content empty under the general heading, so a new kind needs
  // its own branch.
  if (kind == "net") {
    page.content = t.ErrNet;
  } else if (kind == "sig") {
    page.content = t.ErrSig;
  } else if (kind == "hash") {
    page.content = t.ErrHash;
  } else if (kind == "install") {
    page.content = fill(t.ErrInstall, status.errDetail);
  }
  // Retrying is offered for every kind except "sig".
  if (kind != "sig") page.buttons = {{btnRetry, t.Retry}};
  page.common = kCommonClose;
  page.defaultButton = btnRetry;
  return page;
}

Page pDone() {
  Page page;
  page.mainInstruction = L().DoneMain;
  page.content = L().DoneText + "\n\n" + L().DoneUpdates;
  page.verification = L().OpenGuide;
  page.buttons = {{btnDone, L().Done}};
  // The verification box, labelled with OpenGuide, starts ticked.
  page.checked = true;
  page.defaultButton = btnDone;
  return page;
}

void goPage(Window window, const std::string& name) {
  curPage = name;  // first: the navigation's TDN_NAVIGATED must see the new page
  Page page;
  // The names are matched exactly; an unknown one still navigates, to a page with nothing but the
  // title. A new page needs a branch here.
  if (name == "done") {
    page = pDone();
  } else if (name == "check") {
    page = pCheck();
  } else if (name == "error") {
    page = pError();
  } else if (name == "welcome") {
    page = pWelcome();
  } else if (name == "premiere") {
    page = pClosePremiere();
  } else if (name == "progress") {
    page = pProgress();
  }
  navigate(window, title(), page);
}

}  // namespace tarvik
