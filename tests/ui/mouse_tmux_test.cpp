// End to end with the mouse: the program in a real terminal (tmux) against a
// real server (supysonic), its sound written to a file by the audio
// library's disk driver. Mouse reports are sent into the pane in SGR form,
// and once in the old X10 form, which the translator rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fixtures.h"
#include "support/library.h"
#include "support/supysonic.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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

// Row y of the pane.
std::string Line(const std::string& pane, int y) {
  size_t pos = 0;
  for (int i = 0; i < y && pos != std::string::npos; ++i) {
    pos = pane.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return {};
  return pane.substr(pos, pane.find('\n', pos) - pos);
}

// Whether the captured sound holds anything but silence.
bool Heard(const fs::path& capture) {
  std::string pcm = ReadFile(capture);
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pcm[i]) |
                                                        (static_cast<uint8_t>(pcm[i + 1]) << 8)));
    if (s > 1000 || s < -1000) return true;
  }
  return false;
}

struct Session {
  bl::testing::TempDir dir;
  bl::testing::TmuxServer tmux{dir.path()};

  std::string Pane() { return tmux.Pane(); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return Pane().find(text) != std::string::npos; }, limit, 50ms);
  }
  void Keys(const std::string& args) { EXPECT_EQ(tmux.Run("send-keys " + args), 0); }
  // A press and a release of button b at cell c, in SGR form.
  void Click(int b, Cell c) {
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
  ASSERT_EQ(s.tmux.Run("new-session -d -x 120 -y 30 " +
                       ShellQuote(env + " " + ShellQuote(kBinary) + " -config " + ShellQuote(config.string()))),
            0);
  ASSERT_TRUE(s.WaitFor("Artists")) << s.Pane();
  // Button and drag reports in SGR form, never every motion.
  EXPECT_EQ(s.tmux.Out("display-message -p '#{mouse_sgr_flag} #{mouse_button_flag} #{mouse_any_flag}'"), "1 1 0");

  // Songs from a search.
  s.Keys("/");
  s.Keys("-l Sine");
  s.Keys("Enter");
  ASSERT_TRUE(s.WaitFor("Sine at 48 kHz")) << s.Pane();

  // A click on a song plays it: the bar shows it, the sound comes.
  std::string pane = s.Pane();
  Cell first = Find(pane, "Sine at 440");
  ASSERT_GE(first.y, 3) << pane;
  s.Click(0, first);
  ASSERT_TRUE(WaitUntil([&] { return Line(s.Pane(), 0).find("Sine at 440") != std::string::npos; }, 15s, 50ms))
      << s.Pane();
  EXPECT_TRUE(WaitUntil([&] { return Heard(capture); }, 15s, 100ms)) << "no sound reached the device";
  ASSERT_TRUE(s.WaitFor("(3 queued)")) << s.Pane();

  // Paused, a press at five sixths of the bar's width moves to 0:04 of the
  // five seconds at once.
  s.Keys("Space");
  EXPECT_TRUE(WaitUntil([&] { return Line(s.Pane(), 0).find("0:0") != std::string::npos; }, 5s, 50ms));
  EXPECT_EQ(s.tmux.SendMouse(0, 100, 0, true), 0);
  EXPECT_EQ(s.tmux.SendMouse(0, 100, 0, false), 0);
  EXPECT_TRUE(WaitUntil([&] { return Line(s.Pane(), 0).find("0:04/0:05") != std::string::npos; }, 10s, 50ms))
      << s.Pane();

  // A right-click queues another song without playing it.
  Cell second = Find(s.Pane(), "Sine at 48 kHz");
  s.Click(2, second);
  EXPECT_TRUE(s.WaitFor("(4 queued)")) << s.Pane();
  EXPECT_NE(Line(s.Pane(), 0).find("Sine at 440"), std::string::npos) << "the right-click started a song";

  // With the Library focused, the wheel over the Queue pane moves the
  // Queue's selection: up to its first entry, then one down, where d deletes.
  s.Keys("Escape");
  EXPECT_TRUE(WaitUntil([&] { return Line(s.Pane(), 2).rfind("╔", 0) == 0; }, 5s, 50ms)) << s.Pane();
  Cell queue = Find(s.Pane(), " Queue ");
  ASSERT_GE(queue.x, 0);
  Cell over_queue{queue.x + 2, queue.y + 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.tmux.SendMouse(64, over_queue.x, over_queue.y, true), 0);
  EXPECT_EQ(s.tmux.SendMouse(65, over_queue.x, over_queue.y, true), 0);
  EXPECT_TRUE(WaitUntil([&] { return Line(s.Pane(), 2).rfind("╔", 0) == 0; }, 2s, 50ms)) << "the focus moved";
  s.Keys("d");
  EXPECT_TRUE(s.WaitFor("(3 queued)")) << s.Pane();
  // The second entry (the 48 kHz one) went; the right-clicked copy stays.
  pane = s.Pane();
  std::string queue_column;
  for (int y = queue.y + 1; y < queue.y + 12; ++y) {
    std::string line = Line(pane, y);
    // The Queue pane's part of the row: from its left border on.
    size_t cut = 0;
    for (int x = 0; x < queue.x && cut < line.size(); ++cut) {
      if ((static_cast<unsigned char>(line[cut]) & 0xc0) != 0x80) ++x;
    }
    while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) ++cut;
    queue_column += line.substr(cut) + "\n";
  }
  size_t n48 = 0;
  for (size_t p = queue_column.find("Sine at 48 kHz"); p != std::string::npos;
       p = queue_column.find("Sine at 48 kHz", p + 1)) {
    ++n48;
  }
  EXPECT_EQ(n48, 1u) << queue_column;

  // The same click in X10 form, through the translator: the other song
  // plays.
  Cell mono = Find(s.Pane(), "Mono sine");
  ASSERT_GE(mono.y, 0) << s.Pane();
  ASSERT_LT(mono.x, 94);
  s.ClickX10(mono);
  EXPECT_TRUE(WaitUntil([&] { return Line(s.Pane(), 0).find("Mono sine") != std::string::npos; }, 15s, 50ms))
      << s.Pane();
  std::string lines = ReadFile(log);
  EXPECT_NE(lines.find(fmt::format("X10 32,{},{} -> \"\\x1b[<0;{};{}M\"\n", 33 + mono.x, 33 + mono.y, mono.x + 1,
                                   mono.y + 1)),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("TERM=xterm-256color action=3 buttons=0 pos=(" + std::to_string(first.x) + "," +
                       std::to_string(first.y) + ")"),
            std::string::npos)
      << lines;

  s.Keys("q");
  EXPECT_TRUE(WaitUntil([&] { return s.tmux.Run("has-session") != 0 || s.Pane().find("Artists") == std::string::npos; },
                        10s, 50ms));
}

}  // namespace
