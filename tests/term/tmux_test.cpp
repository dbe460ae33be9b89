// The real device and the terminfo screen on a real terminal: tmux runs the
// probe program in a pane of a private server; keys and raw SGR mouse
// reports are sent with send-keys, and tmux's own flags show what the
// program asked of the terminal.
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace bl::term {
namespace {

using namespace std::chrono_literals;
using bl::testing::ReadFile;
using bl::testing::TempDir;
using bl::testing::TmuxServer;
using bl::testing::WriteFile;

// Waits until pred holds, for up to 10 seconds.
template <class Pred>
bool WaitFor(Pred pred) {
  return bl::testing::WaitUntil(pred, 10s, 20ms);
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(RealTerminal, ProbeUnderTmux) {
  BL_REQUIRE_TOOL("tmux");
  TempDir dir;
  const auto log = dir / "events.log";
  const auto before = dir / "before";
  const auto after = dir / "after";
  const auto conf = dir / "tmux.conf";
  TmuxServer tmux(dir.path(), conf);
  WriteFile(conf, "set -g default-terminal tmux-256color\nset -g remain-on-exit on\n");
  WriteFile(dir / "run.sh", "stty -g > '" + before.string() + "'\n'" BL_TERM_PROBE "' '" + log.string() +
                                "'\necho rc=$? >> '" + log.string() + "'\nstty -g > '" + after.string() +
                                "'\nprintf 'shell again'\nexec sleep 600\n");
  ASSERT_EQ(tmux.Run("new-session -d -x 80 -y 24 'sh " + (dir / "run.sh").string() + "'"), 0);

  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(log), "ready"); })) << ReadFile(log);
  EXPECT_TRUE(Contains(ReadFile(log), "ready 80x24")) << ReadFile(log);
  // What the screen drew, where it drew it.
  ASSERT_TRUE(WaitFor([&] { return Contains(tmux.Out("capture-pane -p"), "PROBE READY"); }));
  std::string pane = tmux.Out("capture-pane -p");
  EXPECT_TRUE(Contains(pane, "\n  PROBE READY 漢字")) << pane;
  // Alternate screen on, SGR form, button-motion reporting (tmux keeps one
  // tracking mode: 1002 over 1000) and no all-motion reporting. "any" is
  // tmux's "some mouse mode is on".
  const std::string flags =
      "display-message -p '#{alternate_on} #{mouse_sgr_flag} #{mouse_button_flag} "
      "#{mouse_all_flag} #{mouse_any_flag}'";
  EXPECT_EQ(tmux.Out(flags), "1 1 1 0 1");

  // A key, then a press and release in raw SGR form: ESC [ < 0 ; 5 ; 3 M / m.
  ASSERT_EQ(tmux.Run("send-keys k"), 0);
  ASSERT_EQ(tmux.Run("send-keys -H 1b 5b 3c 30 3b 35 3b 33 4d"), 0);
  ASSERT_EQ(tmux.Run("send-keys -H 1b 5b 3c 30 3b 35 3b 33 6d"), 0);
  // A wheel turn with Ctrl held, far outside the window: clipped.
  ASSERT_EQ(tmux.Run("send-keys -H 1b 5b 3c 38 30 3b 32 30 30 3b 39 39 4d"), 0);
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(log), "mouse 79,23"); })) << ReadFile(log);
  ASSERT_EQ(tmux.Run("send-keys q"), 0);
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(log), "rc="); })) << ReadFile(log);

  EXPECT_EQ(ReadFile(log),
            "ready 80x24\n"
            "key Rune[k]\n"
            "mouse 4,2 1 0\n"
            "mouse 4,2 0 0\n"
            "mouse 79,23 256 2\n"
            "key Rune[q]\n"
            "done\n"
            "rc=0\n");
  // Everything is back: the terminal's modes, the main screen, no mouse.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(after) && !ReadFile(after).empty(); }));
  EXPECT_EQ(ReadFile(before), ReadFile(after));
  EXPECT_EQ(tmux.Out(flags), "0 0 0 0 0");
  ASSERT_TRUE(WaitFor([&] { return Contains(tmux.Out("capture-pane -p"), "shell again"); }));
  EXPECT_FALSE(Contains(tmux.Out("capture-pane -p"), "PROBE READY"));
}

TEST(RealTerminal, RestoredWhenTheProgramDiesBySignal) {
  BL_REQUIRE_TOOL("tmux");
  for (std::string how : {"term", "segv"}) {
    TempDir dir;
    const auto log = dir / "events.log";
    const auto before = dir / "before";
    const auto after = dir / "after";
    const auto conf = dir / "tmux.conf";
    TmuxServer tmux(dir.path(), conf);
    WriteFile(conf, "set -g default-terminal tmux-256color\n");
    WriteFile(dir / "run.sh", "stty -g > '" + before.string() + "'\n'" BL_TERM_PROBE "' '" + log.string() + "' " + how +
                                  "\nstty -g > '" + after.string() + "'\nprintf 'shell again'\nexec sleep 600\n");
    ASSERT_EQ(tmux.Run("new-session -d -x 80 -y 24 'sh " + (dir / "run.sh").string() + "'"), 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(after) && !ReadFile(after).empty(); })) << how;
    EXPECT_TRUE(Contains(ReadFile(log), "ready")) << how;
    EXPECT_EQ(ReadFile(before), ReadFile(after)) << how;
    EXPECT_EQ(tmux.Out("display-message -p '#{alternate_on} #{mouse_any_flag} #{cursor_flag}'"), "0 0 1") << how;
    ASSERT_TRUE(WaitFor([&] { return Contains(tmux.Out("capture-pane -p"), "shell again"); })) << how;
  }
}

}  // namespace
}  // namespace bl::term
