// The Windows program's way of app.h's start faults: a GUI program has no
// console, so the reason shows in the dialog, on the install error page.

#include "app.h"
#include "pages.h"
#include "settings.h"
#include "texts.h"

namespace tarvik {

void tellStartFault(const std::string& detail) { show(title(L(), settings.channel), startFaultPage(detail)); }

}  // namespace tarvik
