#pragma once
// std::filesystem paths from and to UTF-8 text, for the publisher's tool and
// the tests. The program itself does without std::filesystem: on Windows it
// brings the whole of the C++ locales into the executable.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

// A filesystem path from UTF-8 text (UTF-16 on Windows, bytes elsewhere).
std::filesystem::path fsPath(std::string_view utf8);
// UTF-8 text of a filesystem path.
std::string utf8Path(const std::filesystem::path& path);

}  // namespace tarvik
