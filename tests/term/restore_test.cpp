// RestoreTerminal, called by the program itself (as a run context's signal
// watcher might), puts a real terminal back; the screen's Fini then leaves
// it alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "term/terminfo_screen.h"

namespace bl::term {
namespace {

// Everything the master side has to read, waiting a little for stragglers.
std::string Drain(int master) {
  std::string out;
  char buf[4096];
  while (true) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(RestoreTerminal, PutsTheTerminalBackOnce) {
  int master = -1;
  int slave = -1;
  struct winsize ws = {};
  ws.ws_col = 40;
  ws.ws_row = 10;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  auto tty = NewDevTtyFromFd(slave, true);
  ASSERT_TRUE(tty.ok());
  TerminfoOptions o;
  o.term = "xterm-256color";
  auto screen = NewTerminfoScreen(std::move(tty).value(), o);
  ASSERT_TRUE(screen.ok());
  ASSERT_FALSE((*screen)->Init());
  (*screen)->EnableMouse(kMouseAll);
  (*screen)->SetContent(0, 0, U'x', {}, Style{});
  (*screen)->Show();
  std::string init = Drain(master);
  EXPECT_NE(init.find("\x1b[?1049h"), std::string::npos);

  RestoreTerminal();
  std::string restored = Drain(master);
  EXPECT_NE(restored.find("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"), std::string::npos);
  EXPECT_NE(restored.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(restored.find("\x1b[?1049l"), std::string::npos);
  struct termios now;
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  EXPECT_EQ(now.c_iflag, before.c_iflag);

  RestoreTerminal();  // a second call does nothing
  (*screen)->SetContent(1, 1, U'y', {}, Style{});
  (*screen)->Show();
  (*screen)->Fini();
  EXPECT_EQ(Drain(master), "");
  ::close(master);
}

}  // namespace
}  // namespace bl::term
