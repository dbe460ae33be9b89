/*
 * Opens, writes and closes the mouse debug log through a bare descriptor held in an atomic.
 * OpenMouseLog checks the switch and takes its path from MouseLogPath, and OpenMouseLogAt examines
 * the opened file before it empties it and hands it to a MouseLog.
 */
#include "ui/mouse_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/os_error.h"

namespace bl::ui {

MouseLog::~MouseLog() {
  Close();
}

void MouseLog::WriteLine(std::string_view line) {
  int fd = fd_.load();
  if (fd < 0 || line.empty()) return;
  ssize_t n;
  do {
    // A signal that interrupts the write before any byte goes out only causes another try.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void MouseLog::Close() {
  // The exchange hands the descriptor to a single caller, so a second Close, or the destructor
  // after one, finds -1.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string MouseLogPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += kMouseLogName;
  return path;
}

Result<std::shared_ptr<MouseLog>> OpenMouseLogAt(const std::string& path) {
  // O_NONBLOCK: a fifo planted under the name must not hang the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("opening mouse log {}: {}", path, ErrnoText(errno));
  auto refuse = [&](std::string_view why) -> Result<std::shared_ptr<MouseLog>> {
    ::close(fd);
    return Errorf("opening mouse log {}: {}", path, why);
  };
  struct stat st;
  // Asks about the descriptor, not the path, so the checks concern the very file that is emptied
  // below.
  if (::fstat(fd, &st) != 0) return refuse(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  if (st.st_nlink != 1) return refuse("file has other names");
  // Only now is it known to be our own log: empty it and keep it private.
  if (::ftruncate(fd, 0) != 0) return refuse(ErrnoText(errno));
  // The mode given to open applies only to a new file; an existing one with 0644, say, is narrowed
  // here.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return refuse(ErrnoText(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<MouseLog>(fd);
}

std::shared_ptr<MouseLog> OpenMouseLog() {
  const char* on = std::getenv(std::string(kMouseDebugVariable).c_str());
  if (on == nullptr || on[0] == '\0') return nullptr;
  auto log = OpenMouseLogAt(MouseLogPath());
  if (!log.ok()) return nullptr;
  return std::move(log).value();
}

}  // namespace bl::ui
