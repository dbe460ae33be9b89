// The screen's texts as functions of what they show: times, the progress
// bar, the now-playing line, the volume, outside text made safe, the help
// page and the pane widths.
#include "ui/format.h"

#include <gtest/gtest.h>

#include "ui/pane_widths.h"

namespace bl::ui {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A duration is cut down to whole seconds, so 59900ms reads 0:59, and anything below zero reads
// 0:00. Minutes never roll over into hours: 3725s is 62 times 60 plus 5, hence 62:05.
TEST(FormatDurationTest, MinutesAndTwoDigitSeconds) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0:00"},          {-5s, "0:00"},    {nanoseconds(-1), "0:00"},
      {59900ms, "0:59"},     {60s, "1:00"},    {3725s, "62:05"},
      {75min + 3s, "75:03"}, {3600s, "60:00"}, {nanoseconds(1), "0:00"},
      {4min + 58s, "4:58"},
  };
  // The rows have no names, so a failure prints the duration in nanoseconds to identify the row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Builds the expected bar independently of ProgressBar, and the now-playing cases reuse it. The 18
// counts cells, not bytes: either glyph takes three bytes in UTF-8, so the whole string is 56
// bytes long.
std::string Bar(int filled) {
  std::string s = "[";
  for (int i = 0; i < 18; i++) s += i < filled ? "█" : "░";
  return s + "]";
}

// The filled count is 18 times elapsed over total, truncated and kept within 0 and 18. For 239s of
// 240s that is 17.925, so the last cell fills only at the very end. A zero total must give an
// empty bar rather than a division by zero. In the last row, multiplying the elapsed nanoseconds
// by 18 in 64 bits would overflow.
TEST(ProgressBarTest, EighteenCellsBetweenBrackets) {
  struct Case {
    nanoseconds elapsed, total;
    int filled;
  } cases[] = {
      {65s, 240s, 4},                                                            // 4.875 truncated
      {240s, 240s, 18},                                                          // at the very end
      {300s, 240s, 18},                                                          // beyond the end
      {10s, 0s, 0},                                                              // no duration
      {-10s, 240s, 0},                                                           // before the start
      {0s, 240s, 0},    {239s, 240s, 17}, {nanoseconds(INT64_MAX / 2), 1s, 18},  // far beyond: no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressBar(c.elapsed, c.total), Bar(c.filled)) << c.elapsed.count() << "/" << c.total.count();
  }
}

player::Song TestSong() {
  player::Song s;
  s.id = "s1";
  s.title = "Sexy Boy";
  s.artist = "Air";
  s.album = "Moon Safari";
  s.duration = 240s;
  return s;
}

TEST(NowPlayingLineTest, Cases) {
  auto state = [](bool song, bool playing, nanoseconds elapsed, nanoseconds duration, double volume, int queued,
                  const char* err) {
    player::PlayerState s;
    if (song) s.song = TestSong();
    s.playing = playing;
    s.elapsed = elapsed;
    // The length shown comes from the player state, not from the song: the "no duration" row
    // passes 0s along with a song of 240s and expects 60:00/0:00.
    s.duration = duration;
    s.volume = volume;
    // The queue count belongs to the line of a loaded song. The "error without a song" row has two
    // entries queued and expects no count.
    s.queue_length = queued;
    // With a null err the state keeps its default error, and those rows expect no ERROR part.
    if (err) s.err = Error::New(err);
    return s;
  };
  struct Case {
    const char* name;
    player::PlayerState s;
    std::string want;
  } cases[] = {
      {"empty queue", state(false, false, 0s, 0s, 1, 0, nullptr),
       "[gray]Nothing playing — browse the library and press Enter on a song[-]"},
      {"paused at 1:05 of 4:00", state(true, false, 65s, 240s, 1, 3, nullptr),
       " ❚❚ [white::b]Sexy Boy[-::-]  [gray]Air — Moon Safari[-]  " + Bar(4) + " 1:05/4:00  vol 100%  (3 queued)"},
      {"playing at half volume", state(true, true, 0s, 240s, 0.5, 1, nullptr),
       " ▶ [white::b]Sexy Boy[-::-]  [gray]Air — Moon Safari[-]  " + Bar(0) + " 0:00/4:00  vol 50%  (1 queued)"},
      {"no duration", state(true, true, 3600s, 0s, 1, 1, nullptr),
       " ▶ [white::b]Sexy Boy[-::-]  [gray]Air — Moon Safari[-]  " + Bar(0) + " 60:00/0:00  vol 100%  (1 queued)"},
      {"error without a song", state(false, false, 0s, 0s, 1, 2, "stream failed: HTTP 404 Not Found"),
       "[gray]Nothing playing — browse the library and press Enter on a song[-]   [red]ERROR: stream failed: HTTP 404 "
       "Not Found[-]"},
      {"error with a song", state(true, false, 0s, 240s, 1, 1, "nothing playing"),
       " ❚❚ [white::b]Sexy Boy[-::-]  [gray]Air — Moon Safari[-]  " + Bar(0) +
           " 0:00/4:00  vol 100%  (1 queued)   [red]ERROR: nothing playing[-]"},
  };
  for (const auto& c : cases) EXPECT_EQ(NowPlayingLine(c.s), c.want) << c.name;
}

// Titles, artists, albums and error texts come from outside, while the line itself is written in
// colour tags. A tag in such text is defused by an extra opening bracket before its closing one,
// so [red] becomes [red[], and line breaks turn into visible symbols. The line's own tags around
// the text must stay intact.
TEST(NowPlayingLineTest, OutsideTextIsNeverMarkup) {
  player::PlayerState s;
  s.song = TestSong();
  s.song->title = "[red]Hi[-]";
  s.song->artist = "A\nB";
  s.song->album = "[::b]";
  s.err = Error::New("bad [yellow]thing[-]\r\n");
  std::string line = NowPlayingLine(s);
  EXPECT_NE(line.find("[white::b][red[]Hi[-[][-::-]"), std::string::npos) << line;
  EXPECT_NE(line.find("[gray]A␊B — [::b[][-]"), std::string::npos) << line;
  EXPECT_NE(line.find("[red]ERROR: bad [yellow[]thing[-[]␍␊[-]"), std::string::npos) << line;
}

TEST(VolumeTest, StepsReadAsTheyReached) {
  // From full volume down to silence and back, every step reads as a
  // multiple of five.
  double v = 1;
  for (int step = 1; step <= 20; step++) {
    // Each result feeds the next step, so a rounding error would pile up over the twenty steps if
    // StepVolume let it.
    v = StepVolume(v, -1);
    EXPECT_EQ(VolumePercent(v), 100 - 5 * step) << step;
  }
  for (int step = 1; step <= 20; step++) {
    // This loop goes on from the v the first one left, so it relies on that one having ended at
    // silence.
    v = StepVolume(v, +1);
    EXPECT_EQ(VolumePercent(v), 5 * step) << step;
  }
  // Values that came by plain floating-point stepping read the same.
  double raw = 1;
  for (int step = 1; step <= 20; step++) {
    // 0.05 has no exact binary form, so raw drifts slightly off the multiples of five. Where it
    // lands just below one, bare truncation would show a percent too little.
    raw -= 0.05;
    EXPECT_EQ(VolumePercent(raw), 100 - 5 * step) << step;
  }
  // In floating point 0.29 times 100 comes out just under 29, so a plain cast would give 28. The
  // allowance for that has to stay small, since 0.999 must still read 99.
  EXPECT_EQ(VolumePercent(0.29), 29);
  EXPECT_EQ(VolumePercent(0.5), 50);
  EXPECT_EQ(VolumePercent(0.999), 99);  // the fraction is still dropped
  EXPECT_EQ(VolumePercent(0), 0);
  // A volume below zero reads as 0, not as -1.
  EXPECT_EQ(VolumePercent(-0.01), 0);
  EXPECT_DOUBLE_EQ(StepVolume(1, +1), 1.05);  // the player keeps it within 0...1
}

// PlainLine replaces control characters but leaves tags alone, as the [red] row shows. C0 controls
// and DEL become their Unicode picture symbols; the C1 control U+009B, bytes C2 9B, becomes the
// replacement character. The degree sign also starts with byte C2 and must survive, so looking at
// the lead byte alone is not enough.
TEST(PlainLineTest, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"[red]Hi[-]", "[red]Hi[-]"},
      {"a\nb\tc\rd", "a␊b␉c␍d"},
      {"esc\x1b[2Jx", "esc␛[2Jx"},
      {std::string("nul\0x", 5), "nul␀x"},
      {"del\x7f", "del␡"},
      {"c1\xc2\x9b", "c1\xEF\xBF\xBD"},
      {"é°ü", "é°ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainLine(c.in), c.want) << c.in;
  // TaggedLine does both jobs: it makes controls visible and also escapes tags, for text that goes
  // into a tagged line.
  EXPECT_EQ(TaggedLine("[red]x\n"), "[red[]x␊");
}

// The signature keeps order and repeats, so moving or duplicating an entry changes it. The closing
// bar keeps neighbouring ids apart: s1 and 2 give s1|2|, while s12 gives s12|.
TEST(QueueSignatureTest, IDsEachFollowedByABar) {
  player::Song a = TestSong(), b = TestSong();
  b.id = "s2";
  EXPECT_EQ(QueueSignature({}), "");
  EXPECT_EQ(QueueSignature({a, b, a}), "s1|s2|s1|");
}

TEST(ConversionTest, SongsAndAlbumLabels) {
  subsonic::Song s;
  s.id = "x";
  s.title = "T";
  s.artist = "A";
  s.album = "B";
  s.duration = 3725;
  s.track = 4;
  auto songs = ToSongs({s, s});
  // This has to be an ASSERT, because songs[1] below would read out of range if the size were
  // wrong.
  ASSERT_EQ(songs.size(), 2u);
  // Looking at the second element shows that the conversion goes beyond the first song.
  const player::Song& p = songs[1];
  EXPECT_EQ(p.id, "x");
  EXPECT_EQ(p.title, "T");
  EXPECT_EQ(p.artist, "A");
  EXPECT_EQ(p.album, "B");
  EXPECT_EQ(p.duration, 3725s);

  subsonic::Album a;
  a.name = "Blue";
  a.year = 1999;
  EXPECT_EQ(AlbumLabel(a), "Blue (1999)");
  // Year 0 stands for an unknown year, and the label then drops the parentheses too.
  a.year = 0;
  EXPECT_EQ(AlbumLabel(a), "Blue");
}

TEST(HelpTextTest, LineByLine) {
  // The text is compared whole, so spacing counts, and the last line ends without a newline. The
  // brackets in the key column are plain, not escaped as tags.
  const std::string want =
      "KEYBINDINGS\n"
      "\n"
      "  Up/Down, j/k   Move selection\n"
      "  Enter          Play selected song / expand artist\n"
      "  Space          Pause or resume\n"
      "  ← / →          Seek back / forward 5 seconds\n"
      "  Click bar      Seek to that position (mouse mode only)\n"
      "  Click song     Play that song (mouse mode only)\n"
      "  Ctrl/right-click Add only that song to the queue\n"
      "  Mouse wheel    Scroll the pane under the cursor (moves selection)\n"
      "  m              Toggle mouse mode (on by default)\n"
      "  P              Show/hide the Playlists pane\n"
      "  r              Retry loading artists and playlists after an error\n"
      "  n / p          Next / previous track\n"
      "  +/-            Volume\n"
      "  [ / ]          Resize Library pane\n"
      "  { / }          Resize Queue pane\n"
      "  /              Focus search, Enter to search\n"
      "  a              Add the selected song to the queue\n"
      "  A              Add all songs in the pane to the queue\n"
      "  d              Remove the selected queue entry\n"
      "  c              Clear the queue\n"
      "  Tab            Switch pane (works from search too)\n"
      "  Esc            Return to the Library pane\n"
      "  ?              Toggle this help\n"
      "  q / Ctrl+C     Quit\n"
      "\n"
      "  Artists are loaded lazily: press Enter on an artist to show albums,\n"
      "  then Enter on an album to load its tracks. Press P for the server\n"
      "  playlists pane; Enter on a playlist loads its tracks into Songs.";
  EXPECT_EQ(HelpText(), want);
}

// From 44 columns up, Songs keeps at least 24 and the sides share the rest: at 60 they get (60 -
// 24) / 2 = 18 instead of their wanted 26. At 44 the sides are down to 10. Narrower rows are split
// in thirds, with the remainder in the middle: 43 gives 14, 15, 14. A side never falls below one
// column, so a total of 2 leaves Songs none.
TEST(PaneWidthsTest, FollowingTheWindow) {
  struct Case {
    int total, library, songs, queue;
  } cases[] = {
      {120, 40, 40, 40}, {80, 26, 28, 26}, {60, 18, 24, 18}, {44, 10, 24, 10},
      {43, 14, 15, 14},  {20, 6, 8, 6},    {2, 1, 0, 1},     {150, 50, 50, 50},
  };
  for (const auto& c : cases) {
    PaneWidths w;
    auto [l, q] = ApplyPaneWidths(w, c.total);
    EXPECT_EQ(l, c.library) << c.total;
    EXPECT_EQ(q, c.queue) << c.total;
    // ApplyPaneWidths returns just the two sides; Songs is whatever remains.
    EXPECT_EQ(c.total - l - q, c.songs) << c.total;
    EXPECT_EQ(w.area, c.total);
    EXPECT_FALSE(w.custom);
    // The wanted widths follow the window (never below 26).
    EXPECT_EQ(w.library, std::max(26, c.total / 3));
    EXPECT_EQ(w.queue, w.library);
  }
}

// Chosen widths are first bounded to 10 through 1000, then cut until Songs has its 24 columns. On
// 80 with a queue of 10, the library gets 80 - 24 - 10 = 46. With both sides too wide on 120, the
// 96 columns left are halved to 48 each. A total of 0 skips the fitting and returns the bounded
// widths.
TEST(PaneWidthsTest, ChosenWidths) {
  struct Case {
    const char* name;
    int library, queue, total;
    int want_l, want_q;
  } cases[] = {
      {"wide library on 80", 100, 10, 80, 46, 10},
      {"library at the limit on 120", 1000, 40, 120, 56, 40},
      {"both wide on 120: the tie goes to the queue first", 1000, 1000, 120, 48, 48},
      {"fits", 30, 30, 120, 30, 30},
      {"narrow row ignores the wanted widths", 100, 100, 43, 14, 14},
      {"no row yet", 44, 30, 0, 44, 30},
      {"below the limits", 3, 2000, 0, 10, 1000},
  };
  for (const auto& c : cases) {
    PaneWidths w;
    // Without this flag the call would replace the wanted widths with a third of the window.
    w.custom = true;
    w.library = c.library;
    w.queue = c.queue;
    auto [l, q] = ApplyPaneWidths(w, c.total);
    EXPECT_EQ(l, c.want_l) << c.name;
    EXPECT_EQ(q, c.want_q) << c.name;
    // Only following the window writes the wanted widths back.
    EXPECT_EQ(w.library, c.library) << c.name;
    EXPECT_EQ(w.queue, c.queue) << c.name;
  }
  EXPECT_EQ(Bounded(9), 10);
  EXPECT_EQ(Bounded(1001), 1000);
  EXPECT_EQ(Bounded(500), 500);
}

}  // namespace
}  // namespace bl::ui
