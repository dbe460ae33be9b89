// The mouse on the whole main screen: sequences of mouse events on the test
// screen against the fake server, with a real player whose sound goes to a
// mixer nobody pulls (so a track stays where it was started or sought to).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "library_fixture.h"
#include "support/audio_fixtures.h"
#include "ui/mouse.h"

namespace bl::ui::testing {
namespace {

namespace fs = std::filesystem;
using bl::testing::WaitUntil;

constexpr uint16_t kL = term::kButtonPrimary;
constexpr uint16_t kR = term::kButtonSecondary;
constexpr uint8_t kCtrl = term::kModCtrl;

// A ten-second tone the stream endpoint serves for every song.
const std::string& Tone() {
  static const std::string kData = [] {
    fs::path p = fs::temp_directory_path() / fmt::format("bl-mouse-tone-{}.mp3", ::getpid());
    std::string why;
    bl::testing::ToneSpec spec;
    spec.seconds = 10;
    EXPECT_TRUE(bl::testing::MakeMP3(p, spec, 64, &why)) << why;
    std::string out = bl::testing::ReadFile(p);
    fs::remove(p);
    return out;
  }();
  return kData;
}

// One artist, one album of three ten-second songs.
void ServeAlbum(FakeServer& s) {
  s.ReplyOK("/rest/getArtists", R"("artists":{"index":[{"name":"A","artist":[{"id":"ar1","name":"Air"}]}]})");
  s.ReplyOK("/rest/getArtist", R"("artist":{"id":"ar1","name":"Air","album":[
      {"id":"al1","name":"Moon Safari","artist":"Air","year":1998}]})");
  s.ReplyOK("/rest/getAlbum", R"("album":{"id":"al1","name":"Moon Safari","artist":"Air","song":[)" +
                                  SongJSON("s1", "La Femme d'Argent", "Air", "Moon Safari", 10) + "," +
                                  SongJSON("s2", "Sexy Boy", "Air", "Moon Safari", 10) + "," +
                                  SongJSON("s3", "All I Need", "Air", "Moon Safari", 10) + "]}");
  const std::string& tone = Tone();
  s.Handle("/rest/stream",
           [&tone](const httplib::Request&, httplib::Response& res) { res.set_content(tone, "audio/mpeg"); });
}

// The main screen with the album open in the Songs pane (which has the
// focus) and mouse events sent with times of the test's choosing.
struct MouseRig {
  Harness h{100, 24};
  term::Time t0 = term::Clock::now();

  explicit MouseRig(bool mouse = true) {
    ServeAlbum(h.server);
    h.Start(mouse);
    // The start's own messages first, so none lands on the status line later.
    EXPECT_TRUE(h.WaitStatus("0 playlists"));
    EXPECT_TRUE(h.WaitShown("Air"));
    h.Key(term::Key::kEnter);
    EXPECT_TRUE(h.WaitShown("Moon Safari"));
    h.Key(term::Key::kDown);
    h.Key(term::Key::kEnter);
    EXPECT_TRUE(h.WaitShown("Sexy Boy"));
    h.Settle();
  }

  void Mouse(int x, int y, uint16_t buttons, uint8_t mods, std::chrono::milliseconds at) {
    term::MouseEvent ev;
    ev.x = x;
    ev.y = y;
    ev.buttons = buttons;
    ev.mods = mods;
    ev.when = t0 + at;
    h.ui->app().QueueEvent(ev);
    h.Settle();
  }
  void Click(int x, int y, uint16_t button, uint8_t mods, std::chrono::milliseconds at) {
    Mouse(x, y, button, mods, at);
    Mouse(x, y, 0, mods, at + 20ms);
  }

  tui::Rect Songs() {
    return h.OnLoop([&] { return h.ui->songs().GetRect(); });
  }
  tui::Rect Queue() {
    return h.OnLoop([&] { return h.ui->queue().GetRect(); });
  }
  tui::Rect Tree() {
    return h.OnLoop([&] { return h.ui->tree().GetRect(); });
  }
  // Screen row of a song row of the table (row 0 the header).
  int SongY(int row) { return Songs().y + 1 + row; }
  int SongX() { return Songs().x + 3; }
  Pane Focused() {
    return h.OnLoop([&] { return h.ui->FocusedPane(); });
  }
  int SongSelection() {
    return h.OnLoop([&] { return h.ui->songs().GetSelection().first; });
  }
  int QueueLength() { return h.player->State().queue_length; }
  std::chrono::nanoseconds Elapsed() { return h.player->State().elapsed; }
  size_t Streams() { return h.server.RequestsTo("/rest/stream").size(); }
  // Gives the Library the focus the way a user would: a press on its border.
  void FocusLibrary(std::chrono::milliseconds at) {
    Click(Tree().x + 1, Tree().y, kL, 0, at);
    EXPECT_EQ(Focused(), Pane::kLibrary);
  }
  // Starts the first song by a click, and waits until it plays.
  void PlayFirst(std::chrono::milliseconds at) {
    Click(SongX(), SongY(1), kL, 0, at);
    EXPECT_TRUE(WaitUntil([&] { return h.player->State().playing; }, 10s));
  }
};

TEST(MainScreenMouseTest, WheelMovesThePaneUnderThePointer) {
  MouseRig r;
  r.PlayFirst(0ms);
  ASSERT_TRUE(r.h.WaitShown("▶ La Femme"));
  r.FocusLibrary(1000ms);
  int before = r.h.OnLoop([&] { return r.h.ui->queue().GetCurrentItem(); });
  tui::Rect q = r.Queue();
  r.Mouse(q.x + 3, q.y + 3, term::kWheelDown, 0, 2000ms);
  EXPECT_EQ(r.h.OnLoop([&] { return r.h.ui->queue().GetCurrentItem(); }), before + 1);
  EXPECT_EQ(r.Focused(), Pane::kLibrary) << "the wheel leaves the focus where it was";
  // Over the Songs pane's top border, then its bottom border.
  tui::Rect s = r.Songs();
  int sel = r.SongSelection();
  r.Mouse(s.x + 5, s.y, term::kWheelDown, 0, 3000ms);
  EXPECT_EQ(r.SongSelection(), sel + 1);
  r.Mouse(s.x + 5, s.y + s.height - 1, term::kWheelUp, 0, 4000ms);
  EXPECT_EQ(r.SongSelection(), sel);
  EXPECT_EQ(r.Focused(), Pane::kLibrary);
}

TEST(MainScreenMouseTest, ClicksOnSongs) {
  struct Step {
    int row;  // song row; 0 the header, 9 below the last song
    uint16_t button;
    uint8_t press_mods, release_mods;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;  // the status line afterwards ("" to skip)
    int queued;          // queue length afterwards
    int playing;         // index playing afterwards, -1 for none
    int selection;       // Songs selection afterwards
    Pane focus;
  };
  const Case cases[] = {
      {"a click plays the song and selects it", {{2, kL, 0, 0, 0ms}}, "", 3, 1, 2, Pane::kSongs},
      {"Ctrl-click queues without playing or selecting",
       {{2, kL, kCtrl, kCtrl, 0ms}},
       "Added \"Sexy Boy\" to queue",
       1,
       -1,
       1,
       Pane::kSongs},
      {"Ctrl held only at the release still queues",
       {{3, kL, 0, kCtrl, 0ms}},
       "Added \"All I Need\" to queue",
       1,
       -1,
       1,
       Pane::kSongs},
      {"right-click queues", {{3, kR, 0, 0, 0ms}}, "Added \"All I Need\" to queue", 1, -1, 1, Pane::kSongs},
      {"right-click on the header row", {{0, kR, 0, 0, 0ms}}, "Nothing to add", 0, -1, 1, Pane::kSongs},
      {"right-click below the last song", {{9, kR, 0, 0, 0ms}}, "Nothing to add", 0, -1, 1, Pane::kSongs},
      {"Ctrl-click on the header row", {{0, kL, kCtrl, kCtrl, 0ms}}, "Nothing to add", 0, -1, 1, Pane::kSongs},
      {"two quick Ctrl-clicks queue once",
       {{1, kL, kCtrl, kCtrl, 0ms}, {2, kL, kCtrl, kCtrl, 200ms}},
       "Added \"La Femme d'Argent\" to queue",
       1,
       -1,
       1,
       Pane::kSongs},
      {"two quick right-clicks queue once", {{1, kR, 0, 0, 0ms}, {3, kR, 0, 0, 300ms}}, "", 1, -1, 1, Pane::kSongs},
      {"Ctrl-clicks far enough apart queue twice",
       {{1, kL, kCtrl, kCtrl, 0ms}, {2, kL, kCtrl, kCtrl, 700ms}},
       "Added \"Sexy Boy\" to queue",
       2,
       -1,
       1,
       Pane::kSongs},
      {"a second click within 500 ms does not start the song again",
       {{3, kL, 0, 0, 0ms}, {3, kL, 0, 0, 150ms}},
       "",
       3,
       2,
       3,
       Pane::kSongs},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MouseRig r;
    r.h.OnLoop([&] { r.h.ui->songs().Select(1, 0); });
    for (const Step& st : tc.steps) {
      int y = r.SongY(st.row);
      r.Mouse(r.SongX(), y, st.button, st.press_mods, st.at);
      r.Mouse(r.SongX(), y, 0, st.release_mods, st.at + 20ms);
    }
    if (tc.playing >= 0) {
      EXPECT_TRUE(WaitUntil([&] { return r.h.player->State().playing; }, 10s));
    }
    r.h.Settle();
    if (tc.status[0] != '\0') {
      EXPECT_EQ(r.h.StatusRow(), tc.status);
    }
    EXPECT_EQ(r.QueueLength(), tc.queued);
    EXPECT_EQ(r.h.player->State().index, tc.playing);
    EXPECT_EQ(r.SongSelection(), tc.selection);
    EXPECT_EQ(r.Focused(), tc.focus);
    if (tc.playing < 0) {
      EXPECT_EQ(r.Streams(), 0u) << "queueing never plays";
    }
  }
}

TEST(MainScreenMouseTest, PressOnTheBarSeeks) {
  MouseRig r;
  // Nothing playing: a press changes nothing.
  std::string status = r.h.StatusRow();
  r.Click(50, 0, kL, 0, 0ms);
  EXPECT_EQ(r.h.StatusRow(), status);
  EXPECT_EQ(r.Focused(), Pane::kSongs);

  r.PlayFirst(1000ms);
  auto elapsed = [&] { return r.Elapsed(); };
  // The last column of 100 is 99 % of the ten seconds.
  r.Mouse(99, 1, kL, 0, 2000ms);
  EXPECT_TRUE(WaitUntil([&] { return elapsed() >= 9800ms && elapsed() < 10s; }, 10s)) << elapsed().count() << " ns";
  r.Mouse(99, 1, 0, 0, 2020ms);
  EXPECT_TRUE(r.h.WaitShown("0:09/0:10")) << r.h.Row(0);
  // The first column is the start.
  r.Mouse(0, 0, kL, 0, 3000ms);
  EXPECT_TRUE(WaitUntil([&] { return elapsed() < 200ms; }, 10s)) << elapsed().count() << " ns";
  r.Mouse(0, 0, 0, 0, 3020ms);
  EXPECT_EQ(r.Focused(), Pane::kSongs) << "the bar never takes the focus";
  // The wheel over the bar changes nothing.
  std::string bar = r.h.Row(0);
  r.Mouse(40, 0, term::kWheelDown, 0, 4000ms);
  r.Mouse(40, 1, term::kWheelUp, 0, 4100ms);
  EXPECT_EQ(r.h.Row(0), bar);
  EXPECT_EQ(r.SongSelection(), 1);
  EXPECT_EQ(r.Focused(), Pane::kSongs);
}

TEST(MainScreenMouseTest, MouseKeyAsksTheTerminal) {
  struct Case {
    bool at_start;
    std::vector<uint8_t> want;  // every request for mouse reports, in order
  };
  const uint8_t buttons_and_drags = term::kMouseButtonEvents | term::kMouseDragEvents;
  const Case cases[] = {
      // On at start: the wrapper asks for buttons and drags, each time.
      {true, {buttons_and_drags, buttons_and_drags}},
      // Off at start: no wrapper, and the toolkit asks for everything.
      {false, {term::kMouseAll}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.at_start ? "on at start" : "off at start");
    Harness h;
    h.Start(tc.at_start);
    ASSERT_TRUE(h.WaitStatus("0 playlists"));  // the start's own messages are done
    EXPECT_EQ(h.screen().MouseEnabled(), tc.at_start);
    h.Rune(U'm');
    EXPECT_EQ(h.screen().MouseEnabled(), !tc.at_start);
    EXPECT_EQ(h.StatusRow(), tc.at_start ? "Mouse disabled" : "Mouse enabled");
    h.Rune(U'm');
    EXPECT_EQ(h.screen().MouseEnabled(), tc.at_start);
    EXPECT_EQ(h.screen().MouseRequests(), tc.want);
  }
}

TEST(MainScreenMouseTest, EscapeWithTheMouseOnReturnsToTheLibrary) {
  MouseRig r;
  EXPECT_EQ(r.Focused(), Pane::kSongs);
  r.h.Key(term::Key::kEscape);
  EXPECT_EQ(r.Focused(), Pane::kLibrary);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MainScreenMouseTest, DebugLogOfAClick) {
  std::string tmpl = (fs::temp_directory_path() / "bl-mouselog-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  {
    ScopedEnv tmp("TMPDIR", dir.string());
    ScopedEnv on("BRASSLEAF_MOUSE_DEBUG", "1");
    ScopedEnv term("TERM", "screen-256color");
    MouseRig r;
    // A click on an empty part of the Queue pane (nothing there to play).
    tui::Rect q = r.Queue();
    r.Mouse(q.x + 4, q.y + 5, kL, 0, 10s);
    r.Mouse(q.x + 4, q.y + 5, 0, 0, 10s + 30ms);
    EXPECT_EQ(bl::testing::ReadFile(dir / "brassleaf-mouse.log"),
              fmt::format("TERM=screen-256color action=0 buttons=1 pos=({0},{1}) down=(0,0)\n"
                          "TERM=screen-256color action=1 buttons=1 pos=({0},{1}) down=(0,0)\n"
                          "TERM=screen-256color action=2 buttons=0 pos=({0},{1}) down=({0},{1})\n"
                          "TERM=screen-256color action=3 buttons=0 pos=({0},{1}) down=({0},{1})\n",
                          q.x + 4, q.y + 5));
    EXPECT_EQ(r.Focused(), Pane::kQueue);
    ASSERT_FALSE(r.h.Stop());
    // Closed with the run: nothing more is written.
    r.h.ui->app().QueueEvent(term::MouseEvent{1, 1, kL, 0, r.t0 + 20s});
    std::string log = bl::testing::ReadFile(dir / "brassleaf-mouse.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bl::ui::testing
