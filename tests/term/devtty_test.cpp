// The real terminal device over a pseudo-terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "term/tty.h"

namespace bl::term {
namespace {

using namespace std::chrono_literals;

// A 100x30 pseudo-terminal: the tests type and read at the master end and hand the slave to the
// device. The destructor closes both ends, so a device made from slave must be declared after the
// Pty and die first.
struct Pty {
  Pty() {
    struct winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void Type(std::string_view s) const {
    EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // A single read of up to 256 bytes, which waits if nothing was written; end of file and errors
  // both give an empty string.
  std::string ReadMaster() const {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int master = -1;
  int slave = -1;
};

std::string ReadSome(Tty& t) {
  uint8_t buf[64];
  IOResult r = t.Read(buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::string(reinterpret_cast<char*>(buf), r.n);
}

TEST(DevTty, RawModeAndExactRestore) {
  Pty pty;
  struct termios before;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  auto tty = NewDevTtyFromFd(pty.slave, false);
  ASSERT_TRUE(tty.ok()) << tty.error().Text();
  ASSERT_FALSE((*tty)->Start());
  struct termios raw;
  ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
  // Without ICANON and ISIG each byte, Ctrl+C included, reaches the reader at once; without ICRNL,
  // Enter stays a CR distinct from LF.
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  // Starting twice keeps the first remembered modes.
  ASSERT_FALSE((*tty)->Start());
  // Had the second Start saved the modes again, it would have saved raw ones, and the comparisons
  // below would fail.
  ASSERT_FALSE((*tty)->Stop());
  struct termios after;
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc), 0);
}

TEST(DevTty, ReadWriteAndSize) {
  Pty pty;
  auto tty = NewDevTtyFromFd(pty.slave, false);
  ASSERT_TRUE(tty.ok());
  Tty& t = **tty;
  ASSERT_FALSE(t.Start());
  pty.Type("ab\x1b");
  EXPECT_EQ(ReadSome(t), "ab\x1b");
  // Nothing more within the gap: an empty read, not a wait for the next key.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadSome(t), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  IOResult w = t.Write("\x1b[Hhello");
  EXPECT_FALSE(w.err);
  // Three bytes for ESC [ H and five for "hello".
  EXPECT_EQ(w.n, 8u);
  EXPECT_EQ(pty.ReadMaster(), "\x1b[Hhello");  // no output processing
  auto size = t.GetWindowSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->width, 100);
  EXPECT_EQ(size->height, 30);
  EXPECT_FALSE(t.Stop());
}

// Two ways to wake a blocked read: Drain ends it empty and without error, and a later Start makes
// reads wait again; Close ends it with ErrClosed, after which Start fails too.
TEST(DevTty, DrainAndCloseWakeABlockedRead) {
  Pty pty;
  auto tty = NewDevTtyFromFd(pty.slave, false);
  ASSERT_TRUE(tty.ok());
  Tty& t = **tty;
  ASSERT_FALSE(t.Start());
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    uint8_t buf[16];
    IOResult r = t.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    returned = true;
  });
  // Gives the reader time to block. A thread that starts late does no harm, since after Drain its
  // read returns at once as well.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // nothing typed: it waits
  EXPECT_FALSE(t.Drain());
  reader.join();
  // Until the next Start reads return at once.
  EXPECT_EQ(ReadSome(t), "");
  ASSERT_FALSE(t.Start());
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(t.Close());
  });
  uint8_t buf[16];
  IOResult r = t.Read(buf);
  closer.join();
  EXPECT_TRUE(r.err.Is(ErrClosed));
  EXPECT_TRUE(t.Start().Is(ErrClosed));
}

TEST(DevTty, ResizeCallbackRunsOnTheReader) {
  Pty pty;
  auto tty = NewDevTtyFromFd(pty.slave, false);
  ASSERT_TRUE(tty.ok());
  Tty& t = **tty;
  std::atomic<int> calls{0};
  t.NotifyResize([&] { ++calls; });
  ASSERT_FALSE(t.Start());
  // Start itself asks the reader to look at the size once.
  std::thread reader([&] {
    // Two calls are needed: the one Start asks for and the one caused by the signal below.
    while (calls.load() < 2) {
      uint8_t buf[16];
      if (t.Read(buf).err) return;
    }
  });
  std::this_thread::sleep_for(30ms);
  struct winsize ws = {};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  // The pty is not this process's controlling terminal, so the kernel sends it no SIGWINCH for the
  // new size; the test raises it by hand.
  kill(getpid(), SIGWINCH);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (calls.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(t.Drain());
  reader.join();
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(t.GetWindowSize()->width, 120);
  EXPECT_FALSE(t.Stop());
}

TEST(DevTty, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto tty = NewDevTtyFromFd(fds[0], true);
  EXPECT_FALSE(tty.ok());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(tty.error().Text().rfind("term: not a terminal", 0), 0u) << tty.error().Text();
  ::close(fds[1]);
}

}  // namespace
}  // namespace bl::term
