#pragma once
// The Windows task dialog's records, built by hand as byte images: the
// 160-byte TASKDIALOGCONFIG (packed, little-endian, 64-bit pointers) and the
// 12-byte TASKDIALOG_BUTTON entries. Plain byte work, so it is built and
// tested on every platform; only dialog_win32.cpp hands the images to Windows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dialog.h"

namespace tarvik {

inline constexpr std::size_t kConfigSize = 160;
inline constexpr std::size_t kButtonSize = 12;

// Field offsets in TASKDIALOGCONFIG.
namespace cfg {
inline constexpr std::size_t cbSize = 0, hwndParent = 4, hInstance = 12, dwFlags = 20, dwCommonButtons = 24,
                             pszWindowTitle = 28, hMainIcon = 36, pszMainInstruction = 44, pszContent = 52,
                             cButtons = 60, pButtons = 64, nDefaultButton = 72, cRadioButtons = 76, pRadioButtons = 80,
                             nDefaultRadioButton = 88, pszVerificationText = 92, pszExpandedInformation = 100,
                             pszExpandedControlText = 108, pszCollapsedControlText = 116, hFooterIcon = 124,
                             pszFooter = 132, pfCallback = 140, lpCallbackData = 148, cxWidth = 156;
}  // namespace cfg

// Set by the Windows layer: the module handle, the 32x32 icon (0 when none)
// and the address of the native callback. 0 elsewhere.
extern std::uintptr_t hInst;
extern std::uintptr_t hIcon;
extern std::uintptr_t callbackAddress;

// A NUL-terminated UTF-16 copy of `text`, or null for an empty text; a text
// holding a NUL is cut there. It lives as long as the record that config
// builds next: until the config call after that one.
const char16_t* wstr(const std::string& text);

// The same for a text that replaces `element`'s (TDM_SET_ELEMENT_TEXT): it
// lives until the next text for that element.
const char16_t* elementText(int element, const std::string& text);

// How many texts and byte images are kept alive, for tests: the open page's
// and the previous page's, and one per element whose text was replaced.
std::size_t keptCount();

// The dialog flags of `page`: 0x01000008 always (no hyperlinks: texts are
// shown as they are), plus the icon, progress, marquee, timer and checked
// flags.
std::uint32_t dialogFlags(const Page& page);

// The configuration record for `title` and `page`. It, its button array and
// its texts live while it is the open page's or the previous page's record:
// until the config call after next, which frees them.
const unsigned char* config(const std::string& title, const Page& page);

}  // namespace tarvik
