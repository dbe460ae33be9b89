// A store that cannot serve: no session bus, a bus that never answers, a
// locked keyring with nobody to unlock it. Each is a failure of its own,
// never "not found", and never a hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "secret/secret.h"
#include "support/fixtures.h"
#include "support/keyring.h"

namespace bl::secret {
namespace {

using namespace std::chrono_literals;

// A socket that takes connections and never says a word, like a bus or a
// daemon that has stopped answering.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~SilentSocket() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
};

// Each case needs the bus address set before libsecret first connects, and
// the bus connection is process-wide state: a failed connection can linger
// for a moment on GLib's worker thread, and a later case would be handed its
// error. So every case runs in a process of its own (a death-test child
// that ends cleanly when its checks pass).
void RunInOwnProcess(void (*run)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void NoBus() {
  Context ctx;
  {
    SCOPED_TRACE("no bus at that address");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brassleaf-test-bus", 1);
    auto k = NewSecretServiceKeyring(2s);
    auto start = std::chrono::steady_clock::now();
    auto got = Get(ctx, *k, "alice", "http://h:1");
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(IsNotFound(got.error()));
    EXPECT_EQ(got.error().Text().rfind("secret service: ", 0), 0u) << got.error().Text();
    Error stored = Set(ctx, *k, "alice", "http://h:1", "pw");
    EXPECT_TRUE(stored);
    EXPECT_FALSE(IsNotFound(stored));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

void SilentBus() {
  Context ctx;
  bl::testing::TempDir dir;
  {
    SCOPED_TRACE("a bus that never answers");
    std::string path = (dir / "silent").string();
    SilentSocket silent(path);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    auto k = NewSecretServiceKeyring(300ms);
    auto start = std::chrono::steady_clock::now();
    auto got = k->Lookup(ctx, kService, "alice@h:1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "secret service did not answer within 300ms");
    Error stored = k->Store(ctx, kService, "alice@h:1", "pw");
    EXPECT_EQ(stored.Text(), "secret service did not answer within 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The run context ends a call as soon as it is cancelled.
    auto slow = NewSecretServiceKeyring(30s);
    Context run = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      run.Cancel();
    });
    start = std::chrono::steady_clock::now();
    auto cancelled = slow->Lookup(run, kService, "alice@h:1");
    canceller.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

void LockedKeyring() {
  Context ctx;
  {
    SCOPED_TRACE("a locked keyring and no one to unlock it");
    std::string why;
    auto session = bl::testing::KeyringSession::Start(&why);
    ASSERT_NE(session, nullptr) << why;
    for (const auto& [k, v] : session->Env()) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto k = NewSecretServiceKeyring(10s);
    ASSERT_FALSE(Set(ctx, *k, "alice", "http://h:1", "pw"));
    ASSERT_TRUE(session->Lock());
    auto start = std::chrono::steady_clock::now();
    auto got = Get(ctx, *k, "alice", "http://h:1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "secret service: the keyring is locked");
    Error stored = Set(ctx, *k, "bob", "http://h:1", "pw");
    EXPECT_TRUE(stored);
    EXPECT_FALSE(IsNotFound(stored));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST(UnavailableTest, EveryFailureIsBoundedAndDistinct) {
  RunInOwnProcess(NoBus);
  RunInOwnProcess(SilentBus);
  RunInOwnProcess(LockedKeyring);
}

}  // namespace
}  // namespace bl::secret
