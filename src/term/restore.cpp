#include "term/restore.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "term/terminfo_screen.h"

namespace bl::term {
namespace restore {
namespace {

// Written under g_mu by ordinary code; read by the signal handler, which
// checks the atomic flags (set after the data, cleared before it changes).
std::mutex g_mu;
std::atomic<int> g_fd{-1};
struct termios g_original;
std::atomic<bool> g_have_modes{false};
char g_seq[512];
std::atomic<size_t> g_seq_len{0};
std::atomic<bool> g_done{false};

constexpr int kFatal[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kTermination[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kMaxSig = 65;
struct sigaction g_old[kMaxSig];
bool g_installed[kMaxSig];
int g_install_count = 0;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnSignal(int sig) {
  int saved_errno = errno;
  Now();
  // Hand the signal to whoever had it before (the default usually ends the
  // program); it is blocked while we run, so it arrives when we return.
  if (sig > 0 && sig < kMaxSig) sigaction(sig, &g_old[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

void AtExit() {
  Now();
}

}  // namespace

void RegisterDevice(int fd, const struct termios& original) {
  std::lock_guard lock(g_mu);
  g_have_modes.store(false);
  g_original = original;
  g_fd.store(fd);
  g_have_modes.store(true);
  g_done.store(false);
  static bool at_exit = [] { return std::atexit(AtExit) == 0; }();
  (void)at_exit;
}

void UnregisterDevice(int fd) {
  std::lock_guard lock(g_mu);
  if (g_fd.load() != fd) return;
  g_have_modes.store(false);
  g_seq_len.store(0);
  g_fd.store(-1);
}

void SetSequence(std::string_view bytes) {
  std::lock_guard lock(g_mu);
  g_seq_len.store(0);
  size_t n = std::min(bytes.size(), sizeof g_seq);
  std::memcpy(g_seq, bytes.data(), n);
  g_seq_len.store(n);
  g_done.store(false);
}

void ClearSequence() {
  std::lock_guard lock(g_mu);
  g_seq_len.store(0);
}

bool Done() {
  return g_done.load();
}

void Now() {
  if (g_done.exchange(true)) return;
  int fd = g_fd.load();
  if (fd < 0) return;
  size_t n = g_seq_len.load();
  if (n > 0) WriteAll(fd, g_seq, n);
  if (g_have_modes.load()) tcsetattr(fd, TCSADRAIN, &g_original);
}

void InstallHandlers() {
  std::lock_guard lock(g_mu);
  if (g_install_count++ > 0) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kFatal) {
    g_installed[sig] = sigaction(sig, &sa, &g_old[sig]) == 0;
  }
  for (int sig : kTermination) {
    // A program that handles (or ignores) these itself keeps them.
    struct sigaction cur;
    g_installed[sig] = false;
    if (sigaction(sig, nullptr, &cur) != 0) continue;
    if (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL) {
      g_installed[sig] = sigaction(sig, &sa, &g_old[sig]) == 0;
    }
  }
}

void UninstallHandlers() {
  std::lock_guard lock(g_mu);
  if (g_install_count == 0 || --g_install_count > 0) return;
  for (int sig = 1; sig < kMaxSig; ++sig) {
    if (!g_installed[sig]) continue;
    g_installed[sig] = false;
    struct sigaction cur;
    // Only undo what is still ours.
    if (sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == OnSignal) {
      sigaction(sig, &g_old[sig], nullptr);
    }
  }
}

}  // namespace restore

void RestoreTerminal() {
  restore::Now();
}

}  // namespace bl::term
