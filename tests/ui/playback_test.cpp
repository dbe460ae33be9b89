// The main screen with a real player streaming from the fake server: the
// queue commands, the Queue pane and its marker, the now-playing bar, the
// volume, seeking, failures, and a server that stalls while keys keep
// coming.
#include <fmt/format.h>

#include "library_fixture.h"
#include "support/audio_fixtures.h"

namespace bl::ui::testing {
namespace {

// One short MP3 for every song.
const std::string& TrackBytes() {
  static const std::string kBytes = [] {
    bl::testing::TempDir dir;
    std::string why;
    bl::testing::ToneSpec tone;
    tone.seconds = 20;
    auto path = dir / "tone.mp3";
    if (!bl::testing::MakeMP3(path, tone, 128, &why)) {
      ADD_FAILURE() << why;
      return std::string();
    }
    return bl::testing::ReadFile(path);
  }();
  return kBytes;
}

// An album of n songs, "Song 1" to "Song n", all streaming the same tone.
struct Playing {
  Harness h;
  int n;
  explicit Playing(int songs = 10) : h(120, 30), n(songs) {
    std::string list;
    for (int i = 1; i <= n; i++) {
      if (i > 1) list += ",";
      list += SongJSON(fmt::format("s{}", i), fmt::format("Song {}", i), "Air", "Tones", 20);
    }
    h.server.ReplyOK("/rest/getArtists", R"("artists":{"index":[{"name":"A","artist":[{"id":"ar1","name":"Air"}]}]})");
    h.server.ReplyOK("/rest/getArtist",
                     R"("artist":{"id":"ar1","album":[{"id":"al1","name":"Tones","artist":"Air"}]})");
    h.server.ReplyOK("/rest/getAlbum", R"("album":{"id":"al1","name":"Tones","artist":"Air","song":[)" + list + "]}");
    ServeStream();
    h.Start();
    // The playlists fetch of the start says its piece on the status line
    // whenever its answer comes; wait for it, or it may replace a message
    // a test looks for.
    EXPECT_TRUE(h.WaitStatus("0 playlists"));
    EXPECT_TRUE(h.WaitShown("Air"));
    h.Key(term::Key::kEnter);
    EXPECT_TRUE(h.WaitShown("Tones"));
    h.Key(term::Key::kDown);
    h.Key(term::Key::kEnter);
    EXPECT_TRUE(h.WaitStatus(fmt::format("Tones — Air ({} tracks)", n)));
  }
  void ServeStream() {
    const std::string& bytes = TrackBytes();
    h.server.Handle("/rest/stream", [&bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "audio/mpeg");
    });
  }
  std::vector<std::string> QueueLines() {
    return h.OnLoop([&] {
      std::vector<std::string> out;
      for (int i = 0; i < h.ui->queue().GetItemCount(); i++) out.push_back(h.ui->queue().GetItemText(i).first);
      return out;
    });
  }
  int QueueSelection() {
    return h.OnLoop([&] { return h.ui->queue().GetCurrentItem(); });
  }
  bool BarShows(const std::string& needle) {
    return bl::testing::WaitUntil(
        [&] { return h.OnLoop([&] { return h.ui->NowText(); }).find(needle) != std::string::npos; }, 5s, 2ms);
  }
  std::string Status() {
    return h.OnLoop([&] { return h.ui->status_text(); });
  }
};

TEST(PlaybackTest, EnterPlaysTheRowWithTheWholeListQueued) {
  Playing p;
  p.h.Key(term::Key::kDown);
  p.h.Key(term::Key::kDown);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows(" ▶ [white::b]Song 3[-::-]  [gray]Air — Tones[-]  "));
  EXPECT_TRUE(p.BarShows("vol 100%  (10 queued)"));
  auto lines = p.QueueLines();
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(lines[static_cast<size_t>(i)], (i == 2 ? "▶ " : "  ") + fmt::format("Song {}", i + 1));
  }
  EXPECT_EQ(p.h.server.LastRequest().path, "/rest/stream");
  EXPECT_EQ(p.h.server.LastRequest().Param("id"), "s3");
  // Paused: the other mark.
  p.h.Rune(' ');
  EXPECT_TRUE(p.BarShows(" ❚❚ [white::b]Song 3[-::-]"));
  p.h.Rune(' ');
  EXPECT_TRUE(p.BarShows(" ▶ [white::b]Song 3[-::-]"));
  // n and p move the mark; the Queue pane follows.
  p.h.Rune('n');
  ASSERT_TRUE(p.BarShows("[white::b]Song 4[-::-]"));
  EXPECT_EQ(p.QueueLines()[3], "▶ Song 4");
  p.h.Rune('p');
  p.h.Rune('p');
  ASSERT_TRUE(p.BarShows("[white::b]Song 2[-::-]"));
  // Enter on a Queue entry plays it.
  p.h.Key(term::Key::kTab);
  ASSERT_EQ(p.h.OnLoop([&] { return p.h.ui->FocusedPane(); }), Pane::kQueue);
  p.h.Key(term::Key::kEnd);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows("[white::b]Song 10[-::-]"));
  EXPECT_EQ(p.QueueLines()[9], "▶ Song 10");
}

TEST(PlaybackTest, AddingToTheQueue) {
  struct Case {
    const char* name;
    std::function<void(Playing&)> keys;
    std::string status;
    std::vector<std::string> queue;
  } cases[] = {
      {"a on row 3",
       [](Playing& p) {
         p.h.Key(term::Key::kDown);
         p.h.Key(term::Key::kDown);
         p.h.Rune('a');
       },
       "Added \"Song 3\" to queue",
       {"  Song 3"}},
      {"A on the pane",
       [](Playing& p) { p.h.Rune('A'); },
       "Added 3 songs from the pane to queue",
       {"  Song 1", "  Song 2", "  Song 3"}},
      {"the same song twice",
       [](Playing& p) {
         p.h.Rune('a');
         p.h.Rune('a');
       },
       "Added \"Song 1\" to queue",
       {"  Song 1", "  Song 1"}},
      {"queue-click off the rows",
       [](Playing& p) { p.h.OnLoop([&] { p.h.ui->songs().on_queue_click(0); }); },
       "Nothing to add",
       {}},
      {"queue-click on row 2",
       [](Playing& p) { p.h.OnLoop([&] { p.h.ui->songs().on_queue_click(2); }); },
       "Added \"Song 2\" to queue",
       {"  Song 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Playing p(3);
    c.keys(p);
    EXPECT_EQ(p.Status(), c.status);
    p.h.Settle();
    EXPECT_EQ(p.QueueLines(), c.queue);
    // Adding never starts playback.
    EXPECT_EQ(p.h.server.RequestsTo("/rest/stream").size(), 0u);
  }
}

TEST(PlaybackTest, NothingToAdd) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitStatus("0 playlists"));
  h.Rune('A');
  EXPECT_EQ(h.StatusRow(), "Nothing to add");
  h.Rune('a');
  EXPECT_EQ(h.StatusRow(), "Nothing to add");
  EXPECT_TRUE(h.player->Queue().empty());
}

TEST(PlaybackTest, QueuePaneKeepsItsSelectionUntilTheQueueMoves) {
  Playing p(5);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows("[white::b]Song 1[-::-]"));
  p.h.Key(term::Key::kTab);
  p.h.Key(term::Key::kDown);
  p.h.Key(term::Key::kDown);
  EXPECT_EQ(p.QueueSelection(), 2);
  // Several of the player's refreshes later the pane is untouched.
  std::this_thread::sleep_for(700ms);
  p.h.Settle();
  EXPECT_EQ(p.QueueSelection(), 2);
  // d removes the selected entry, whichever pane has the focus.
  p.h.Key(term::Key::kEscape);
  p.h.Rune('d');
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return p.QueueLines().size() == 4; }, 5s, 2ms));
  EXPECT_EQ(p.QueueLines(), (std::vector<std::string>{"▶ Song 1", "  Song 2", "  Song 4", "  Song 5"}));
  // The rebuilt pane starts from its first entry.
  EXPECT_EQ(p.QueueSelection(), 0);
  // c empties the queue and stops.
  p.h.Rune('c');
  ASSERT_TRUE(p.BarShows("Nothing playing"));
  EXPECT_TRUE(p.QueueLines().empty());
}

TEST(PlaybackTest, Volume) {
  Playing p(2);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows("vol 100%"));
  // At full volume the player keeps 1.
  p.h.Rune('+');
  p.h.Rune('=');
  EXPECT_TRUE(p.BarShows("vol 100%"));
  p.h.Rune('-');
  p.h.Rune('_');
  EXPECT_TRUE(p.BarShows("vol 90%"));
  for (int i = 0; i < 8; i++) p.h.Rune('-');
  EXPECT_TRUE(p.BarShows("vol 50%"));
  for (int i = 0; i < 21; i++) p.h.Send(term::Key::kRune, U'-');
  p.h.Settle();
  EXPECT_TRUE(p.BarShows("vol 0%"));
  for (int i = 0; i < 13; i++) p.h.Send(term::Key::kRune, U'+');
  p.h.Settle();
  EXPECT_TRUE(p.BarShows("vol 65%"));
}

TEST(PlaybackTest, PlayAndSeekFailures) {
  Playing p(2);
  // Nothing chosen: the seek keys do nothing, not even a message.
  std::string before = p.Status();
  p.h.Key(term::Key::kRight);
  p.h.Key(term::Key::kLeft);
  EXPECT_EQ(p.Status(), before);
  p.h.server.Reply("/rest/stream", 404, "no such file", "text/plain");
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return p.Status().rfind("[red]Play failed: ", 0) == 0; }, 5s, 2ms))
      << p.Status();
  EXPECT_EQ(p.Status().substr(p.Status().size() - 3), "[-]");
  // The failed entry stays chosen and the bar tells the error.
  EXPECT_TRUE(p.BarShows("   [red]ERROR: "));
  EXPECT_EQ(p.QueueLines()[0], "▶ Song 1");
  p.h.Key(term::Key::kRight);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return p.Status() == "[red]Seek failed: nothing playing[-]"; }, 5s, 2ms))
      << p.Status();
}

TEST(PlaybackTest, OneSeekAtATime) {
  Playing p(2);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows(" ▶ [white::b]Song 1"));
  size_t streams = p.h.server.RequestsTo("/rest/stream").size();
  // Seeks that reopen the stream wait for the server; while one is under
  // way more seek keys are dropped.
  const std::string& bytes = TrackBytes();
  p.h.server.Handle("/rest/stream", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content(bytes, "audio/mpeg");
  });
  p.h.Key(term::Key::kRight);
  EXPECT_EQ(p.Status(), "Seeking...");
  p.h.Key(term::Key::kRight);
  p.h.Key(term::Key::kRight);
  ASSERT_TRUE(p.BarShows("0:05/0:20")) << p.h.ui->NowText();
  std::this_thread::sleep_for(300ms);
  p.h.Settle();
  EXPECT_TRUE(p.BarShows("0:05/0:20")) << p.h.ui->NowText();
  EXPECT_LE(p.h.server.RequestsTo("/rest/stream").size(), streams + 1);
  // The status keeps its message after a seek that worked.
  EXPECT_EQ(p.Status(), "Seeking...");
  // Once it is done the next one goes.
  p.h.Key(term::Key::kRight);
  EXPECT_TRUE(p.BarShows("0:10/0:20")) << p.h.ui->NowText();
}

// Left three seconds in asks for two seconds before the start: the screen
// passes the target on as it is, neither refusing it nor wrapping it, and
// the player starts the track over.
TEST(PlaybackTest, LeftNearTheStartGoesBackToTheBeginning) {
  Playing p(2);
  p.h.Key(term::Key::kEnter);
  ASSERT_TRUE(p.BarShows(" ▶ [white::b]Song 1"));
  Error err = p.h.player->Seek(3)->Wait(p.h.ctx);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(p.BarShows("0:03/0:20")) << p.h.ui->NowText();
  size_t streams = p.h.server.RequestsTo("/rest/stream").size();
  p.h.Key(term::Key::kLeft);
  EXPECT_TRUE(p.BarShows(" ▶ [white::b]Song 1[-::-]  [gray]Air — Tones[-]  [░░░░░░░░░░░░░░░░░░] 0:00/0:20"))
      << p.h.ui->NowText();
  EXPECT_EQ(p.h.server.RequestsTo("/rest/stream").size(), streams + 1) << "the stream was not opened again";
  EXPECT_EQ(p.Status(), "Seeking...");
}

// A server that takes the connection and never answers: every key still
// has its effect on the screen at once, and q quits within a second.
TEST(PlaybackTest, StalledServerNeverHoldsTheScreen) {
  Playing p(3);
  p.h.server.Handle("/rest/stream", [&](const httplib::Request&, httplib::Response& res) {
    p.h.server.SleepUnlessStopped(60s);
    res.set_content("", "audio/mpeg");
  });
  auto answered = [&](std::function<void()> key) {
    auto start = std::chrono::steady_clock::now();
    key();
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(answered([&] { p.h.Key(term::Key::kEnter); }), 500ms);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return p.h.server.RequestsTo("/rest/stream").size() == 1; }, 5s, 2ms));
  EXPECT_TRUE(p.BarShows("[white::b]Song 1[-::-]"));
  EXPECT_LT(answered([&] { p.h.Rune('n'); }), 500ms);
  EXPECT_TRUE(p.BarShows("[white::b]Song 2[-::-]"));
  EXPECT_LT(answered([&] { p.h.Rune('P'); }), 500ms);
  EXPECT_TRUE(p.h.ui->PlaylistsShown());
  EXPECT_LT(answered([&] {
              p.h.Key(term::Key::kTab);  // Playlists -> Songs -> Queue
              p.h.Key(term::Key::kTab);
              p.h.Key(term::Key::kEnd);
              p.h.Key(term::Key::kEnter);
            }),
            1s);
  EXPECT_TRUE(p.BarShows("[white::b]Song 3[-::-]"));
  EXPECT_EQ(p.QueueLines()[2], "▶ Song 3");
  p.h.Rune('d');
  auto start = std::chrono::steady_clock::now();
  p.h.Send(term::Key::kRune, U'q');
  ASSERT_TRUE(p.h.Ended(1s));
  EXPECT_FALSE(p.h.Result());
  p.h.ui.reset();
  p.h.player->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace bl::ui::testing
