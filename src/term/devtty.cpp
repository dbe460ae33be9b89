// The terminal device on POSIX systems: a terminal file descriptor in raw
// mode, with reads that a self-pipe can interrupt and SIGWINCH turned into a
// callback on the reading thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/os_error.h"
#include "term/restore.h"
#include "term/tty.h"

namespace bl::term {
namespace {

constexpr int kBurstGapMs = 50;

Error SysError(std::string_view what, int err) {
  return Errorf("{}: {}", what, ErrnoText(err));
}

// Non-blocking matters at both ends: DrainPipe stops when the pipe is empty, and a signal handler
// writing to a full pipe does not hang.
bool MakePipe(int fds[2]) {
  // Close-on-exec from the start: a child started by another thread
  // between pipe and fcntl would otherwise inherit both ends.
  return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void DrainPipe(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// One process-wide pipe that the SIGWINCH handler writes a byte to.
int g_winch[2] = {-1, -1};

// Runs as a signal handler, so it is limited to async-signal-safe calls, and it restores errno for
// the code it interrupted. A write lost to a full pipe does no harm, as the bytes already there
// wake the reader.
void OnWinch(int) {
  int saved = errno;
  char c = 'w';
  [[maybe_unused]] ssize_t n = ::write(g_winch[1], &c, 1);
  errno = saved;
}

Error InstallWinch() {
  static std::once_flag once;
  static Error err;
  // The pipe must exist before the handler that writes to it is installed. This runs once per
  // process, and later calls return the first outcome, failures included.
  std::call_once(once, [] {
    if (!MakePipe(g_winch)) {
      err = SysError("term: creating resize pipe", errno);
      return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGWINCH, &sa, nullptr) != 0) err = SysError("term: watching window size", errno);
  });
  return err;
}

// One thread sits in Read while others may call Drain or Close, which set an atomic flag and then
// write to the wake pipe. The object owns both ends of that pipe until it is destroyed, but owns
// fd_ only when close_fd_ is set.
class DevTty : public Tty {
 public:
  DevTty(int fd, bool close_fd, int wake[2]) : fd_(fd), close_fd_(close_fd), wake_{wake[0], wake[1]} {}

  ~DevTty() override {
    // A destructor has nobody to report to; callers that care call Close.
    IgnoreError(Close());
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (Error e = InstallWinch()) return e;
    // A second Start without a Stop must not read the modes again: it would save raw mode as the
    // state to restore.
    if (!started_) {
      if (tcgetattr(fd_, &saved_) != 0) return SysError("term: reading terminal modes", errno);
    }
    struct termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl-C arrives as byte 3 instead of raising a signal; without ICANON, input
    // arrives before a line is complete.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) return SysError("term: setting raw mode", errno);
    restore::RegisterDevice(fd_, saved_);
    started_ = true;
    // Ends the state Drain left behind, so Read waits for input again; wake bytes from before are
    // thrown away.
    draining_.store(false);
    DrainPipe(wake_[0]);
    // A resize while we were stopped went unnoticed; have the reader look.
    DrainPipe(g_winch[0]);
    // Called directly, not as a signal: the byte makes the next Read run the resize callback even
    // if the size is unchanged.
    OnWinch(0);
    return {};
  }

  // Does not wake a blocked Read; Drain does that. TCSADRAIN lets output already written go out
  // before the modes change back.
  Error Stop() override {
    std::lock_guard lock(mu_);
    if (!started_) return {};
    started_ = false;
    restore::UnregisterDevice(fd_);
    if (tcsetattr(fd_, TCSADRAIN, &saved_) != 0) return SysError("term: restoring terminal modes", errno);
    return {};
  }

  Error Drain() override {
    Error err;
    if (!closed_.load() && tcdrain(fd_) != 0 && errno != EINTR) err = SysError("term: draining output", errno);
    // The flag is set before the wake byte, since Read empties the pipe and then looks at the
    // flags. Until the next Start, Read returns zero bytes without an error. This happens even
    // when tcdrain failed, so the reader is released either way.
    draining_.store(true);
    Wake();
    return err;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    // The exchange lets one caller through; later calls return without an error. Start refuses
    // from here on.
    if (closed_.exchange(true)) return {};
    Wake();
    if (started_) {
      started_ = false;
      restore::UnregisterDevice(fd_);
      tcsetattr(fd_, TCSADRAIN, &saved_);
    }
    if (close_fd_ && ::close(fd_) != 0) return SysError("term: closing terminal", errno);
    return {};
  }

  // Zero bytes without an error is not the end of input: it means an empty buf, a drain, or a
  // pause after input. The end is ErrEOF.
  IOResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    while (true) {
      if (closed_.load()) return {0, ErrClosed};
      if (draining_.load()) return {};
      struct pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {g_winch[0], POLLIN, 0}};
      int nfds = g_winch[0] >= 0 ? 3 : 2;
      // Right after input, wait only a little: a reader that holds the end
      // of what came (a lone ESC, half a report) learns that nothing more
      // is coming and can hand it on.
      int r = ::poll(fds, static_cast<nfds_t>(nfds), after_input_ ? kBurstGapMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {0, SysError("term: waiting for input", errno)};
      }
      if (r == 0) {
        // A pause is reported once: after a lone ESC, one Read returns empty after 50 ms and the
        // next waits without limit.
        after_input_ = false;
        return {};
      }
      if (nfds == 3 && (fds[2].revents & POLLIN)) {
        // Emptied before the callback runs, so a resize during the callback leaves a new byte and
        // is seen on the next round. The callback is copied and called without the lock, so it may
        // call NotifyResize itself.
        DrainPipe(g_winch[0]);
        std::function<void()> cb;
        {
          std::lock_guard lock(cb_mu_);
          cb = resize_cb_;
        }
        if (cb) cb();
      }
      // Checked before the input, so a close or drain wins over bytes that are waiting to be read.
      if (fds[1].revents & POLLIN) {
        DrainPipe(wake_[0]);
        continue;  // the flags above decide
      }
      // A hangup or error is also read, so that the result of read tells end of input from a
      // failure.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
          after_input_ = true;
          return {static_cast<size_t>(n), {}};
        }
        if (n == 0) return {0, ErrEOF};
        if (errno == EINTR || errno == EAGAIN) continue;
        return {0, SysError("term: reading terminal", errno)};
      }
      if (fds[0].revents & POLLNVAL) return {0, ErrClosed};
    }
  }

  // Returns once all of data is written or an error occurs, with the count written so far. On
  // EAGAIN it waits at most 100 ms at a time, so a Close from another thread is noticed.
  IOResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, ErrClosed};
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        struct pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // A write that returns 0 sets no errno, so EIO stands in for it.
      return {done, SysError("term: writing terminal", n < 0 ? errno : EIO)};
    }
    return {done, {}};
  }

  Result<WindowSize> GetWindowSize() override {
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return SysError("term: reading window size", errno);
    WindowSize out;
    out.width = ws.ws_col;
    out.height = ws.ws_row;
    out.pixel_width = ws.ws_xpixel;
    out.pixel_height = ws.ws_ypixel;
    return out;
  }

  void NotifyResize(std::function<void()> cb) override {
    std::lock_guard lock(cb_mu_);
    resize_cb_ = std::move(cb);
  }

 private:
  void Wake() {
    char c = 'x';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }

  int fd_;
  bool close_fd_;
  int wake_[2];
  std::mutex mu_;  // Start, Stop, Close
  // Holds valid modes only once Start has read them; Stop and Close use it only while started_ is
  // set.
  struct termios saved_;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> draining_{false};
  bool after_input_ = false;  // only the reading thread uses it
  std::mutex cb_mu_;
  std::function<void()> resize_cb_;
};

}  // namespace

// With close_fd the descriptor belongs to this function from the call on and is closed on failure
// too. errno is saved first, because close may overwrite it.
Result<std::unique_ptr<Tty>> NewDevTtyFromFd(int fd, bool close_fd) {
  if (!::isatty(fd)) {
    int err = errno;
    if (close_fd) ::close(fd);
    return SysError("term: not a terminal", err);
  }
  int wake[2];
  if (!MakePipe(wake)) {
    int err = errno;
    if (close_fd) ::close(fd);
    return SysError("term: creating wake pipe", err);
  }
  return std::unique_ptr<Tty>(new DevTty(fd, close_fd, wake));
}

Result<std::unique_ptr<Tty>> OpenDevTty() {
  // O_NOCTTY keeps the open from making this the controlling terminal.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SysError("term: opening /dev/tty", errno);
  return NewDevTtyFromFd(fd, true);
}

}  // namespace bl::term
