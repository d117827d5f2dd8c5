// The Windows layer of files.h, over the C runtime's wide-character file
// functions: new files that must not exist yet, and renames that never replace.

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "errors.h"
#include "files.h"
#include "win32.h"

namespace tarvik {

using win32::wide;

Result<void> createNewFile(const std::string& path, std::string_view data, unsigned) {
  // The POSIX mode has no counterpart here: the file inherits the access of
  // its folder, which below the user's profile is the user's alone.
  const std::wstring name = wide(path);
  int fd = -1;
  errno = 0;
  if (_wsopen_s(&fd, name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
                _S_IREAD | _S_IWRITE) != 0) {
    return Error{"create " + path + ": " + errnoText(errno ? errno : EIO)};
  }
  int err = 0;
  for (std::size_t done = 0; !err && done < data.size();) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, INT_MAX / 2);
    const int n = _write(fd, data.data() + done, static_cast<unsigned>(chunk));
    if (n < 0) {
      err = errno ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the caller renames it into place, so that after a crash
  // the name holds either the old file or the whole new one.
  if (!err && _commit(fd) != 0) err = errno ? errno : EIO;
  if (_close(fd) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    _wunlink(name.c_str());
    return Error{"create " + path + ": " + errnoText(err)};
  }
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // The runtime's rename never replaces an existing name (MoveFile without
  // MOVEFILE_REPLACE_EXISTING), for files and folders alike.
  errno = 0;
  if (_wrename(wide(from).c_str(), wide(to).c_str()) == 0) return {};
  return Error{"rename " + from + " to " + to + ": " + errnoText(errno ? errno : EIO)};
}

}  // namespace tarvik
