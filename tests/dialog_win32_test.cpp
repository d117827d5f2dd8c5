// The real task dialog, shown under Wine on a virtual X display: the handler
// drives it the way the installer does (navigate, progress, element text,
// disabled button, a click from the timer) and checks what the window shows.
// The program carries the product's manifest and icon (see CMakeLists.txt).

#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dialog.h"
#include "session.h"
#include "taskdialog.h"
#include "test_session.h"
#include "text.h"
#include "texts.h"

namespace tarvik {
namespace {

// The dialogs open on a desktop of their own: under Wine, a desktop gets its
// display from the process that first needs it, and the default one may
// already belong to a test program started without any display.
[[maybe_unused]] const bool ownDesktop = [] {
  // Under Wine a size makes it a virtual desktop, with window frames and captions in the screenshot.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", L"tarvik-dialog-test", REG_SZ, L"800x600",
                    sizeof(L"800x600"));
  }
  HDESK desktop = CreateDesktopW(L"tarvik-dialog-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  return desktop && SetThreadDesktop(desktop);
}();

// Bounds every dialog: 150 timer ticks of about 200 ms.
constexpr int kTickLimit = 150;

std::string windowText(HWND hwnd) {
  wchar_t buffer[512] = {};
  GetWindowTextW(hwnd, buffer, 512);
  return utf16ToUtf8(reinterpret_cast<const char16_t*>(buffer));
}

std::vector<std::string> childTexts(HWND hwnd) {
  std::vector<std::string> texts;
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM out) {
        reinterpret_cast<std::vector<std::string>*>(out)->push_back(windowText(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// Restores `handler` when a test ends, however it ends.
struct ScopedHandler {
  Handler previous = handler;
  explicit ScopedHandler(Handler h) { handler = h; }
  ~ScopedHandler() { handler = previous; }
};

// When the test runs under tests/gui-run, it names a file: the dialog creates
// it once the last page is up and waits (bounded) until the screenshot has
// been taken and the file removed.
struct ScreenshotSync {
  std::wstring path;
  bool requested = false, done = false;
  int waited = 0;

  ScreenshotSync() {
    if (const wchar_t* p = _wgetenv(L"TARVIK_GUI_READY")) path = p;
  }
  // True while the dialog should stay as it is.
  bool holding() {
    if (path.empty() || done) return false;
    if (!requested) {
      HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      requested = true;
      return true;
    }
    done = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES || ++waited > 50;
    return !done;
  }
};

Page checkPage() {
  Page p;
  p.mainInstruction = "Проверка обновлений";
  p.content = "Связь с сервером выпусков…";
  p.common = kCommonCancel;
  p.showProgress = p.showMarquee = p.useTimer = true;
  return p;
}

Page progressPage() {
  Page p;
  p.mainInstruction = "Установка Tarvik Edit";
  p.content = "Подготовка…";
  p.footer = "Права администратора не нужны";
  p.buttons = {{btnAction, "Установить"}, {btnRetry, "Повторить"}};
  p.showProgress = p.useTimer = true;
  p.defaultButton = btnAction;
  return p;
}

// What the flow's handler saw and found.
struct Flow {
  std::vector<std::uint32_t> codes;  // created, navigated, timer, clicked; repeated timers once
  int ticks = 0, pageTicks = 0, pages = 1;
  std::intptr_t clicked = -1;
  long progress = -1;
  bool marqueeStyle = false, retryEnabled = true, actionEnabled = false;
  std::string title, comctl32Path;
  std::vector<std::string> texts;
  ScreenshotSync screenshot;
} flow;

long flowHandler(Window window, std::uint32_t code, std::uintptr_t wParam, std::intptr_t) {
  HWND hwnd = static_cast<HWND>(window);
  if (code == kTdnCreated || code == kTdnNavigated || code == kTdnButtonClicked ||
      (code == kTdnTimer && (flow.codes.empty() || flow.codes.back() != kTdnTimer))) {
    flow.codes.push_back(code);
  }
  switch (code) {
    case kTdnCreated:
      flow.title = windowText(hwnd);
      navigate(window, "Tarvik Edit — проверка", checkPage());
      return kSOk;
    case kTdnNavigated:
      flow.pageTicks = 0;
      if (flow.pages++ == 1) {
        marquee(window);
      } else {
        setProgress(window, 40);
        setText(window, kTdeContent, "Загрузка: 4,0 из 10,0 МБ");
        enableButton(window, btnRetry, false);
      }
      return kSOk;
    case kTdnTimer:
      if (++flow.ticks > kTickLimit) {
        SendMessageW(hwnd, TDM_CLICK_BUTTON, IDCANCEL, 0);
      } else if (flow.pages == 2 && ++flow.pageTicks == 2) {
        HWND bar = FindWindowExW(hwnd, nullptr, PROGRESS_CLASSW, nullptr);
        flow.marqueeStyle = bar && (GetWindowLongW(bar, GWL_STYLE) & PBS_MARQUEE);
        navigate(window, "Tarvik Edit — установка", progressPage());
      } else if (flow.pages == 3 && ++flow.pageTicks >= 2 && !flow.screenshot.holding()) {
        HWND bar = FindWindowExW(hwnd, nullptr, PROGRESS_CLASSW, nullptr);
        flow.progress = bar ? static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0)) : -1;
        flow.retryEnabled = IsWindowEnabled(GetDlgItem(hwnd, btnRetry));
        flow.actionEnabled = IsWindowEnabled(GetDlgItem(hwnd, btnAction));
        flow.texts = childTexts(hwnd);
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), path, MAX_PATH);
        flow.comctl32Path = utf16ToUtf8(reinterpret_cast<const char16_t*>(path));
        SendMessageW(hwnd, TDM_CLICK_BUTTON, btnAction, 0);
      }
      return kSOk;
    case kTdnButtonClicked: flow.clicked = static_cast<std::intptr_t>(wParam); return kSOk;
  }
  return kSOk;
}

TEST(DialogWin32, InitLoadsTheModuleAndTheIcon) {
  initUI();
  EXPECT_EQ(hInst, reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
  EXPECT_NE(hIcon, 0u);
  EXPECT_NE(callbackAddress, 0u);
}

// The width and height of `icon`'s image; 0 x 0 for none.
std::pair<int, int> iconSize(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  const int height = info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2;  // a mask alone holds AND and XOR
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return {bitmap.bmWidth, height};
}

struct IconsSeen {
  std::pair<int, int> big, small;
} iconsSeen;

long iconHandler(Window window, std::uint32_t code, std::uintptr_t, std::intptr_t) {
  if (code != kTdnCreated) return kSOk;
  HWND hwnd = static_cast<HWND>(window);
  iconsSeen.big = iconSize(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)));
  iconsSeen.small = iconSize(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0)));
  SendMessageW(hwnd, TDM_CLICK_BUTTON, IDCLOSE, 0);
  return kSOk;
}

// The window's own icons come from the program's icon at the sizes the
// system asks for, each drawn from its own image rather than stretched.
TEST(DialogWin32, TheWindowCarriesTheIconAtTheSystemsSizes) {
  initUI();
  EXPECT_EQ(iconSize(reinterpret_cast<HICON>(hIcon)),
            std::make_pair(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)));
  ScopedHandler scoped(iconHandler);
  Page p;
  p.mainInstruction = "Tarvik Edit";
  p.common = kCommonClose;
  show("Tarvik Edit", p);
  EXPECT_EQ(iconsSeen.big, std::make_pair(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)));
  EXPECT_EQ(iconsSeen.small, std::make_pair(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)));
}

TEST(DialogWin32, HandlerDrivesTheDialogThroughThreePages) {
  initUI();
  ScopedHandler scoped(flowHandler);
  Page first;
  first.mainInstruction = "Tarvik Edit";
  first.content = "Первая страница";
  first.common = kCommonCancel;
  ShowResult result = show("Tarvik Edit — тест", first);

  EXPECT_EQ(result.button, btnAction);
  EXPECT_FALSE(result.verified);
  EXPECT_EQ(flow.clicked, btnAction);
  EXPECT_EQ(flow.codes, (std::vector<std::uint32_t>{kTdnCreated, kTdnNavigated, kTdnTimer, kTdnNavigated, kTdnTimer,
                                                    kTdnButtonClicked}));
  EXPECT_TRUE(flow.marqueeStyle);
  EXPECT_EQ(flow.progress, 40);
  EXPECT_FALSE(flow.retryEnabled);
  EXPECT_TRUE(flow.actionEnabled);
  EXPECT_EQ(flow.title, "Tarvik Edit — тест");  // Wine keeps the first title when navigating
  auto has = [&](const std::string& text) {
    for (const auto& t : flow.texts)
      if (t == text) return true;
    return false;
  };
  EXPECT_TRUE(has("Загрузка: 4,0 из 10,0 МБ"));
  EXPECT_TRUE(has("Установка Tarvik Edit"));
  EXPECT_TRUE(has("Права администратора не нужны"));
  EXPECT_FALSE(has("Подготовка…"));
  // Common controls 6 from the side-by-side store, although the binding loads
  // "comctl32.dll" with the system-folder-only search.
  EXPECT_NE(foldCase(flow.comctl32Path).find("\\winsxs\\"), std::string::npos) << flow.comctl32Path;
  EXPECT_LE(flow.ticks, kTickLimit);
}

// The verification test's page and what its handler does on the first tick.
struct VerificationCase {
  bool checked;   // the box starts ticked
  bool clickBox;  // the handler clicks the box before closing
  bool verified;  // what show reports
} verificationCase;
int verificationTicks = 0;

long verificationHandler(Window window, std::uint32_t code, std::uintptr_t, std::intptr_t) {
  HWND hwnd = static_cast<HWND>(window);
  if (code == kTdnTimer && ++verificationTicks > kTickLimit) {
    SendMessageW(hwnd, TDM_CLICK_BUTTON, IDCANCEL, 0);
  } else if (code == kTdnTimer) {
    if (verificationCase.clickBox) SendMessageW(hwnd, TDM_CLICK_VERIFICATION, TRUE, FALSE);
    SendMessageW(hwnd, TDM_CLICK_BUTTON, btnDone, 0);
  }
  return kSOk;
}

TEST(DialogWin32, VerificationFlagComesBack) {
  initUI();
  ScopedHandler scoped(verificationHandler);
  for (auto c : {VerificationCase{true, false, true}, VerificationCase{false, true, true},
                 VerificationCase{false, false, false}}) {
    verificationCase = c;
    Page p;
    p.mainInstruction = "Готово";
    p.verification = "Открыть руководство";
    p.checked = c.checked;
    p.buttons = {{btnDone, "Готово"}};
    p.useTimer = true;
    ShowResult result = show("Tarvik Edit", p);
    EXPECT_EQ(result.button, btnDone) << c.checked << c.clickBox;
    EXPECT_EQ(result.verified, c.verified) << c.checked << c.clickBox;
  }
}

// The details area, looked at on the first tick, opened with a click on its
// control, looked at again on a later tick.
struct DetailsSeen {
  struct Look {
    bool shown = false;  // the details text is on screen
    std::vector<std::string> texts;
  } closed, open;
  std::vector<std::uintptr_t> expandos;  // TDN_EXPANDO_BUTTON_CLICKED's wParam, in turn
  int ticks = 0;
} details;
constexpr char kDetailsText[] = "get https://h/x: 404\nЖурнал установки: C:\\setup.log";

DetailsSeen::Look look(HWND hwnd) {
  DetailsSeen::Look seen;
  seen.texts = childTexts(hwnd);
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM out) {
        if (windowText(child) == kDetailsText && IsWindowVisible(child)) *reinterpret_cast<bool*>(out) = true;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen.shown));
  return seen;
}

long detailsHandler(Window window, std::uint32_t code, std::uintptr_t wParam, std::intptr_t) {
  HWND hwnd = static_cast<HWND>(window);
  if (code == TDN_EXPANDO_BUTTON_CLICKED) details.expandos.push_back(wParam);
  if (code != kTdnTimer) return kSOk;
  if (++details.ticks > kTickLimit) {
    SendMessageW(hwnd, TDM_CLICK_BUTTON, IDCANCEL, 0);
  } else if (details.ticks == 2) {
    details.closed = look(hwnd);
    HWND control = nullptr;
    EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM out) {
          if (windowText(child) == "Подробности") *reinterpret_cast<HWND*>(out) = child;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&control));
    if (control) SendMessageW(control, BM_CLICK, 0, 0);
  } else if (details.ticks == 4) {
    details.open = look(hwnd);
    SendMessageW(hwnd, TDM_CLICK_BUTTON, IDCLOSE, 0);
  }
  return kSOk;
}

TEST(DialogWin32, DetailsStartClosedAndOpenWithTheirControl) {
  initUI();
  ScopedHandler scoped(detailsHandler);
  Page p;
  p.mainInstruction = "Не получилось установить";
  p.content = "Нет связи с интернетом.";
  p.expandedInformation = kDetailsText;
  p.expandedControlText = "Скрыть подробности";
  p.collapsedControlText = "Подробности";
  p.common = kCommonClose;
  p.useTimer = true;
  ShowResult result = show("Tarvik Edit", p);

  EXPECT_EQ(result.button, IDCLOSE);
  auto has = [](const DetailsSeen::Look& seen, const std::string& text) {
    return std::find(seen.texts.begin(), seen.texts.end(), text) != seen.texts.end();
  };
  EXPECT_FALSE(details.closed.shown);
  EXPECT_TRUE(has(details.closed, "Подробности"));
  EXPECT_TRUE(has(details.closed, "Нет связи с интернетом."));
  EXPECT_EQ(details.expandos, std::vector<std::uintptr_t>{TRUE});
  EXPECT_TRUE(details.open.shown);
  EXPECT_TRUE(has(details.open, "Скрыть подробности"));
  EXPECT_LE(details.ticks, kTickLimit);
}

// The language menu, driven from inside its own modal loop: a thread timer
// reads the open menu and then picks an item with the keyboard or dismisses it.
struct MenuCase {
  int press;             // position to choose, from 0; -1 dismisses the menu
  std::string expected;  // what pickLang returns
};
struct MenuSeen {
  std::vector<std::string> names;
  std::vector<bool> ticked;
  std::vector<UINT> ids;
  RECT place{};  // the open menu's window
};
MenuCase menuCase;
MenuSeen menuSeen;

void CALLBACK driveMenu(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  HWND popup = FindWindowW(L"#32768", nullptr);
  if (popup) GetWindowRect(popup, &menuSeen.place);
  HMENU menu = popup ? reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)) : nullptr;
  int count = menu ? GetMenuItemCount(menu) : 0;
  for (int i = 0; i < count && i < 10; ++i) {
    wchar_t name[64] = {};
    GetMenuStringW(menu, i, name, 64, MF_BYPOSITION);
    menuSeen.names.push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(name)));
    menuSeen.ticked.push_back(GetMenuState(menu, i, MF_BYPOSITION) & MF_CHECKED);
    menuSeen.ids.push_back(GetMenuItemID(menu, i));
  }
  if (menuCase.press < 0 || !popup) {
    EndMenu();
    return;
  }
  for (int i = 0; i <= menuCase.press; ++i) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
}

std::vector<std::string> menuResults;
int menuTicks = 0;

// The child window of `hwnd` whose caption is `caption`.
HWND childWithText(HWND hwnd, const std::string& caption) {
  struct Search {
    const std::string* caption;
    HWND found = nullptr;
  } search{&caption};
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM data) {
        auto& s = *reinterpret_cast<Search*>(data);
        if (windowText(child) != *s.caption) return TRUE;
        s.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

long menuHandler(Window window, std::uint32_t code, std::uintptr_t, std::intptr_t) {
  if (code != kTdnTimer) return kSOk;
  if (++menuTicks == 1) {
    // The menu opens below the language button, wherever the pointer is: a
    // button pressed from the keyboard leaves the pointer anywhere.
    RECT button{};
    HWND lang = childWithText(static_cast<HWND>(window), "Сменить язык");
    EXPECT_TRUE(lang && GetWindowRect(lang, &button));
    for (auto c : {MenuCase{1, "kk"}, MenuCase{2, "en"}, MenuCase{-1, ""}}) {
      menuCase = c;
      menuSeen = {};
      SetCursorPos(button.right + 200, button.top - 150);
      SetTimer(nullptr, 0, 300, driveMenu);
      menuResults.push_back(pickLang(window));
      EXPECT_EQ(menuResults.back(), c.expected) << "position " << c.press;
      EXPECT_EQ(menuSeen.names, (std::vector<std::string>{langNames.at("ru"), langNames.at("kk"), langNames.at("en"),
                                                          langNames.at("uz"), langNames.at("ky")}));
      EXPECT_EQ(menuSeen.ticked, (std::vector<bool>{false, false, true, false, false}));
      EXPECT_EQ(menuSeen.ids, (std::vector<UINT>{1, 2, 3, 4, 5}));
      EXPECT_EQ(menuSeen.place.left, button.left);
      EXPECT_EQ(menuSeen.place.top, button.bottom);
    }
  }
  SendMessageW(static_cast<HWND>(window), TDM_CLICK_BUTTON, btnDone, 0);
  return kSOk;
}

TEST(DialogWin32, LanguageMenuListsTicksAndReturnsTheChoice) {
  initUI();
  ScopedHandler scoped(menuHandler);
  test::SessionGuard session_;
  Page p;
  p.mainInstruction = "Язык";
  p.buttons = {{btnLang, "Сменить язык"}, {btnDone, "Готово"}};
  p.useTimer = true;
  ShowResult result = show("Tarvik Edit", p);
  EXPECT_EQ(result.button, btnDone);
  EXPECT_EQ(menuResults, (std::vector<std::string>{"kk", "en", ""}));
}

}  // namespace
}  // namespace tarvik
