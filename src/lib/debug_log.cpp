#include "lib/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pane/platform.hpp"

namespace kelvara {
namespace {

bool append(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void debug_log(std::string_view message) {
  const std::string path = pane::temp_dir() + "/" + kDebugLogName;
  // The folder may be shared with other users: never follow a link, and write only to a
  // regular file of our own with no other name (a planted hard link could name any file of
  // ours; O_NONBLOCK: a planted FIFO must not block the caller).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
    if (append(fd, message)) append(fd, "\n");
  }
  ::close(fd);
}

}  // namespace kelvara
