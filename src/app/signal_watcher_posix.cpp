// The handler only writes the signal's number into a pipe; a thread of the
// watcher reads it and cancels the context. That keeps the handler
// async-signal-safe whichever thread the kernel picks to run it (libcurl's
// and the audio library's threads included), and SA_RESTART keeps their
// system calls from failing with EINTR.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "app/signal_watcher.h"

namespace bl::app {
namespace {

// SIGHUP is the terminal going away (its window closed): the POSIX form of
// the console-close event, and like it a request to end.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kStopByte = 0;

// One pipe for the life of the process, never closed, so that a handler
// still running on another thread while a watcher goes away never writes
// into a descriptor number that has been reused.
struct SelfPipe {
  int read = -1;
  int write = -1;
};

const SelfPipe& Pipe() {
  static const SelfPipe kP = [] {
    SelfPipe s;
    int fds[2];
    // Close-on-exec from the start: a child started by another thread
    // between pipe and fcntl would otherwise inherit both ends.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      s.read = fds[0];
      s.write = fds[1];
    }
    return s;
  }();
  return kP;
}

std::atomic<bool> g_armed{false};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  if (g_armed.load(std::memory_order_relaxed)) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(Pipe().write, &b, 1);
    (void)n;  // a full pipe already holds enough to wake the watcher
  }
  errno = saved;
}

class PosixSignalWatcher final : public SignalWatcher {
 public:
  explicit PosixSignalWatcher(const Context& ctx) : ctx_(ctx) {
    const SelfPipe& p = Pipe();
    // Without a pipe the signals keep their usual effect.
    if (p.read < 0) return;
    Drain(p.read);  // bytes a previous watcher left behind
    g_armed.store(true);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    thread_ = std::thread([this, fd = p.read] { Watch(fd); });
  }

  ~PosixSignalWatcher() override {
    if (!thread_.joinable()) {
      ctx_.Cancel();
      return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_armed.store(false);
    stop_.store(true);
    WakeWatcher();
    thread_.join();
    ctx_.Cancel();
  }

 private:
  static void Drain(int fd) {
    unsigned char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }

  // A full pipe (EAGAIN) needs no more: the watcher wakes to drain it and
  // then sees stop_.
  static void WakeWatcher() {
    unsigned char b = kStopByte;
    while (write(Pipe().write, &b, 1) < 0 && errno == EINTR) {
    }
  }

  void Watch(int fd) {
    while (!stop_.load()) {
      pollfd pfd{fd, POLLIN, 0};
      int r = poll(&pfd, 1, -1);
      if (r < 0 && errno != EINTR) return;
      unsigned char buf[64];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != kStopByte && !fired_) {
            fired_ = true;
            ctx_.Cancel();
          }
        }
      }
    }
  }

  Context ctx_;
  struct sigaction old_[std::size(kSignals)] = {};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool fired_ = false;  // only the watcher thread touches it
};

}  // namespace

std::unique_ptr<SignalWatcher> SignalWatcher::Start(const Context& ctx) {
  return std::make_unique<PosixSignalWatcher>(ctx);
}

}  // namespace bl::app

#endif  // _WIN32
