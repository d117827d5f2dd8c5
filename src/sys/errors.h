#pragma once
// The system's reason for a failed C runtime or POSIX call, as error texts
// carry it.

#include <string>

namespace tarvik {

// The text of an errno value ("No such file or directory").
std::string errnoText(int err);

}  // namespace tarvik
