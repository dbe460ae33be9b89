#include "app/signal_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace bl::app {
namespace {

using namespace std::chrono_literals;

bool IsDefault(int sig) {
  struct sigaction cur;
  sigaction(sig, nullptr, &cur);
  return cur.sa_handler == SIG_DFL;
}

// The pipes this process holds, by descriptor.
std::set<int> Pipes() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// First in this file: the watcher's pipe is made once per process, by the
// first watcher started.
TEST(SignalWatcherTest, ItsPipeIsNotInheritedByChildren) {
  std::set<int> before = Pipes();
  Context ctx;
  auto w = SignalWatcher::Start(ctx);
  std::vector<int> made;
  for (int fd : Pipes()) {
    if (!before.count(fd)) made.push_back(fd);
  }
  ASSERT_EQ(made.size(), 2u) << "the watcher's pipe";
  for (int fd : made) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
}

TEST(SignalWatcherTest, FirstSignalCancelsLaterOnesAreIgnored) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Context ctx;
    {
      auto w = SignalWatcher::Start(ctx);
      EXPECT_FALSE(ctx.Canceled());
      // From a thread other than the watcher's and the main one, as a
      // library thread would receive it.
      std::thread([sig] { pthread_kill(pthread_self(), sig); }).join();
      EXPECT_TRUE(ctx.WaitFor(2s));
      // Still alive after more of them.
      for (int i = 0; i < 99; ++i) kill(getpid(), i % 3 == 0 ? SIGINT : i % 3 == 1 ? SIGTERM : SIGHUP);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(IsDefault(SIGINT));
    EXPECT_TRUE(IsDefault(SIGTERM));
    EXPECT_TRUE(IsDefault(SIGHUP));
  }
}

TEST(SignalWatcherTest, ReleasingCancelsAndANewWatcherStartsClean) {
  Context first;
  SignalWatcher::Start(first).reset();
  EXPECT_TRUE(first.Canceled());

  // Nothing the first one saw leaks into the next one.
  Context second;
  auto w = SignalWatcher::Start(second);
  EXPECT_FALSE(second.WaitFor(100ms));
  raise(SIGINT);
  EXPECT_TRUE(second.WaitFor(2s));
}

TEST(SignalWatcherTest, PreviousHandlingComesBack) {
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old;
  sigaction(SIGTERM, &ign, &old);
  {
    Context ctx;
    auto w = SignalWatcher::Start(ctx);
  }
  struct sigaction cur;
  sigaction(SIGTERM, &old, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace bl::app
