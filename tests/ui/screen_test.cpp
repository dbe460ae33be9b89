// The main screen on the test screen against the fake server: the screens
// a listener sees on the way from start to a playlist and a search, the
// pane widths on windows of every size, and the status line of every
// failure.
#include "library_fixture.h"
#include "tui/tags.h"

namespace bl::ui::testing {
namespace {

// Ends each row with a newline, the last one too, because the result is compared with h.Text()
// character for character.
std::string Join(std::initializer_list<const char*> rows) {
  std::string out;
  for (const char* r : rows) out += std::string(r) + "\n";
  return out;
}

::testing::AssertionResult SameScreen(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "drawn:\n" << got << "\nwanted:\n" << want;
}

// One session from start to search. Each drawing builds on the state the step before left behind,
// such as the opened artist or the Playlists pane that stays visible during the search, so the
// steps cannot be reordered or run alone.
TEST(MainScreenTest, GoldenScreens) {
  Harness h(100, 14);
  ServeLibrary(h.server);
  // The gate keeps both replies back until Open(), so the loading screen holds still while it is
  // compared. Without it the server could answer before the first drawing is read.
  Gate gate(h.server);
  gate.Hold("/rest/getArtists", kArtists);
  gate.Hold("/rest/getPlaylists", R"("playlists":{"playlist":[
    {"id":"pl1","name":"Morning","songCount":12},{"id":"pl2","name":"Evening","songCount":1}]})");
  h.Start();
  // The first drawing: both fetches under way, the playlists' message last;
  // the Library pane has the focus (its double border).
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "╔═══════════ Library ═══════════╗┌──────────── Songs ─────────────┐┌──────────── Queue ────────────┐",
          "║Loading artists...             ║│# Title Artist Album Time       ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "╚═══════════════════════════════╝└────────────────────────────────┘└───────────────────────────────┘",
          "Search:",
          "Loading playlists...",
      })));
  EXPECT_EQ(h.ui->status_text(), "Loading playlists...");
  // NowText() and status_text() give the text with its color tags; the drawing above shows the
  // same line without them.
  EXPECT_EQ(h.ui->NowText(), "[gray]Nothing playing — browse the library and press Enter on a song[-]");
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kLibrary);
  EXPECT_FALSE(h.ui->PlaylistsShown());

  gate.Open();
  ASSERT_TRUE(h.WaitStatus("2 playlists"));
  // The two replies may be handled in either order, so each is waited for by its own sign.
  // "Artists" with a capital and an s is found neither in "Loading artists..." nor in the Songs
  // header, which has "Artist".
  ASSERT_TRUE(h.WaitShown("Artists"));
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "╔═══════════ Library ═══════════╗┌──────────── Songs ─────────────┐┌──────────── Queue ────────────┐",
          "║Artists                        ║│# Title Artist Album Time       ││                               │",
          "║├─A                            ║│                                ││                               │",
          "║│ ├─Air                        ║│                                ││                               │",
          "║│ └─Aphex Twin                 ║│                                ││                               │",
          "║└─B                            ║│                                ││                               │",
          "║  └─Björk                      ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "║                               ║│                                ││                               │",
          "╚═══════════════════════════════╝└────────────────────────────────┘└───────────────────────────────┘",
          "Search:",
          "2 playlists",
      })));
  // The current node is the first artist, not the root or the letter "A", which is why the next
  // Enter opens Air without moving first.
  EXPECT_EQ(h.OnLoop([&] { return h.ui->tree().GetCurrentNode()->GetText(); }), "Air");

  // An artist opened: its albums, the year beside the name when there is one.
  h.Key(term::Key::kEnter);
  // The status still reads "Loading Air..." after the albums have been drawn, so it cannot serve
  // as the signal. Waiting for Talkie, the last album, means Moon Safari above it is there too.
  ASSERT_TRUE(h.WaitShown("Talkie"));
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "╔═══════════ Library ═══════════╗┌──────────── Songs ─────────────┐┌──────────── Queue ────────────┐",
          "║Artists                        ║│# Title Artist Album Time       ││                               │",
          "║├─A                            ║│                                ││                               │",
          "║│ ├─Air                        ║│                                ││                               │",
          "║│ │ ├─Moon Safari (1998)       ║│                                ││                               │",
          "║│ │ └─Talkie                   ║│                                ││                               │",
          "║│ └─Aphex Twin                 ║│                                ││                               │",
          "║└─B                            ║│                                ││                               │",
          "║  └─Björk                      ║│                                ││                               │",
          "╚═══════════════════════════════╝└────────────────────────────────┘└───────────────────────────────┘",
          "Search:",
          "Loading Air...",
      })));

  // An album opened: its songs, the focus on the Songs pane.
  h.Key(term::Key::kDown);
  // Down has moved from Air to its first child, Moon Safari, so this Enter opens an album and no
  // longer an artist.
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitStatus("Moon Safari — Air (3 tracks)"));
  // The panes are 33, 34 and 33 columns wide, which leaves the Songs table 32 inside its border.
  // Title and Album get eight cells each here: "Sexy Boy" just fits, while "Moon Safari" is cut to
  // "Moon Sa…". The double border has moved to Songs along with the focus.
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "┌─────────── Library ───────────┐╔════════════ Songs ═════════════╗┌──────────── Queue ────────────┐",
          "│Artists                        │║# Title    Artist Album    Time ║│                               │",
          "│├─A                            │║1 La Femm… Air    Moon Sa… 7:08 ║│                               │",
          "││ ├─Air                        │║2 Sexy Boy Air    Moon Sa… 4:58 ║│                               │",
          "││ │ ├─Moon Safari (1998)       │║3 All I N… Air    Moon Sa… 4:28 ║│                               │",
          "││ │ └─Talkie                   │║                                ║│                               │",
          "││ └─Aphex Twin                 │║                                ║│                               │",
          "│└─B                            │║                                ║│                               │",
          "│  └─Björk                      │║                                ║│                               │",
          "└───────────────────────────────┘╚════════════════════════════════╝└───────────────────────────────┘",
          "Search:",
          "Moon Safari — Air (3 tracks)",
      })));
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kSongs);
  // mode() names what the Songs pane was filled from: "album" here, "playlist" and "search"
  // further down.
  EXPECT_EQ(h.ui->mode(), "album");

  // A playlist: the pane shown under the Library, eleven of the twelve songs
  // the list promised.
  h.Rune('P');
  // P both shows the pane, hidden until now, and gives it the focus. Its first entry, Morning, is
  // then the one Enter opens.
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kPlaylists);
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitStatus("Morning: 11 songs"));
  // The Playlists pane leaves the Library two rows, its borders. The 12 under Morning is the
  // songCount of the list reply, while the 11 on the status line counts the songs that arrived, so
  // the two may differ.
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "┌─────────── Library ───────────┐╔════════════ Songs ═════════════╗┌──────────── Queue ────────────┐",
          "└───────────────────────────────┘║#  Title   Artist  Album Time   ║│                               │",
          "┌────────── Playlists ──────────┐║1  Tune 1  Various Mix   1:00   ║│                               │",
          "│Morning                        │║2  Tune 2  Various Mix   2:00   ║│                               │",
          "│ 12 songs                      │║3  Tune 3  Various Mix   3:00   ║│                               │",
          "│Evening                        │║4  Tune 4  Various Mix   4:00   ║│                               │",
          "│ 1 songs                       │║5  Tune 5  Various Mix   5:00   ║│                               │",
          "│                               │║6  Tune 6  Various Mix   6:00   ║│                               │",
          "│                               │║7  Tune 7  Various Mix   7:00   ║│                               │",
          "└───────────────────────────────┘╚════════════════════════════════╝└───────────────────────────────┘",
          "Search:",
          "Morning: 11 songs",
      })));
  // The drawing has room for seven rows under the header, so the full count of eleven has to be
  // read from the rows themselves.
  EXPECT_EQ(h.ui->SongRows().size(), 11u);
  EXPECT_EQ(h.ui->mode(), "playlist");

  // A search typed into the field.
  h.Rune('/');
  // The blanks around the word stay in the field, where "Search:" is followed by three of them,
  // one separating and two typed. They are gone from the status message and from the query sent,
  // which are both checked below.
  h.Type("  rain ");
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitStatus("Search \"rain\": 7 songs, 2 albums, 1 artists"));
  EXPECT_TRUE(SameScreen(
      h.Text(),
      Join({
          "Nothing playing — browse the library and press Enter on a song",
          "",
          "┌─────────── Library ───────────┐╔════════════ Songs ═════════════╗┌──────────── Queue ────────────┐",
          "└───────────────────────────────┘║# Title  Artist Album   Time    ║│                               │",
          "┌────────── Playlists ──────────┐║1 Rain 1 Storm  Weather 0:59    ║│                               │",
          "│Morning                        │║2 Rain 2 Storm  Weather 0:59    ║│                               │",
          "│ 12 songs                      │║3 Rain 3 Storm  Weather 0:59    ║│                               │",
          "│Evening                        │║4 Rain 4 Storm  Weather 0:59    ║│                               │",
          "│ 1 songs                       │║5 Rain 5 Storm  Weather 0:59    ║│                               │",
          "│                               │║6 Rain 6 Storm  Weather 0:59    ║│                               │",
          "│                               │║7 Rain 7 Storm  Weather 0:59    ║│                               │",
          "└───────────────────────────────┘╚════════════════════════════════╝└───────────────────────────────┘",
          "Search:   rain",
          "Search \"rain\": 7 songs, 2 albums, 1 artists",
      })));
  // This reads the latest request, so it holds as long as a search sends nothing else after its
  // own call.
  EXPECT_EQ(h.server.LastRequest().Param("query"), "rain");
  EXPECT_EQ(h.ui->mode(), "search");
  EXPECT_FALSE(h.Stop());
}

// The expected widths show three regimes. Normally each side pane gets a third, rounded down, and
// Songs the rest: 80 gives 26, 28, 26. If Songs would fall below 24, it gets 24 and the sides
// share what is left: 60 gives (60 - 24) / 2 = 18. If that would push the sides below 10, plain
// thirds return: 44 still gives 10, 24, 10, but 43 would leave 9 and so gives 14, 15, 14.
TEST(MainScreenTest, PaneWidthsFollowTheWindow) {
  struct Case {
    int columns, library, songs, queue;
  } cases[] = {{120, 40, 40, 40}, {80, 26, 28, 26}, {60, 18, 24, 18},
               {44, 10, 24, 10},  {43, 14, 15, 14}, {20, 6, 8, 6}};
  Harness h(120, 20);
  h.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    h.Resize(c.columns, 20);
    // The three widths are read in one call on the loop, so that they belong to the same layout
    // and add up to the window's columns.
    auto widths = h.OnLoop([&] {
      return std::array<int, 3>{h.ui->tree().GetRect().width, h.ui->songs().GetRect().width,
                                h.ui->queue().GetRect().width};
    });
    EXPECT_EQ(widths, (std::array<int, 3>{c.library, c.songs, c.queue}));
  }
}

// Follows the chosen widths through steps of 4, their limits and changes of the window. The chosen
// width and the width drawn are separate values: the first can go up to 1000, while the second
// also has to leave room for the other panes.
TEST(MainScreenTest, ResizingThePanes) {
  Harness h(120, 20);
  h.Start();
  // The start has to be over first: a playlists message arriving later would replace the width
  // message that the next check reads.
  ASSERT_TRUE(h.WaitStatus("0 playlists"));
  h.Rune(']');
  EXPECT_EQ(h.ui->status_text(), "Library pane width: 44");
  EXPECT_EQ(h.OnLoop([&] { return h.ui->widths().library; }), 44);
  // Chosen widths stay when the window changes.
  h.Resize(150, 20);
  EXPECT_EQ(h.OnLoop([&] { return h.ui->tree().GetRect().width; }), 44);
  // At 150 columns a third would be 50. The Queue keeps the 40 it had at 120, so changing the
  // Library's width fixed the Queue's as well.
  EXPECT_EQ(h.OnLoop([&] { return h.ui->queue().GetRect().width; }), 40);
  h.Resize(120, 20);
  // From 44, 300 steps of 4 would reach 1244; the chosen width stops at 1000. What is drawn stops
  // earlier, at 120 - 40 for the Queue - 24 for Songs = 56, and the status line reports that
  // number.
  for (int i = 0; i < 300; i++) h.Send(term::Key::kRune, U']');
  h.Settle();
  EXPECT_EQ(h.OnLoop([&] { return h.ui->widths().library; }), 1000);
  EXPECT_EQ(h.ui->status_text(), "Library pane width: 56");
  EXPECT_EQ(h.OnLoop([&] { return h.ui->songs().GetRect().width; }), 24);
  // Coming down from 1000 takes 248 steps of 4 to reach the lower limit of 10, so 300 are enough
  // and the rest must change nothing.
  for (int i = 0; i < 300; i++) h.Send(term::Key::kRune, U'[');
  h.Settle();
  EXPECT_EQ(h.OnLoop([&] { return h.ui->widths().library; }), 10);
  EXPECT_EQ(h.ui->status_text(), "Library pane width: 10");
  // The Queue still has its 40 columns: one step down gives 36, and two steps up from there give
  // 44.
  h.Rune('{');
  EXPECT_EQ(h.ui->status_text(), "Queue pane width: 36");
  h.Rune('}');
  h.Rune('}');
  EXPECT_EQ(h.ui->status_text(), "Queue pane width: 44");
}

// Each case makes one call fail and checks the message twice: as text with its tags, and as drawn
// cells with their color. Every case gets its own harness and server, so no message or opened node
// carries over.
TEST(MainScreenTest, FailuresOnTheStatusLine) {
  // What the client makes of FailedBody(70, "not found"), the reply used for each case below.
  const std::string err = "subsonic error 70: not found";
  struct Case {
    const char* name;
    const char* path;                   // the call that fails
    std::function<void(Harness&)> do_;  // NOLINT(readability-identifier-naming): do is a keyword; what leads to it
    std::string want;
  } cases[] = {
      {"artists", "/rest/getArtists", [](Harness&) {},
       "[red]Could not load artists (press r to retry): " + err + "[-]"},
      {"playlists", "/rest/getPlaylists", [](Harness& h) { h.Rune('r'); },
       "[red]Could not load playlists (press r to retry): " + err + "[-]"},
      {"artist", "/rest/getArtist", [](Harness& h) { h.Key(term::Key::kEnter); },
       "[red]Could not load artist (press Enter to retry): " + err + "[-]"},
      {"album", "/rest/getAlbum",
       [](Harness& h) {
         h.Key(term::Key::kEnter);
         // The albums must be in the tree before Down is pressed; with Air still childless, Down
         // would land on the next artist. A failed ASSERT_TRUE leaves just this lambda, and the
         // loop goes on to wait for c.want.
         ASSERT_TRUE(h.WaitShown("Moon Safari"));
         h.Key(term::Key::kDown);
         h.Key(term::Key::kEnter);
       },
       "[red]Could not load album: " + err + "[-]"},
      {"playlist", "/rest/getPlaylist",
       [](Harness& h) {
         h.Rune('P');
         h.Key(term::Key::kEnter);
       },
       "[red]Could not load playlist (press Enter to retry): " + err + "[-]"},
      {"search", "/rest/search3",
       [](Harness& h) {
         h.Rune('/');
         h.Type("x");
         h.Key(term::Key::kEnter);
       },
       "[red]Search failed: " + err + "[-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(100, 16);
    ServeLibrary(h.server);
    Gate gate(h.server);
    bool first = std::string(c.path) == "/rest/getArtists";
    // The artist index fails after the playlists have arrived, so that its
    // message is the last.
    if (first) gate.HoldBody(c.path, FakeServer::FailedBody(70, "not found"));
    h.Start();
    // Holds for the artists case too: its failing reply is still behind the gate, so the playlists
    // message is the newest.
    ASSERT_TRUE(h.WaitStatus("2 playlists"));
    if (first) {
      gate.Open();
    } else {
      ASSERT_TRUE(h.WaitShown("Björk"));
      // The failing reply is put in place after the library has loaded. Set before Start(), it
      // would spoil the first load in the playlists case and not the reload that r asks for.
      h.server.Reply(c.path, 200, FakeServer::FailedBody(70, "not found"));
    }
    c.do_(h);
    // Polls for the exact text, because a loading message may be on the status line before the
    // failure arrives.
    ASSERT_TRUE(
        bl::testing::WaitUntil([&] { return h.OnLoop([&] { return h.ui->status_text(); }) == c.want; }, 5s, 2ms))
        << h.ui->status_text();
    h.Settle();
    // Red on screen, and only the message.
    auto [x, y] = h.screen().Find("subsonic error 70");
    // The position is checked first because the next line uses it to look up a cell.
    ASSERT_GE(x, 0);
    EXPECT_EQ(h.screen().ShownStyle(x, y).fg, term::colors::kRed);
    // Equality with the stripped text shows that neither the tags nor remains of an earlier,
    // longer message are left on the row.
    EXPECT_EQ(h.StatusRow(), tui::StripTags(c.want));
  }
}

}  // namespace
}  // namespace bl::ui::testing
