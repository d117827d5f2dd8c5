/*
 * Looks codes up in the generic category: errno values, not Win32 codes.
 */
#include "errors.h"

#include <system_error>

namespace tarvik {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace tarvik
