#include "pages.h"

#include <initializer_list>
#include <limits>

#include "fingerprint.h"
#include "locations.h"
#include "log.h"
#include "settings.h"

namespace tarvik {

std::string langCaption(const Texts& t) { return t.Lang + " \u25BE"; }

std::string title(const Texts& t, const std::string& channel) {
  if (channel == "test") return t.Title + " \u2014 " + t.TestChannel;
  return t.Title;
}

namespace {
// a + b, held at the ends of the range instead of overflowing. A verified
// release's sizes are far from them; the sum never wraps whatever they are.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (b > 0 && a > Limits::max() - b) return Limits::max();
  if (b < 0 && a < Limits::min() - b) return Limits::min();
  return a + b;
}

// Lines joined with line breaks, the empty ones left out.
std::string joinLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}
}  // namespace

std::int64_t downloadSize(const Comps& comps, bool force, const std::string& root) {
  std::int64_t size = 0;
  if (auto core = comps.find("core"); core != comps.end()) size = saturatingAdd(size, downloadSize(core->second));
  if (needFFmpeg(comps, force, root)) size = saturatingAdd(size, downloadSize(comps.at("ffmpeg")));
  return size;
}

Page pCheck(const Texts& t) {
  Page page;
  page.mainInstruction = t.Checking;
  page.content = t.CheckingSub;
  page.common = kCommonCancel;
  page.showProgress = page.showMarquee = page.useTimer = true;
  return page;
}

Page pWelcome(const Texts& t, const WelcomeFacts& facts) {
  const std::string sizeLine = fill(t.Size, facts.size);
  Page page;
  if (facts.installed.empty()) {
    page.mainInstruction = fill(t.WelcomeMain, facts.latest);
    page.content = t.WelcomeText + "\n\n" + sizeLine + " " + t.NoAdmin;
    page.buttons = {{btnAction, t.Install}};
    page.common = kCommonCancel;
    page.defaultButton = btnAction;
  } else if (facts.installed != facts.latest || facts.force) {
    page.mainInstruction = fill(t.UpdateMain, facts.latest);
    page.content = fill(t.UpdateText, facts.installed) + "\n\n" + sizeLine;
    page.buttons = {{btnAction, t.Update}};
    page.common = kCommonCancel;
    page.defaultButton = btnAction;
  } else {
    page.mainInstruction = fill(t.SameMain, facts.latest);
    page.content = t.SameText;
    page.buttons = {{btnClose, t.Close}, {btnAction, t.Reinstall}};
    page.defaultButton = btnClose;
  }
  page.footer = t.Requires;
  page.buttons.insert(page.buttons.begin(), Btn{btnLang, langCaption(t)});
  return page;
}

Page pClosePremiere(const Texts& t) {
  Page page;
  page.mainInstruction = t.ClosePremiere;
  page.content = t.ClosePremiereText;
  page.buttons = {{btnRetry, t.Retry}};
  page.common = kCommonCancel;
  page.defaultButton = btnRetry;
  return page;
}

Page pProgress(const Texts& t) {
  Page page;
  page.mainInstruction = t.Working;
  // One space, where the timer puts the progress text. Filled, not assigned
  // from a literal: gcc 12 sees in assign(const char*) a copy of 2^63 bytes
  // onto the string itself (-Wrestrict), a path that no literal can take.
  page.content.assign(1, ' ');
  page.common = kCommonCancel;
  page.showProgress = page.useTimer = true;
  return page;
}

Page pError(const Texts& t, ErrKind kind, const std::string& detail, const std::string& logFile) {
  Page page;
  page.mainInstruction = t.ErrMain;
  switch (kind) {
    case ErrKind::Net: page.content = t.ErrNet; break;
    case ErrKind::Sig: page.content = t.ErrSig; break;
    case ErrKind::Hash: page.content = t.ErrHash; break;
    case ErrKind::Install: page.content = fill(t.ErrInstall, detail); break;
    case ErrKind::None: break;
  }
  if (kind != ErrKind::Sig) page.buttons = {{btnRetry, t.Retry}};
  page.common = kCommonClose;
  page.defaultButton = btnRetry;
  // Closed until asked for, so the page shows as it always has; what support
  // needs is one click away.
  page.expandedInformation = joinLines({detail, logFile.empty() ? "" : fill(t.LogFile, logFile)});
  if (!page.expandedInformation.empty()) {
    page.collapsedControlText = t.Details;
    page.expandedControlText = t.HideDetails;
  }
  return page;
}

Page pDone(const Texts& t) {
  Page page;
  page.mainInstruction = t.DoneMain;
  page.content = t.DoneText + "\n\n" + t.DoneUpdates;
  page.verification = t.OpenGuide;
  page.buttons = {{btnDone, t.Done}};
  page.checked = true;
  page.defaultButton = btnDone;
  return page;
}

namespace {

Page build(PageName name) {
  const Texts& t = L();
  switch (name) {
    case PageName::Check: return pCheck(t);
    case PageName::Welcome: {
      // Without an install folder nothing is installed, and ffmpeg counts as
      // needed; the install itself then stops on the error page.
      const auto root = target();
      const std::int64_t size = downloadSize(session.comps, session.force || !root, root ? *root : "");
      return pWelcome(t, {session.installed, session.latest, session.force, mb(size, session.lang)});
    }
    case PageName::Premiere: return pClosePremiere(t);
    case PageName::Progress: return pProgress(t);
    case PageName::Error:
      // errKind and errDetail were written in the same locked step that set
      // the phase "error", by a task that has ended; nothing writes them now.
      return pError(t, session.status.errKind, session.status.errDetail, logPath());
    case PageName::Done: return pDone(t);
    case PageName::None: break;
  }
  return {};
}

}  // namespace

void goPage(Window window, PageName name) {
  session.curPage = name;  // first: the navigation's TDN_NAVIGATED must see the new page
  navigate(window, title(L(), settings.channel), build(name));
}

}  // namespace tarvik
