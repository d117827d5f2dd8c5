// The dialog binding on Windows: the task dialog of common controls 6.
//
// Every user-interface function is looked up by name when first used, so the
// import table names only kernel32 and the other libraries every program has;
// the libraries come from the system folder alone. A library or function that
// cannot be found leaves its operation without effect, and `show` returns
// button 0: a setup program without its dialog has nothing else to show, and
// its callers already treat 0 as "closed without a choice".

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstddef>

#include "dialog.h"
#include "log.h"
#include "session.h"
#include "shell_win32.h"
#include "taskdialog.h"
#include "texts.h"
#include "win32.h"

namespace tarvik {

// The byte images of taskdialog.cpp must be exactly what this header declares.
static_assert(sizeof(TASKDIALOGCONFIG) == kConfigSize);
static_assert(offsetof(TASKDIALOGCONFIG, cbSize) == cfg::cbSize);
static_assert(offsetof(TASKDIALOGCONFIG, hwndParent) == cfg::hwndParent);
static_assert(offsetof(TASKDIALOGCONFIG, hInstance) == cfg::hInstance);
static_assert(offsetof(TASKDIALOGCONFIG, dwFlags) == cfg::dwFlags);
static_assert(offsetof(TASKDIALOGCONFIG, dwCommonButtons) == cfg::dwCommonButtons);
static_assert(offsetof(TASKDIALOGCONFIG, pszWindowTitle) == cfg::pszWindowTitle);
static_assert(offsetof(TASKDIALOGCONFIG, hMainIcon) == cfg::hMainIcon);
static_assert(offsetof(TASKDIALOGCONFIG, pszMainInstruction) == cfg::pszMainInstruction);
static_assert(offsetof(TASKDIALOGCONFIG, pszContent) == cfg::pszContent);
static_assert(offsetof(TASKDIALOGCONFIG, cButtons) == cfg::cButtons);
static_assert(offsetof(TASKDIALOGCONFIG, pButtons) == cfg::pButtons);
static_assert(offsetof(TASKDIALOGCONFIG, nDefaultButton) == cfg::nDefaultButton);
static_assert(offsetof(TASKDIALOGCONFIG, cRadioButtons) == cfg::cRadioButtons);
static_assert(offsetof(TASKDIALOGCONFIG, pRadioButtons) == cfg::pRadioButtons);
static_assert(offsetof(TASKDIALOGCONFIG, nDefaultRadioButton) == cfg::nDefaultRadioButton);
static_assert(offsetof(TASKDIALOGCONFIG, pszVerificationText) == cfg::pszVerificationText);
static_assert(offsetof(TASKDIALOGCONFIG, pszExpandedInformation) == cfg::pszExpandedInformation);
static_assert(offsetof(TASKDIALOGCONFIG, pszExpandedControlText) == cfg::pszExpandedControlText);
static_assert(offsetof(TASKDIALOGCONFIG, pszCollapsedControlText) == cfg::pszCollapsedControlText);
static_assert(offsetof(TASKDIALOGCONFIG, hFooterIcon) == cfg::hFooterIcon);
static_assert(offsetof(TASKDIALOGCONFIG, pszFooter) == cfg::pszFooter);
static_assert(offsetof(TASKDIALOGCONFIG, pfCallback) == cfg::pfCallback);
static_assert(offsetof(TASKDIALOGCONFIG, lpCallbackData) == cfg::lpCallbackData);
static_assert(offsetof(TASKDIALOGCONFIG, cxWidth) == cfg::cxWidth);
static_assert(sizeof(TASKDIALOG_BUTTON) == kButtonSize);
static_assert(offsetof(TASKDIALOG_BUTTON, pszButtonText) == 4);
static_assert(kTdnCreated == TDN_CREATED && kTdnNavigated == TDN_NAVIGATED && kTdnButtonClicked == TDN_BUTTON_CLICKED &&
              kTdnTimer == TDN_TIMER && kTdeContent == TDE_CONTENT);
static_assert(kIdCancel == IDCANCEL && kIdClose == IDCLOSE && kCommonCancel == TDCBF_CANCEL_BUTTON &&
              kCommonClose == TDCBF_CLOSE_BUTTON && kSOk == S_OK && kSFalse == S_FALSE);

namespace {

using win32::systemLibrary;

HMODULE comctl32() {
  static const HMODULE module = systemLibrary(L"comctl32.dll");
  return module;
}
HMODULE user32() {
  static const HMODULE module = systemLibrary(L"user32.dll");
  return module;
}
HMODULE shell32() {
  static const HMODULE module = systemLibrary(L"shell32.dll");
  return module;
}
HMODULE ole32() {
  static const HMODULE module = systemLibrary(L"ole32.dll");
  return module;
}

TARVIK_BOUND(comctl32, TaskDialogIndirect)
TARVIK_BOUND(comctl32, LoadIconWithScaleDown)
TARVIK_BOUND(user32, SendMessageW)
TARVIK_BOUND(user32, CreatePopupMenu)
TARVIK_BOUND(user32, AppendMenuW)
TARVIK_BOUND(user32, TrackPopupMenu)
TARVIK_BOUND(user32, DestroyMenu)
TARVIK_BOUND(user32, GetCursorPos)
TARVIK_BOUND(user32, EnumChildWindows)
TARVIK_BOUND(user32, GetDlgCtrlID)
TARVIK_BOUND(user32, GetWindowRect)
TARVIK_BOUND(user32, GetSystemMetrics)
TARVIK_BOUND(shell32, ShellExecuteExW)
TARVIK_BOUND(ole32, CoInitializeEx)
TARVIK_BOUND(ole32, CoUninitialize)
#undef TARVIK_BOUND

const wchar_t* wide(const std::string& text) { return reinterpret_cast<const wchar_t*>(wstr(text)); }

LPARAM record(const std::string& title, const Page& page) { return reinterpret_cast<LPARAM>(config(title, page)); }

void send(Window window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (auto fn = boundSendMessageW()) fn(static_cast<HWND>(window), message, wParam, lParam);
}

// The program's icon at the system's sizes: the large one for the dialog's
// main icon and Alt+Tab, the small one for the title bar and the taskbar.
HICON smallIcon = nullptr;

HICON loadIcon(int metricX, int metricY) {
  auto load = boundLoadIconWithScaleDown();
  auto metric = boundGetSystemMetrics();
  if (!load || !metric) return nullptr;
  HICON icon = nullptr;
  // The icon group holds 16 to 256 px: the nearest larger image, scaled down.
  load(reinterpret_cast<HINSTANCE>(hInst), MAKEINTRESOURCEW(2), metric(metricX), metric(metricY), &icon);
  return icon;
}

// The task dialog shows the main icon in its content; the window itself
// gets the program's icon here, at each size from its own image.
void setWindowIcons(HWND hwnd) {
  if (hIcon) send(hwnd, WM_SETICON, ICON_BIG, static_cast<LPARAM>(hIcon));
  if (smallIcon) send(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
}

HRESULT CALLBACK tdCallback(HWND hwnd, UINT notification, WPARAM wParam, LPARAM lParam, LONG_PTR) {
  if (notification == TDN_CREATED) setWindowIcons(hwnd);
  return handler ? handler(hwnd, notification, wParam, lParam) : S_OK;
}

// Published before main, so even the first record carries it.
[[maybe_unused]] const bool callbackPublished = [] {
  callbackAddress = reinterpret_cast<std::uintptr_t>(&tdCallback);
  return true;
}();

void winInitUI() {
  hInst = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  hIcon = reinterpret_cast<std::uintptr_t>(loadIcon(SM_CXICON, SM_CYICON));
  smallIcon = loadIcon(SM_CXSMICON, SM_CYSMICON);
}

ShowResult winShow(const std::string& title, const Page& page) {
  auto taskDialog = boundTaskDialogIndirect();
  if (!taskDialog) return {};
  int button = 0, radio = 0;
  BOOL verified = FALSE;
  taskDialog(reinterpret_cast<const TASKDIALOGCONFIG*>(config(title, page)), &button, &radio, &verified);
  return {button, verified != FALSE};
}

void winNavigate(Window window, const std::string& title, const Page& page) {
  send(window, TDM_NAVIGATE_PAGE, 0, record(title, page));
}

void winSetText(Window window, int element, const std::string& text) {
  send(window, TDM_SET_ELEMENT_TEXT, static_cast<WPARAM>(element),
       reinterpret_cast<LPARAM>(elementText(element, text)));
}

void winSetProgress(Window window, std::int64_t position) {
  send(window, TDM_SET_PROGRESS_BAR_POS, static_cast<WPARAM>(position), 0);
}

void winMarquee(Window window) { send(window, TDM_SET_PROGRESS_BAR_MARQUEE, 1, 0); }

void winEnableButton(Window window, int id, bool enabled) {
  send(window, TDM_ENABLE_BUTTON, static_cast<WPARAM>(id), enabled ? 1 : 0);
}

// Where the language menu opens: below the language button, so that it
// opens beside what was pressed from the keyboard as from the mouse; at the
// pointer only when the button cannot be found.
POINT menuPlace(Window window) {
  struct Search {
    HWND found = nullptr;
  } search;
  auto children = boundEnumChildWindows();
  auto id = boundGetDlgCtrlID();
  auto rect = boundGetWindowRect();
  if (children && id && rect) {
    // The task dialog's buttons are child windows (below a container of
    // its own on some systems) whose control ids are the button ids.
    children(
        static_cast<HWND>(window),
        [](HWND child, LPARAM data) -> BOOL {
          if (boundGetDlgCtrlID()(child) != btnLang) return TRUE;
          reinterpret_cast<Search*>(data)->found = child;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    RECT button{};
    if (search.found && rect(search.found, &button)) return POINT{button.left, button.bottom};
  }
  POINT at{};
  if (auto cursor = boundGetCursorPos()) cursor(&at);
  return at;
}

std::string winPickLang(Window window) {
  auto create = boundCreatePopupMenu();
  auto append = boundAppendMenuW();
  auto track = boundTrackPopupMenu();
  auto destroy = boundDestroyMenu();
  if (!create || !append || !track || !destroy) return "";
  HMENU menu = create();
  if (!menu) return "";
  struct MenuOwner {
    HMENU menu;
    decltype(&DestroyMenu) destroy;
    ~MenuOwner() { destroy(menu); }
  } owner{menu, destroy};

  for (std::size_t i = 0; i < langOrder.size(); ++i) {
    auto name = langNames.find(langOrder[i]);
    append(menu, langOrder[i] == session.lang ? MF_CHECKED : MF_STRING, i + 1,
           wide(name != langNames.end() ? name->second : langOrder[i]));
  }
  const POINT at = menuPlace(window);
  int chosen = track(menu, TPM_NONOTIFY | TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, at.x, at.y, 0,
                     static_cast<HWND>(window), nullptr);
  if (chosen <= 0 || static_cast<std::size_t>(chosen) > langOrder.size()) return "";
  return langOrder[chosen - 1];
}

void winOpenURL(const std::string& url) {
  auto execute = shellExecuteOverride ? shellExecuteOverride : boundShellExecuteExW();
  if (!execute) return;
  // The shell may hand the page to a handler activated through COM, which
  // wants an apartment on this thread; OLE1 DDE is never needed for a page.
  auto initialize = boundCoInitializeEx();
  const HRESULT com = initialize ? initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) : E_NOTIMPL;
  // The process ends right after the page is opened: NOASYNC makes the
  // call return only once the browser has been started, not while a
  // thread of the shell's still works on it.
  const std::wstring file = win32::wide(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!execute(&info)) logLine("guide page: cannot open " + url + ": " + win32::systemMessage(GetLastError()));
  if (SUCCEEDED(com)) {
    if (auto uninitialize = boundCoUninitialize()) uninitialize();
  }
}

}  // namespace

decltype(&ShellExecuteExW) shellExecuteOverride = nullptr;

const DialogOps& platformDialog() {
  // No wake: the task dialog's timer is its own, and ticks every 200 ms.
  static const DialogOps ops{winInitUI,  winShow,         winNavigate, winSetText, winSetProgress,
                             winMarquee, winEnableButton, winPickLang, winOpenURL, nullptr};
  return ops;
}

}  // namespace tarvik
