// End to end with the mouse: the program in a real terminal (tmux) against a
// real server (supysonic), its sound written to a file by the audio
// library's disk driver. Mouse reports are sent into the pane in SGR form,
// and once in the old X10 form, which the translator rewrites.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fixtures.h"
#include "support/library.h"
#include "support/sound.h"
#include "support/supysonic.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bl::testing::Heard;
using bl::testing::PaneLine;
using bl::testing::ReadFile;
using bl::testing::ShellQuote;
using bl::testing::WaitUntil;

const std::string kBinary = BL_BINARY_DIR "/brassleaf";

struct Cell {
  int x = -1;
  int y = -1;
};

// Where text first shows in the pane (cells counted as characters: the
// rows searched hold no double-width characters).
Cell Find(const std::string& pane, const std::string& text) {
  int y = 0;
  size_t pos = 0;
  while (pos < pane.size()) {
    size_t nl = pane.find('\n', pos);
    if (nl == std::string::npos) nl = pane.size();
    std::string line = pane.substr(pos, nl - pos);
    size_t at = line.find(text);
    if (at != std::string::npos) {
      int x = 0;
      for (size_t i = 0; i < at; ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++x;
      }
      return {x, y};
    }
    pos = nl + 1;
    ++y;
  }
  return {};
}

// The cell of byte i of a row.
int CellAt(const std::string& line, size_t i) {
  int x = 0;
  for (size_t k = 0; k < i && k < line.size(); ++k) {
    if ((static_cast<unsigned char>(line[k]) & 0xc0) != 0x80) ++x;
  }
  return x;
}

// The part of a row from cell x on.
std::string From(const std::string& line, int x) {
  size_t i = 0;
  for (int cell = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;
    if (cell++ == x) break;
  }
  return line.substr(std::min(i, line.size()));
}

struct Session {
  bl::testing::TempDir dir;
  bl::testing::TmuxServer tmux{dir.path()};

  std::string Pane() { return tmux.Pane(); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return Pane().find(text) != std::string::npos; }, limit, 50ms);
  }
  void Keys(const std::string& args) { EXPECT_EQ(tmux.Run("send-keys " + args), 0); }
  // A press and a release of button b at cell c, in SGR form; a pause
  // first, so it is never the second half of a double-click.
  void Click(int b, Cell c) {
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(tmux.SendMouse(b, c.x, c.y, true), 0);
    EXPECT_EQ(tmux.SendMouse(b, c.x, c.y, false), 0);
  }
  // The same in X10 form: ESC [ M and the button, column and row bytes with
  // 32 added (and columns and rows counted from 1); release is button 3.
  void ClickX10(Cell c) {
    for (int b : {0, 3}) {
      std::string args = fmt::format("send-keys -H 1b 5b 4d {:02x} {:02x} {:02x}", 32 + b, 33 + c.x, 33 + c.y);
      EXPECT_EQ(tmux.Run(args), 0);
    }
  }
};

TEST(MouseTmuxTest, DrivingThePlayerWithTheMouse) {
  BL_REQUIRE_TOOL("tmux");
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  bl::testing::Library lib;
  std::string why;
  ASSERT_TRUE(bl::testing::EnsureLibrary(&lib, &why)) << why;
  auto server = bl::testing::StartSupysonic(&why);
  ASSERT_NE(server, nullptr) << why;

  Session s;
  const fs::path config = s.dir / "config.json";
  bl::testing::WriteFile(config, R"({"url":")" + server->url() + R"(","username":")" + server->user() +
                                     R"(","password":")" + server->password() + R"(","passwordSource":"config"})");
  const fs::path capture = s.dir / "sound.raw";
  const fs::path log = s.dir / "brassleaf-mouse.log";
  std::string env = "env TERM=xterm-256color SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + ShellQuote(capture.string()) +
                    " BRASSLEAF_MOUSE_DEBUG=1 TMPDIR=" + ShellQuote(s.dir.path().string()) +
                    " HOME=" + ShellQuote(s.dir.path().string());
  // The disk driver's notices on standard error would land on the screen.
  ASSERT_EQ(s.tmux.Run("new-session -d -x 120 -y 30 " +
                       ShellQuote(env + " " + ShellQuote(kBinary) + " -config " + ShellQuote(config.string()) + " 2>" +
                                  ShellQuote((s.dir / "stderr.txt").string()))),
            0);
  ASSERT_TRUE(s.WaitFor("Artists")) << s.Pane();
  // Button and drag reports in SGR form, never every motion.
  EXPECT_EQ(s.tmux.Out("display-message -p '#{mouse_sgr_flag} #{mouse_button_flag} #{mouse_all_flag}'"), "1 1 0");

  // Songs from a search.
  s.Keys("/");
  s.Keys("-l Sine");
  s.Keys("Enter");
  ASSERT_TRUE(s.WaitFor("Sine at 48")) << s.Pane();
  // The panes' outer columns, from the row of their top borders.
  const Cell queue = Find(s.Pane(), " Queue ");
  ASSERT_GE(queue.x, 0);
  const std::string borders = PaneLine(s.Pane(), queue.y);
  const int songs_left = Find(borders, "┐").x + 1;
  const int queue_left = CellAt(borders, borders.rfind("┌"));
  ASSERT_GT(queue_left, songs_left) << borders;
  // A song's title in the Songs pane.
  auto song = [&](const std::string& title) {
    std::string pane = s.Pane();
    for (int y = queue.y + 1; y < 30; ++y) {
      Cell c = Find(PaneLine(pane, y), title);
      if (c.y == 0 && c.x > songs_left && c.x < queue_left) return Cell{c.x, y};
    }
    ADD_FAILURE() << title << " is not in the Songs pane\n" << pane;
    return Cell{0, 0};
  };
  auto playing = [&](const std::string& title) {
    return WaitUntil([&] { return PaneLine(s.Pane(), 0).find(title) != std::string::npos; }, 15s, 50ms);
  };

  // A click on a song plays it: the bar shows it, the sound comes.
  const Cell first = song("Sine at 440");
  s.Click(0, first);
  ASSERT_TRUE(playing("Sine at 440")) << s.Pane();
  EXPECT_TRUE(WaitUntil([&] { return Heard(ReadFile(capture)); }, 15s, 100ms)) << "no sound reached the device";
  EXPECT_TRUE(s.WaitFor("(3 queued)")) << s.Pane();

  // Paused near the start, a press at five sixths of the bar's width moves
  // to 0:04 of the five seconds (and plays on from there).
  s.Keys("Space");
  ASSERT_TRUE(playing("❚❚ Sine at 440")) << s.Pane();
  s.Click(0, {100, 0});
  EXPECT_TRUE(playing("0:04/0:05")) << s.Pane();

  // A right-click queues a song without playing it.
  s.Keys("Space");  // pause whatever plays now, so the queue stays as it is
  ASSERT_TRUE(playing("❚❚")) << s.Pane();
  std::string bar = PaneLine(s.Pane(), 0);
  s.Click(2, song("Sine at 48"));
  EXPECT_TRUE(s.WaitFor("(4 queued)")) << s.Pane() << ReadFile(log);
  // The same song, at the same point, still paused.
  auto what_plays = [](const std::string& line) { return line.substr(0, line.find("vol")); };
  EXPECT_EQ(what_plays(PaneLine(s.Pane(), 0)), what_plays(bar)) << "the right-click changed what plays";

  // With the Library focused, the wheel over the Queue pane moves the
  // Queue's selection: to its first entry, then one down to "Mono sine",
  // which d then deletes.
  s.Keys("Escape");
  auto library_focused = [&] { return PaneLine(s.Pane(), queue.y).rfind("╔", 0) == 0; };
  EXPECT_TRUE(WaitUntil(library_focused, 5s, 50ms)) << s.Pane();
  const Cell over_queue{queue.x + 3, queue.y + 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.tmux.SendMouse(64, over_queue.x, over_queue.y, true), 0);
  EXPECT_EQ(s.tmux.SendMouse(65, over_queue.x, over_queue.y, true), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(library_focused()) << "the wheel moved the focus\n" << s.Pane();
  s.Keys("d");
  EXPECT_TRUE(s.WaitFor("(3 queued)")) << s.Pane();
  std::string pane = s.Pane();
  // The Queue pane's part of each row: from its left border on.
  std::string queue_part;
  for (int y = queue.y + 1; y < 29; ++y) queue_part += From(PaneLine(pane, y), queue_left) + "\n";
  EXPECT_EQ(queue_part.find("Mono sine"), std::string::npos) << queue_part;
  EXPECT_NE(queue_part.find("Sine at 440"), std::string::npos) << queue_part;

  // The same click in X10 form, through the translator: a song other than
  // the one in the bar starts.
  bar = PaneLine(s.Pane(), 0);
  std::string other = bar.find("Sine at 440") == std::string::npos ? "Sine at 440" : "Mono sine";
  Cell target = song(other);
  ASSERT_LT(target.x, 94);  // a column byte above 127 would not survive the terminal
  std::this_thread::sleep_for(600ms);
  s.ClickX10(target);
  EXPECT_TRUE(playing(other)) << s.Pane();
  std::string lines = ReadFile(log);
  EXPECT_NE(lines.find(fmt::format("X10 32,{},{} -> \"\\x1b[<0;{};{}M\"\n", 33 + target.x, 33 + target.y, target.x + 1,
                                   target.y + 1)),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(fmt::format("TERM=xterm-256color action=3 buttons=0 pos=({},{}) down=({},{})\n", first.x,
                                   first.y, first.x, first.y)),
            std::string::npos)
      << lines;

  s.Keys("q");
  EXPECT_TRUE(WaitUntil([&] { return s.tmux.Run("has-session") != 0 || s.Pane().find("Artists") == std::string::npos; },
                        10s, 50ms));
}

}  // namespace
