// End to end with the keyboard alone: the program in a real terminal (tmux)
// against a real server (supysonic), mouse mode off, its sound written to
// a file by the audio library's disk driver. The tone in that file tells
// which track really played.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "support/fixtures.h"
#include "support/library.h"
#include "support/sound.h"
#include "support/supysonic.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bl::testing::PaneLine;
using bl::testing::ReadFile;
using bl::testing::ShellQuote;
using bl::testing::WaitUntil;

const std::string kBinary = BL_BINARY_DIR "/brassleaf";
constexpr size_t kSecond = bl::testing::kCaptureRate * bl::testing::kCaptureFrameBytes;

// How far into the capture the last sound reaches, in bytes.
size_t SoundEnd(const std::string& pcm) {
  std::string_view sound = bl::testing::SoundOf(pcm);
  return sound.empty() ? 0 : static_cast<size_t>(sound.data() - pcm.data()) + sound.size();
}

// The tone of the last second that sounded; 0 until a second has.
double LastTone(const std::string& pcm) {
  std::string_view sound = bl::testing::SoundOf(pcm);
  if (sound.size() < kSecond) return 0;
  return bl::testing::ToneFrequency(sound.substr(sound.size() - kSecond));
}

// The playing position the now-playing bar shows, in whole seconds; -1
// when it shows none.
int BarSeconds(const std::string& bar) {
  static const std::regex kTime(R"((\d+):(\d\d)/\d+:\d\d)");
  std::smatch m;
  if (!std::regex_search(bar, m, kTime)) return -1;
  return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

TEST(KeysTmuxTest, BrowsingPlayingSeekingAndQuittingWithKeys) {
  BL_REQUIRE_TOOL("tmux");
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  bl::testing::Library lib;
  std::string why;
  ASSERT_TRUE(bl::testing::EnsureLibrary(&lib, &why)) << why;
  auto server = bl::testing::StartSupysonic(&why);
  ASSERT_NE(server, nullptr) << why;
  // An album of a twelve-second track and a five-second one.
  const bl::testing::LibraryTrack& held = lib.Get("long_mp3");
  const bl::testing::LibraryTrack& answer = lib.Get("after_long");
  ASSERT_EQ(held.album, answer.album);
  const std::string held_id = server->SongIdOf(held.path);
  ASSERT_FALSE(held_id.empty());

  bl::testing::TempDir dir;
  bl::testing::TmuxServer tmux(dir.path());
  const fs::path config = dir / "config.json";
  bl::testing::WriteFile(config, R"({"url":")" + server->url() + R"(","username":")" + server->user() +
                                     R"(","password":")" + server->password() +
                                     R"(","passwordSource":"config","mouse":false})");
  const fs::path capture = dir / "sound.raw";
  const fs::path status = dir / "status";
  const std::string env =
      "env TERM=xterm-256color SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + ShellQuote(capture.string()) +
      " TMPDIR=" + ShellQuote(dir.path().string()) + " HOME=" + ShellQuote(dir.path().string());
  // The disk driver's notices on standard error would land on the screen;
  // the shell stays on after the program, so the terminal it leaves behind
  // can be looked at.
  const std::string run = env + " " + ShellQuote(kBinary) + " -config " + ShellQuote(config.string()) + " 2>" +
                          ShellQuote((dir / "stderr.txt").string()) + "; echo $? >" + ShellQuote(status.string()) +
                          "; exec sleep 60";
  ASSERT_EQ(tmux.Run("new-session -d -x 120 -y 30 " + ShellQuote("sh -c " + ShellQuote(run))), 0);
  auto pane = [&] { return tmux.Pane(); };
  auto shown = [&](const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return pane().find(text) != std::string::npos; }, limit, 50ms);
  };
  auto keys = [&](const std::string& k) { EXPECT_EQ(tmux.Run("send-keys " + k), 0); };
  auto bar = [&] { return PaneLine(pane(), 0); };
  auto bar_shows = [&](const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return bar().find(text) != std::string::npos; }, limit, 50ms);
  };
  auto sound = [&] { return ReadFile(capture); };

  ASSERT_TRUE(shown("Artists")) << pane();
  EXPECT_EQ(tmux.Out("display-message -p '#{alternate_on} #{mouse_any_flag}'"), "1 0");

  // Down from the first artist to the second (over the index letter
  // between them), Enter opens it; Down to its album, Enter loads the
  // album's tracks into the Songs pane, which takes the focus.
  ASSERT_TRUE(shown(held.artist)) << pane();
  keys("Down");
  keys("Enter");
  ASSERT_TRUE(shown(held.album)) << pane();
  keys("Down");
  keys("Enter");
  ASSERT_TRUE(shown(fmt::format("{} — {} (2 tracks)", held.album, held.artist))) << pane();
  {
    // The focused pane is the one with the double border.
    std::string p = pane();
    size_t title = p.find(" Songs ");
    ASSERT_NE(title, std::string::npos) << p;
    size_t row = p.rfind('\n', title) + 1;
    std::string line = p.substr(row, p.find('\n', title) - row);
    size_t border = line.find("╔");
    EXPECT_TRUE(border != std::string::npos && border > line.find(" Library ") && border < line.find(" Songs "))
        << line;
  }

  // Enter plays the first row, with the album queued; its tone comes.
  keys("Enter");
  ASSERT_TRUE(bar_shows("▶ " + held.title)) << pane();
  EXPECT_TRUE(bar_shows("(2 queued)")) << bar();
  ASSERT_TRUE(WaitUntil([&] { return bl::testing::SoundOf(sound()).size() > kSecond * 6 / 5; }, 15s, 50ms))
      << "no second of sound reached the device";
  EXPECT_NEAR(LastTone(sound()), held.frequency, held.frequency * 0.01);

  // Space pauses: the bar says so, its time stands and no more sound comes.
  keys("Space");
  ASSERT_TRUE(bar_shows("❚❚ " + held.title)) << bar();
  std::this_thread::sleep_for(400ms);
  const int paused_at = BarSeconds(bar());
  ASSERT_GE(paused_at, 0) << bar();
  const size_t heard = SoundEnd(sound());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(SoundEnd(sound()), heard) << "sound went on after the pause";
  EXPECT_EQ(BarSeconds(bar()), paused_at) << bar();
  EXPECT_EQ(server->requests("scrobble").size(), 1u) << "only the now-playing report so far";

  // Right seeks five seconds on, and playing resumes there.
  keys("Right");
  ASSERT_TRUE(bar_shows("▶ " + held.title)) << bar();
  const int sought_to = BarSeconds(bar());
  EXPECT_GE(sought_to, paused_at + 5) << bar();
  EXPECT_LE(sought_to, paused_at + 6) << bar();
  EXPECT_NE(PaneLine(pane(), 29).find("Seeking..."), std::string::npos) << pane();

  // Past the half of the track, and still no scrobble: it is sent when the
  // track is left.
  ASSERT_TRUE(WaitUntil([&] { return BarSeconds(bar()) >= 7; }, 10s, 50ms)) << bar();
  auto scrobbles = [&] {
    std::vector<bl::testing::LoggedRequest> out;
    for (auto& r : server->requests("scrobble")) {
      if (r.Param("submission") == "true") out.push_back(r);
    }
    return out;
  };
  EXPECT_TRUE(scrobbles().empty());

  // n goes on to the next track: its tone comes, and the one left is
  // scrobbled with the time it began.
  keys("n");
  ASSERT_TRUE(bar_shows("▶ " + answer.title)) << bar();
  ASSERT_TRUE(WaitUntil([&] { return BarSeconds(bar()) >= 2; }, 10s, 50ms)) << bar();
  EXPECT_NEAR(LastTone(sound()), answer.frequency, answer.frequency * 0.01);
  ASSERT_TRUE(WaitUntil([&] { return !scrobbles().empty(); }, 10s, 50ms)) << "no scrobble reached the server";
  auto sent = server->requests("scrobble");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].Param("id"), held_id);
  EXPECT_EQ(sent[0].Param("submission"), "false");
  ASSERT_EQ(scrobbles().size(), 1u);
  EXPECT_EQ(scrobbles()[0].Param("id"), held_id);
  EXPECT_EQ(scrobbles()[0].Param("time"), sent[0].Param("time"));

  // q ends the program with status 0 and leaves the terminal as it was:
  // main screen, cursor shown, no mouse reporting.
  keys("q");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(status).empty(); }, 10s, 50ms)) << pane();
  EXPECT_EQ(ReadFile(status), "0\n") << ReadFile(dir / "stderr.txt");
  EXPECT_EQ(tmux.Out("display-message -p '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"), "0 1 0");
  EXPECT_EQ(pane().find(held.title), std::string::npos) << pane();
}

}  // namespace
