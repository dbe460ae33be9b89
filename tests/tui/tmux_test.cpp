// End to end: the example program in a real terminal (tmux), driven with
// keys and SGR mouse reports, read back from the pane.
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

struct Tmux {
  bl::testing::TempDir dir;
  bl::testing::TmuxServer server{dir.path()};
  int Cmd(const std::string& args) { return server.Run(args); }
  std::string Pane() { return server.Pane(); }
  // Waits until the pane shows text; false after 10 s.
  bool WaitFor(const std::string& text) {
    return bl::testing::WaitUntil([&] { return Pane().find(text) != std::string::npos; }, 10s, 50ms);
  }
  // An SGR mouse report: button b at 0-based cell (x, y), press or release.
  int Mouse(int b, int x, int y, bool press) { return server.SendMouse(b, x, y, press); }
};

TEST(TmuxTest, DemoRunsInARealTerminal) {
  BL_REQUIRE_TOOL("tmux");
  const std::string demo = std::string(BL_BINARY_DIR) + "/examples/tui_demo";
  ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
  Tmux t;
  ASSERT_EQ(t.Cmd("new-session -d -x 110 -y 30 'env TERM=xterm-256color " + demo + "'"), 0);
  ASSERT_TRUE(t.WaitFor("Library")) << t.Pane();
  EXPECT_TRUE(t.WaitFor("Ready"));
  // The mouse modes the toolkit asked for (all kinds), in SGR form.
  EXPECT_EQ(t.server.Out("display-message -p '#{alternate_on} #{mouse_sgr_flag} #{mouse_any_flag}'"), "1 1 1");

  // A smaller window: the layout follows it.
  t.Cmd("resize-window -x 90 -y 24");
  bool resized = false;
  for (int i = 0; i < 200 && !resized; i++) {
    std::string p = t.Pane();
    resized = std::count(p.begin(), p.end(), '\n') == 24 && p.ends_with("Ready\n");
    if (!resized) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(resized) << t.Pane();

  // Keys: Enter on the current artist expands it; its albums show.
  t.Cmd("send-keys Enter");
  EXPECT_TRUE(t.WaitFor("ABBA album 1")) << t.Pane();
  EXPECT_TRUE(t.WaitFor("Opened ABBA"));
  // The search field edits and reports with the finishing key.
  t.Cmd("send-keys /");
  t.Cmd("send-keys -l 'q [red]x'");
  t.Cmd("send-keys BSpace Enter");
  EXPECT_TRUE(t.WaitFor("Search: q [red]")) << t.Pane();  // shown as typed, not as a colour

  // A click on the third song row runs its action and selects it; a right
  // click queues a row without playing it.
  std::string pane = t.Pane();
  size_t row_line = 0, pos = 0, found = std::string::npos;
  for (size_t line = 0; pos < pane.size(); line++) {
    size_t nl = pane.find('\n', pos);
    std::string l = pane.substr(pos, nl - pos);
    if (l.find("Song number 2 ") != std::string::npos) {
      row_line = line;
      found = line;
    }
    pos = nl == std::string::npos ? pane.size() : nl + 1;
  }
  ASSERT_NE(found, std::string::npos) << pane;
  t.Mouse(0, 40, static_cast<int>(row_line), true);
  t.Mouse(0, 40, static_cast<int>(row_line), false);
  EXPECT_TRUE(t.WaitFor("Clicked row 2\n")) << t.Pane();
  t.Cmd("send-keys Enter");  // the table has the focus from the press
  EXPECT_TRUE(t.WaitFor("Playing row 2\n")) << t.Pane();
  std::this_thread::sleep_for(600ms);  // not a double-click
  t.Mouse(2, 40, static_cast<int>(row_line) + 1, true);
  t.Mouse(2, 40, static_cast<int>(row_line) + 1, false);
  EXPECT_TRUE(t.WaitFor("Queued row 3\n")) << t.Pane();

  // The form: Tab through the fields, a masked password, Save.
  t.Cmd("send-keys f");
  EXPECT_TRUE(t.WaitFor("Settings")) << t.Pane();
  t.Cmd("send-keys Tab");
  t.Cmd("send-keys -l hunter2");
  EXPECT_TRUE(t.WaitFor("*******")) << t.Pane();
  EXPECT_EQ(t.Pane().find("hunter2"), std::string::npos);
  t.Cmd("send-keys Tab Tab Tab Enter");
  EXPECT_TRUE(t.WaitFor("password of 7 characters")) << t.Pane();

  // q quits and hands the terminal back.
  t.Cmd("send-keys q");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = t.Cmd("has-session") != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << t.Pane();
}

}  // namespace
