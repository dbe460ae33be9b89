// Scripted key sequences for the main screen's edge cases: the lazy tree,
// the playlists, the focus cycle, the help, the search field, outside text
// that looks like markup, and quitting while fetches are under way.
#include <fmt/format.h>

#include "library_fixture.h"
#include "tui/tags.h"

namespace bl::ui::testing {
namespace {

// A started screen with the library loaded.
struct Loaded {
  Harness h;
  explicit Loaded(int w = 100, int hgt = 16) : h(w, hgt) {
    ServeLibrary(h.server);
    h.Start();
    EXPECT_TRUE(h.WaitShown("Björk"));
    EXPECT_TRUE(h.WaitStatus("2 playlists"));
  }
  std::string Current() {
    return h.OnLoop([&] {
      auto n = h.ui->tree().GetCurrentNode();
      return n ? n->GetText() : std::string();
    });
  }
  size_t Calls(const std::string& path) { return h.server.RequestsTo(path).size(); }
  // Waits until the status line's text (tags included) is want.
  bool Status(const std::string& want) {
    return bl::testing::WaitUntil([&] { return h.OnLoop([&] { return h.ui->status_text(); }) == want; }, 5s, 2ms);
  }
  Pane Focused() {
    return h.OnLoop([&] { return h.ui->FocusedPane(); });
  }
};

TEST(LibraryTreeTest, EmptyIndex) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitShown("Artists"));
  auto [children, current] = h.OnLoop([&] {
    auto root = h.ui->tree().GetRoot();
    return std::make_pair(root->GetChildren().size(), h.ui->tree().GetCurrentNode() == root);
  });
  EXPECT_EQ(children, 0u);
  EXPECT_TRUE(current);
  // Enter on the root does nothing.
  h.Key(term::Key::kEnter);
  EXPECT_EQ(h.server.RequestsTo("/rest/getArtist").size(), 0u);
}

TEST(LibraryTreeTest, OneFetchPerArtistThenToggle) {
  Loaded l;
  Gate gate(l.h.server);
  gate.Hold("/rest/getArtist", R"("artist":{"id":"ar1","name":"Air","album":[
      {"id":"al1","name":"Moon Safari","artist":"Air","year":1998}]})");
  // Twice quickly: the second Enter finds the fetch under way.
  l.h.Key(term::Key::kEnter);
  l.h.Key(term::Key::kEnter);
  EXPECT_EQ(l.h.StatusRow(), "Loading Air...");
  gate.Open();
  ASSERT_TRUE(l.h.WaitShown("Moon Safari (1998)"));
  EXPECT_EQ(l.Calls("/rest/getArtist"), 1u);
  // Loaded: Enter collapses and expands again without a call.
  l.h.Key(term::Key::kEnter);
  EXPECT_LT(l.h.screen().Find("Moon Safari").first, 0);
  l.h.Key(term::Key::kEnter);
  EXPECT_GE(l.h.screen().Find("Moon Safari (1998)").first, 0);
  EXPECT_EQ(l.Calls("/rest/getArtist"), 1u);
  // The status line kept the loading message.
  EXPECT_EQ(l.h.StatusRow(), "Loading Air...");

  // A reload forgets what was loaded: Enter fetches again.
  l.h.Rune('r');
  ASSERT_TRUE(l.h.WaitStatus("2 playlists"));
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return l.h.screen().Find("Moon").first < 0; }, 5s, 2ms));
  EXPECT_EQ(l.Current(), "Air");
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Moon Safari (1998)"));
  EXPECT_EQ(l.Calls("/rest/getArtist"), 2u);
}

TEST(LibraryTreeTest, FailedArtistKeepsItsPlaceholderAndRetries) {
  Loaded l;
  l.h.server.Reply("/rest/getArtist", 200, FakeServer::FailedBody(70, "gone"));
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.Status("[red]Could not load artist (press Enter to retry): subsonic error 70: gone[-]"));
  auto [expanded, placeholder] = l.h.OnLoop([&] {
    auto n = l.h.ui->tree().GetCurrentNode();
    return std::make_pair(n->IsExpanded(), n->GetChildren().size() == 1 && n->GetChildren()[0]->GetText() == "...");
  });
  EXPECT_FALSE(expanded);
  EXPECT_TRUE(placeholder);
  ServeLibrary(l.h.server);
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Talkie"));
  EXPECT_EQ(l.Calls("/rest/getArtist"), 2u);
}

TEST(LibraryTreeTest, AlbumWithoutSongsEmptiesThePane) {
  Loaded l;
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Talkie"));
  l.h.Key(term::Key::kDown);
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitStatus("Moon Safari — Air (3 tracks)"));
  l.h.Key(term::Key::kEscape);
  l.h.Key(term::Key::kDown);
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitStatus("Talkie — Air (0 tracks)"));
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->songs().GetRowCount(); }), 1);
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->SongRows().size(); }), 0u);
  // Every Enter on an album fetches it again.
  l.h.Key(term::Key::kEscape);
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return l.Calls("/rest/getAlbum") == 3; }, 5s, 2ms));
}

// Answers that lack their record: an artist without albums, an album that
// keeps the entry's name and shows no songs, a search that found nothing.
TEST(LibraryTreeTest, AnswersWithoutTheirRecordReadAsEmpty) {
  Loaded l;
  l.h.server.ReplyOK("/rest/getArtist");
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(bl::testing::WaitUntil(
      [&] { return l.h.OnLoop([&] { return l.h.ui->tree().GetCurrentNode()->IsExpanded(); }); }, 5s, 2ms));
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->tree().GetCurrentNode()->GetChildren().size(); }), 0u);
  EXPECT_EQ(l.h.StatusRow(), "Loading Air...");

  l.h.OnLoop([&] { l.h.ui->tree().on_wheel(+1); });
  EXPECT_EQ(l.Current(), "Aphex Twin");
  ServeByID(l.h.server, "/rest/getArtist",
            {{"ar2", R"("artist":{"id":"ar2","album":[{"id":"al3","name":"Blue","artist":"Aphex Twin"}]})"}});
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Blue"));
  l.h.OnLoop([&] { l.h.ui->tree().on_wheel(+1); });
  l.h.server.ReplyOK("/rest/getAlbum");
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitStatus("Blue — Aphex Twin (0 tracks)"));
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->SongRows().size(); }), 0u);

  l.h.server.ReplyOK("/rest/search3");
  l.h.Rune('/');
  l.h.Type("x");
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitStatus("Search \"x\": 0 songs, 0 albums, 0 artists"));
}

// Loading one artist's albums leaves the others waiting behind their
// placeholders.
TEST(LibraryTreeTest, LoadedArtistLeavesOthersPlaceholders) {
  Loaded l;
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Talkie"));
  auto others = l.h.OnLoop([&] {
    std::vector<std::string> out;
    for (const auto& group : l.h.ui->tree().GetRoot()->GetChildren()) {
      for (const auto& artist : group->GetChildren()) {
        if (artist->GetText() == "Air") continue;
        const auto& kids = artist->GetChildren();
        out.push_back(artist->GetText() + ":" + (kids.size() == 1 ? kids[0]->GetText() : "?") +
                      (artist->IsExpanded() ? " open" : ""));
      }
    }
    return out;
  });
  EXPECT_EQ(others, (std::vector<std::string>{"Aphex Twin:...", "Björk:..."}));
  l.h.Key(term::Key::kDown);
  l.h.Key(term::Key::kDown);
  l.h.Key(term::Key::kDown);
  EXPECT_EQ(l.Current(), "Aphex Twin");
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Blue (1999)"));
  EXPECT_LT(l.h.screen().Find("─...").first, 0);  // neither loaded artist shows one
}

TEST(LibraryTreeTest, WheelSteps) {
  Loaded l;
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(l.h.WaitShown("Talkie"));
  auto wheel = [&](int step) {
    l.h.OnLoop([&] { l.h.ui->tree().on_wheel(step); });
    return l.Current();
  };
  struct Case {
    int step;
    const char* want;
  } cases[] = {
      {-1, "Air"},  // the first artist: nothing above (never the root or a group)
      {+1, "Moon Safari (1998)"},
      {+1, "Talkie"},
      {+1, "Aphex Twin"},  // group entries are skipped
      {+1, "Björk"},
      {+1, "Björk"},  // the last: no wrapping
      {-3, "Talkie"},
      {-1, "Moon Safari (1998)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wheel(c.step), c.want) << c.step;
}

TEST(PlaylistsTest, NoPlaylists) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitStatus("0 playlists"));
  EXPECT_FALSE(h.ui->PlaylistsShown());
  h.Rune('P');
  EXPECT_TRUE(h.ui->PlaylistsShown());
  EXPECT_EQ(h.StatusRow(), "No playlists loaded (press r to retry)");
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kPlaylists);
  // Hidden again while it has the focus: the Library gets it.
  h.Rune('P');
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kLibrary);
}

TEST(PlaylistsTest, OneFetchPerPlaylistAndKeptOnAFailedRefetch) {
  Loaded l;
  Gate gate(l.h.server);
  std::string body = R"("playlist":{"id":"pl1","name":"Morning","entry":[)" +
                     SongJSON("s1", "La Femme d'Argent", "Air", "Moon Safari", 428) + "]}";
  gate.Hold("/rest/getPlaylist", body);
  l.h.Rune('P');
  l.h.Key(term::Key::kEnter);
  l.h.Key(term::Key::kEnter);
  EXPECT_EQ(l.h.StatusRow(), "Loading Morning...");
  gate.Open();
  ASSERT_TRUE(l.h.WaitStatus("Morning: 1 songs"));
  EXPECT_EQ(l.Calls("/rest/getPlaylist"), 1u);
  EXPECT_EQ(l.Focused(), Pane::kSongs);

  l.h.server.Reply("/rest/getPlaylists", 200, FakeServer::FailedBody(0, "busy"));
  l.h.Rune('r');
  ASSERT_TRUE(l.Status("[red]Could not load playlists (press r to retry): subsonic error 0: busy[-]"));
  // The earlier list is still there and opens.
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->playlists().GetItemCount(); }), 2);
  l.h.Key(term::Key::kBacktab);  // Songs -> Playlists
  EXPECT_EQ(l.Focused(), Pane::kPlaylists);
  l.h.Key(term::Key::kEnter);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return l.Calls("/rest/getPlaylist") == 2; }, 5s, 2ms));
}

TEST(FocusTest, CycleWithFourAndFiveStops) {
  Loaded l;
  struct Case {
    const char* name;
    std::function<void()> key;
    Pane want;
  } cases[] = {
      {"Tab", [&] { l.h.Key(term::Key::kTab); }, Pane::kSongs},
      {"Tab", [&] { l.h.Key(term::Key::kTab); }, Pane::kQueue},
      {"Tab", [&] { l.h.Key(term::Key::kTab); }, Pane::kSearch},
      {"Tab from search", [&] { l.h.Key(term::Key::kTab); }, Pane::kLibrary},
      {"Shift+Tab from Library", [&] { l.h.Key(term::Key::kBacktab); }, Pane::kSearch},
      {"Esc from search", [&] { l.h.Key(term::Key::kEscape); }, Pane::kLibrary},
      {"P", [&] { l.h.Rune('P'); }, Pane::kPlaylists},
      {"Tab with Playlists", [&] { l.h.Key(term::Key::kTab); }, Pane::kSongs},
      {"Shift+Tab", [&] { l.h.Key(term::Key::kBacktab); }, Pane::kPlaylists},
      {"Shift+Tab", [&] { l.h.Key(term::Key::kBacktab); }, Pane::kLibrary},
      {"Shift+Tab wraps", [&] { l.h.Key(term::Key::kBacktab); }, Pane::kSearch},
      {"/ from elsewhere",
       [&] {
         l.h.Key(term::Key::kEscape);
         l.h.Rune('/');
       },
       Pane::kSearch},
      {"Enter in search goes to Songs", [&] { l.h.Key(term::Key::kEnter); }, Pane::kSongs},
  };
  for (const auto& c : cases) {
    c.key();
    EXPECT_EQ(l.Focused(), c.want) << c.name;
  }
  // An empty search asks nothing of the server.
  EXPECT_EQ(l.Calls("/rest/search3"), 0u);
}

TEST(KeysTest, SearchFieldTakesTheLetters) {
  Loaded l;
  l.h.Rune('/');
  for (char32_t r : {U'q', U'p', U'n', U' ', U'[', U']', U'{', U'}', U'?', U'P', U'a', U'd', U'm', U'r', U'+'}) {
    l.h.Send(term::Key::kRune, r);
  }
  l.h.Key(term::Key::kLeft);
  l.h.Key(term::Key::kRight);
  l.h.Settle();
  EXPECT_EQ(l.h.OnLoop([&] { return l.h.ui->search().GetText(); }), "qpn []{}?Padmr+");
  EXPECT_EQ(l.Focused(), Pane::kSearch);
  EXPECT_FALSE(l.h.ui->PlaylistsShown());
  EXPECT_EQ(l.h.StatusRow(), "2 playlists");
  // Ctrl+C still quits from the field.
  l.h.Send(term::Key::kCtrl, U'c', term::kModCtrl);
  EXPECT_TRUE(l.h.Ended(2s));
  EXPECT_FALSE(l.h.Result());
}

TEST(KeysTest, HelpClosesOnAnyKey) {
  Harness h(100, 40);
  h.Start();
  h.Rune('?');
  ASSERT_TRUE(h.WaitShown("KEYBINDINGS"));
  // The whole text is in view, the quit line among them.
  EXPECT_GE(h.screen().Find("q / Ctrl+C     Quit").first, 0);
  EXPECT_GE(h.screen().Find("Songs.").first, 0);
  auto [x, y] = h.screen().Find(" Help ");
  EXPECT_EQ(x, (100 - 64) / 2 + 29);
  // q closes the help and does nothing else; the Library has the focus.
  h.Rune('q');
  EXPECT_FALSE(h.Ended(200ms));
  EXPECT_LT(h.screen().Find("KEYBINDINGS").first, 0);
  EXPECT_EQ(h.OnLoop([&] { return h.ui->FocusedPane(); }), Pane::kLibrary);
  // Any key, even one that means something: P does not open the playlists.
  h.Rune('?');
  h.Rune('P');
  EXPECT_FALSE(h.ui->PlaylistsShown());
  EXPECT_LT(h.screen().Find("KEYBINDINGS").first, 0);
  h.Rune('q');
  EXPECT_TRUE(h.Ended(2s));
}

TEST(KeysTest, HelpOnASmallScreenFitsIt) {
  Harness h(70, 12);
  h.Start();
  h.Rune('?');
  ASSERT_TRUE(h.WaitShown("KEYBINDINGS"));
  // The box takes the whole height: borders on the first and last rows.
  EXPECT_NE(h.Row(0).find("Help"), std::string::npos) << h.Text();
  EXPECT_NE(h.Row(11).find("╝"), std::string::npos) << h.Text();
}

TEST(KeysTest, MouseToggle) {
  Harness h;
  h.Start(/*mouse=*/false);
  // Once the first fetches have said their piece.
  ASSERT_TRUE(h.WaitStatus("0 playlists"));
  EXPECT_FALSE(h.screen().MouseEnabled());
  h.Rune('m');
  EXPECT_EQ(h.StatusRow(), "Mouse enabled");
  EXPECT_TRUE(h.screen().MouseEnabled());
  h.Rune('m');
  EXPECT_EQ(h.StatusRow(), "Mouse disabled");
  EXPECT_FALSE(h.screen().MouseEnabled());
}

TEST(KeysTest, AltAndCtrlLettersActAsTheLetter) {
  Harness h;
  h.Start();
  h.Send(term::Key::kRune, U'P', term::kModAlt);
  h.Settle();
  EXPECT_TRUE(h.ui->PlaylistsShown());
  h.Send(term::Key::kRune, U'q', term::kModAlt);
  EXPECT_TRUE(h.Ended(2s));
}

// Names, titles and messages from outside show exactly as sent, in every
// pane and message, and colour nothing.
TEST(OutsideTextTest, NeverMarkupNeverControl) {
  const std::string evil = "[red]Hi[-]\\u001b[31m\\n";  // JSON text: an escape and a line feed
  const std::string shown = "[red]Hi[-]␛[31m␊";
  Harness h(160, 20);
  std::string song = SongJSON("s1", evil, evil, evil, 61);
  h.server.ReplyOK("/rest/getArtists", R"("artists":{"index":[{"name":")" + evil +
                                           R"(","artist":[{"id":"ar1","name":")" + evil + R"("}]}]})");
  h.server.ReplyOK("/rest/getArtist", R"("artist":{"id":"ar1","album":[{"id":"al1","year":1,"artist":")" + evil +
                                          R"(","name":")" + evil + R"("}]})");
  h.server.ReplyOK("/rest/getAlbum",
                   R"("album":{"id":"al1","name":")" + evil + R"(","artist":")" + evil + R"(","song":[)" + song + "]}");
  h.server.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[{"id":"p1","name":")" + evil + R"("}]})");
  h.Start();
  ASSERT_TRUE(h.WaitShown(shown));
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitShown(shown + " (1)"));
  h.Key(term::Key::kDown);
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitShown("1:01"));
  EXPECT_EQ(h.StatusRow(), shown + " — " + shown + " (1 tracks)");
  h.Rune('a');
  EXPECT_EQ(h.StatusRow(), R"(Added "[red]Hi[-]\x1b[31m\n" to queue)");
  ServeByID(h.server, "/rest/getPlaylist",
            {{"p1", R"("playlist":{"id":"p1","name":")" + evil + R"(","entry":[)" + song + "]}"}});
  h.Rune('P');
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(h.WaitStatus(shown + ": 1 songs")) << h.StatusRow();
  Gate gate(h.server);
  gate.HoldBody("/rest/search3", FakeServer::FailedBody(0, evil));
  h.Rune('/');
  h.Type("[red]x\t");
  h.Key(term::Key::kEnter);
  EXPECT_EQ(h.StatusRow(), "Searching for [red]x...");
  gate.Open();
  // The client already writes a server's own message with its controls
  // escaped; the screen shows that text as it is.
  ASSERT_TRUE(h.WaitStatus(R"(Search failed: subsonic error 0: [red]Hi[-]\x1b[31m\n)")) << h.StatusRow();
  h.Key(term::Key::kEscape);
  // Tree, table, queue, playlists: the text as sent, with its stand-ins.
  std::string text = h.Text();
  int count = 0;
  for (size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + 1)) count++;
  // Tree: group, artist, album; queue: title and artist; playlists: the
  // name. (The table cuts them at its edge; the status line holds the
  // client's escaped form.)
  EXPECT_EQ(count, 6) << text;
  EXPECT_NE(text.find("│1 [red]Hi[-]␛[3… [red]Hi[-]␛[3… [red]Hi[-]␛[3… 1:01"), std::string::npos) << text;
  // Nothing on the screen is red but nothing asked for it.
  auto [w, hgt] = h.screen().Size();
  for (int y = 0; y < hgt - 1; y++) {
    for (int x = 0; x < w; x++) {
      ASSERT_NE(h.screen().ShownStyle(x, y).fg, term::colors::kRed) << x << "," << y << "\n" << text;
    }
  }
}

TEST(QuitTest, FetchesInFlightDoNotHoldTheExit) {
  Harness h;
  Gate never(h.server);
  never.Hold("/rest/getArtists", "");
  never.Hold("/rest/getPlaylists", "");
  never.Hold("/rest/search3", "");
  h.Start();
  h.Rune('/');
  h.Type("x");
  h.Key(term::Key::kEnter);
  ASSERT_TRUE(bl::testing::WaitUntil([&] { return h.server.RequestsTo("/rest/search3").size() == 1; }, 5s, 2ms));
  auto start = std::chrono::steady_clock::now();
  h.Send(term::Key::kRune, U'q');
  ASSERT_TRUE(h.Ended(2s));
  EXPECT_FALSE(h.Result());
  h.ui.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace bl::ui::testing
