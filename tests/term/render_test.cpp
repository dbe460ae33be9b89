// The terminal screen's output, replayed through a terminal emulator
// (libvterm), must leave the emulator showing exactly the cells drawn.
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_decode.h"
#include "term/memory_tty.h"
#include "term/terminfo_screen.h"

namespace bl::term {
namespace {

using namespace std::chrono_literals;

// Stands in for the user's terminal: it takes the bytes the screen wrote and lets tests read back
// cells, cursor and modes. libvterm holds a pointer to this object for its callbacks, so it can be
// neither copied nor moved.
class Emulator {
 public:
  Emulator(int w, int h) : vt_(vterm_new(h, w)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Without this libvterm keeps no alternate buffer and the switch to it would not be reported.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    // libvterm keeps the pointer, not a copy, so the table must outlive the emulator. All
    // emulators share it; the user argument tells them apart.
    static VTermScreenCallbacks cbs = {};
    cbs.settermprop = [](VTermProp prop, VTermValue* val, void* user) -> int {
      auto* self = static_cast<Emulator*>(user);
      if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
      if (prop == VTERM_PROP_ALTSCREEN) self->altscreen_ = val->boolean;
      if (prop == VTERM_PROP_MOUSE) self->mouse_ = val->number;
      // Non-zero tells libvterm that the property was accepted.
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &cbs, this);
  }
  ~Emulator() { vterm_free(vt_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Takes a copy because it cuts bytes out; Rig::Flush still returns the output as the screen
  // wrote it.
  void Write(std::string bytes) {
    // libvterm loses combining marks written in the last column once any G0
    // designation was seen; ESC ( B only re-selects ASCII, which a reset
    // emulator already has, so it is left out.
    for (size_t at; (at = bytes.find("\x1b(B")) != std::string::npos;) bytes.erase(at, 3);
    vterm_input_write(vt_, bytes.data(), bytes.size());
  }

  VTermScreenCell Cell(int x, int y) const {
    VTermScreenCell c;
    // libvterm puts the row first, the opposite of the (x, y) order used by the tests.
    VTermPos pos{y, x};
    vterm_screen_get_cell(screen_, pos, &c);
    return c;
  }
  std::pair<int, int> Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.col, pos.row};
  }
  bool cursor_visible() const { return cursor_visible_; }
  bool altscreen() const { return altscreen_; }
  int mouse() const { return mouse_; }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  // The constructor resets the terminal before it registers the callbacks, so no report fills
  // these in; they must themselves describe a freshly reset terminal.
  bool cursor_visible_ = true;
  bool altscreen_ = false;
  int mouse_ = 0;
};

// Whether the emulator's colour is the one the style asked for.
bool SameColor(const VTermColor& vc, Color c, bool fg) {
  switch (c.kind()) {
    case Color::Kind::kDefault: return fg ? VTERM_COLOR_IS_DEFAULT_FG(&vc) : VTERM_COLOR_IS_DEFAULT_BG(&vc);
    case Color::Kind::kPalette:
      // libvterm marks a default colour with a flag beside its type, so an indexed colour may
      // still be the default one. Both flags are ruled out, or a default with the same index would
      // pass for the palette colour.
      return VTERM_COLOR_IS_INDEXED(&vc) && !VTERM_COLOR_IS_DEFAULT_FG(&vc) && !VTERM_COLOR_IS_DEFAULT_BG(&vc) &&
             vc.indexed.idx == c.value();
    case Color::Kind::kRGB:
      return VTERM_COLOR_IS_RGB(&vc) && vc.rgb.red == c.R() && vc.rgb.green == c.G() && vc.rgb.blue == c.B();
  }
  return false;
}

std::string Runes(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) AppendRune(out, r);
  return out;
}

// Compares every cell of the emulator with what the screen holds.
::testing::AssertionResult SameGrid(Screen& screen, const Emulator& emu) {
  auto [w, h] = screen.Size();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      CellContent want = screen.GetContent(x, y);
      // The right half of a wide character has no content of its own; the width check on its left
      // half accounts for it.
      if (want.width == 0) continue;
      VTermScreenCell got = emu.Cell(x, y);
      std::u32string want_chars(1, want.mainc);
      want_chars.append(want.combining.begin(), want.combining.end());
      std::u32string got_chars;
      // The list ends at the first 0, or has no terminator when all places are taken.
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && got.chars[i]; ++i)
        got_chars += static_cast<char32_t>(got.chars[i]);
      // libvterm reports an erased cell as having no characters, while the screen holds a space
      // there; both look the same.
      if (got_chars.empty()) got_chars = U" ";
      auto where = [&] { return "cell (" + std::to_string(x) + "," + std::to_string(y) + "): "; };
      if (got_chars != want_chars) {
        return ::testing::AssertionFailure()
               << where() << "shows \"" << Runes(got_chars) << "\", want \"" << Runes(want_chars) << "\"";
      }
      if (got.width != want.width) {
        return ::testing::AssertionFailure() << where() << "width " << int(got.width) << ", want " << want.width;
      }
      const Style& st = want.style;
      // The emulator's underline is a number that also tells the kind of line, so any value but 0
      // counts as underlined.
      if (bool(got.attrs.bold) != st.Has(kAttrBold) || bool(got.attrs.italic) != st.Has(kAttrItalic) ||
          (got.attrs.underline != 0) != st.Has(kAttrUnderline) || bool(got.attrs.reverse) != st.Has(kAttrReverse)) {
        return ::testing::AssertionFailure() << where() << "attributes differ (want " << int(st.attrs) << ")";
      }
      if (!SameColor(got.fg, st.fg, true) || !SameColor(got.bg, st.bg, false)) {
        return ::testing::AssertionFailure() << where() << "colours differ";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TerminfoOptions Named(std::string term) {
  TerminfoOptions o;
  o.term = std::move(term);
  return o;
}

// A screen and an emulator of the same size, joined by an in-memory terminal. Nothing reaches the
// emulator until Flush is called, and it keeps its first size even if the terminal is resized.
// Init has already run when the constructor ends, so the first Flush carries its output too.
struct Rig {
  explicit Rig(int w = 40, int h = 12, bool truecolor = true) : emu(w, h) {
    auto t = std::make_unique<MemoryTty>(w, h);
    tty = t.get();
    TerminfoOptions opts;
    opts.term = "xterm-256color";
    opts.truecolor = truecolor;
    auto s = NewTerminfoScreen(std::move(t), opts);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    screen = std::move(s).value();
    EXPECT_FALSE(screen->Init());
  }
  // Harmless after a test has called Fini itself, since a second call does nothing.
  ~Rig() { screen->Fini(); }
  // Sends what the screen wrote since the last call to the emulator.
  std::string Flush() {
    std::string out = tty->TakeOutput();
    emu.Write(out);
    return out;
  }
  // Borrowed: the terminal was moved into the screen, so this pointer is good only as long as
  // screen lives.
  MemoryTty* tty;
  std::unique_ptr<Screen> screen;
  Emulator emu;
};

// Gives each code point its own cell, so text with combining marks cannot be drawn this way. The
// ranges are a short list of wide characters: 漢 (U+6F22) lies in 2E80 to A4CF and advances x by 2,
// é by 1.
void Put(Screen& s, int x, int y, std::u32string_view text, Style st = {}) {
  for (char32_t r : text) {
    s.SetContent(x, y, r, {}, st);
    x += (r >= 0x1100 && (r <= 0x115f || (r >= 0x2e80 && r <= 0xa4cf) || (r >= 0xac00 && r <= 0xd7a3) ||
                          (r >= 0xf900 && r <= 0xfaff) || (r >= 0xff00 && r <= 0xff60) || r >= 0x1f300))
             ? 2
             : 1;
  }
}

TEST(Render, InitTakesTheAlternateScreen) {
  Rig rig;
  rig.screen->Show();
  rig.Flush();
  EXPECT_TRUE(rig.emu.altscreen());
  EXPECT_FALSE(rig.emu.cursor_visible());
  EXPECT_TRUE(rig.tty->Raw());
}

// Draws random frames and checks after each that the emulator agrees with the screen. Since the
// screen sends differences, a mistake in one frame can also surface in a later one; the seed and
// frame number in the message lead back to it.
TEST(Render, RandomFramesMatchTheEmulator) {
  // Narrow, wide and combining text, and two entries that cannot be shown as they are: a lone
  // surrogate and a control character. SameGrid compares with what the screen says it holds, so
  // whatever it stores for these must also be what the terminal shows.
  const std::vector<std::u32string> runes = {U"a",
                                             U"Z",
                                             U" ",
                                             U"é",
                                             U"漢",
                                             U"字",
                                             U"😀",
                                             U"ｱ",
                                             U"─",
                                             U"e\u0301",
                                             U"a\u0308\u0323",
                                             std::u32string(1, char32_t{0xD800}),
                                             U"\x07"};
  const std::vector<Style> styles = {
      Style{},
      Style{}.Bold(),
      Style{}.Foreground(colors::kRed),
      Style{}.Background(Color::Palette(200)).Italic(),
      Style{}.Foreground(Color::RGB(10, 200, 30)).Background(Color::RGB(1, 2, 3)),
      Style{}.Reverse().Underline(),
      Style{}.Foreground(colors::kWhite).Background(colors::kNavy).Bold().Underline(),
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    // Between 20 and 49 columns and 5 to 14 rows, small enough that changes often overlap and hit
    // the edges.
    const int w = 20 + static_cast<int>(rng() % 30);
    const int h = 5 + static_cast<int>(rng() % 10);
    Rig rig(w, h);
    rig.Flush();
    for (int frame = 0; frame < 150; ++frame) {
      int op = static_cast<int>(rng() % 20);
      if (op == 0) {
        rig.screen->Clear();
      } else if (op == 1) {
        rig.screen->Fill(U'#', styles[rng() % styles.size()]);
      }
      int changes = static_cast<int>(rng() % 40);
      for (int i = 0; i < changes; ++i) {
        const std::u32string& r = runes[rng() % runes.size()];
        std::vector<char32_t> comb(r.begin() + 1, r.end());
        // x runs from -1 to w, one column outside on either side, so writes beyond the edges must
        // leave the grid intact.
        rig.screen->SetContent(static_cast<int>(rng() % (w + 2)) - 1, static_cast<int>(rng() % h), r[0], comb,
                               styles[rng() % styles.size()]);
      }
      if (rng() % 5 == 0) {
        rig.screen->ShowCursor(static_cast<int>(rng() % w), static_cast<int>(rng() % h));
      } else if (rng() % 5 == 0) {
        rig.screen->HideCursor();
      }
      // About one frame in 15 is redrawn in full; the picture must come out the same as from
      // differences.
      if (rng() % 15 == 0) {
        rig.screen->Sync();
      } else {
        rig.screen->Show();
      }
      std::string dbg = rig.Flush();
      ASSERT_TRUE(SameGrid(*rig.screen, rig.emu)) << "seed " << seed << " frame " << frame << " size " << w << "x" << h
                                                  << " output " << ::testing::PrintToString(dbg);
      // A second identical frame sends no cells.
      rig.screen->Show();
      ASSERT_EQ(rig.tty->TakeOutput(), "") << "seed " << seed << " frame " << frame;
    }
  }
}

TEST(Render, CursorIsPlacedWhereAsked) {
  Rig rig(30, 8);
  Put(*rig.screen, 0, 0, U"Search: abc");
  // "Search: abc" fills columns 0 to 10, so the cursor stands just after it.
  rig.screen->ShowCursor(11, 0);
  rig.screen->Show();
  rig.Flush();
  EXPECT_TRUE(rig.emu.cursor_visible());
  EXPECT_EQ(rig.emu.Cursor(), std::make_pair(11, 0));
  // Drawing here moves the terminal's own cursor away, though nobody asked for a new position;
  // Show has to bring it back to (11, 0).
  Put(*rig.screen, 5, 5, U"zz");
  rig.screen->Show();
  rig.Flush();
  EXPECT_TRUE(rig.emu.cursor_visible());
  EXPECT_EQ(rig.emu.Cursor(), std::make_pair(11, 0));
  rig.screen->HideCursor();
  rig.screen->Show();
  rig.Flush();
  EXPECT_FALSE(rig.emu.cursor_visible());
}

TEST(Render, HalfCoveredWideCharacters) {
  struct Case {
    const char* name;
    int x;  // where the narrow character goes over "漢" at 4..5
    std::string row;
  };
  // Overwriting either half destroys the whole wide character, so the other half must turn blank:
  // x on column 4 leaves a space on 5, and x on column 5 leaves one on 4.
  const Case cases[] = {{"left half", 4, "....x ...."}, {"right half", 5, ".... x...."}};
  for (const auto& c : cases) {
    Rig rig(10, 2);
    rig.screen->Fill(U'.', {});
    rig.screen->SetContent(4, 0, U'漢', {}, {});
    // The wide character has to reach the emulator first. If it were overwritten before a Show,
    // the terminal would never have half a character to clean up.
    rig.screen->Show();
    rig.Flush();
    rig.screen->SetContent(c.x, 0, U'x', {}, {});
    rig.screen->Show();
    rig.Flush();
    EXPECT_TRUE(SameGrid(*rig.screen, rig.emu)) << c.name;
    std::string row;
    for (int x = 0; x < 10; ++x) AppendRune(row, rig.screen->GetContent(x, 0).mainc);
    EXPECT_EQ(row, c.row) << c.name;
  }
  // A wide character that starts on the last column does not fit.
  Rig rig(10, 2);
  // It would need columns 9 and 10, and the last one is 9.
  rig.screen->SetContent(9, 0, U'漢', {}, {});
  EXPECT_EQ(rig.screen->GetContent(9, 0).mainc, U' ');
  // A wide character over the left half of another blanks its right half.
  rig.screen->SetContent(3, 1, U'漢', {}, {});
  // 漢 stood on columns 3 and 4; 字 now takes 2 and 3, which leaves 4 without its left half.
  rig.screen->SetContent(2, 1, U'字', {}, {});
  rig.screen->Show();
  rig.Flush();
  EXPECT_EQ(rig.screen->GetContent(4, 1).mainc, U' ');
  EXPECT_TRUE(SameGrid(*rig.screen, rig.emu));
}

TEST(Render, OutputIsProportionalToTheChange) {
  Rig rig(200, 60);
  rig.screen->Fill(U' ', Style{}.Background(colors::kNavy));
  Put(*rig.screen, 0, 10, U"A row of a table with some text in it", Style{}.Background(colors::kNavy));
  // Sends the full first frame and throws its output away, so that the measurements below see just
  // the later change.
  rig.screen->Show();
  rig.Flush();
  // Twenty cells in one place, in one write.
  Put(*rig.screen, 50, 30, U"twenty changed cells", Style{}.Foreground(colors::kYellow).Background(colors::kNavy));
  Put(*rig.screen, 3, 55, U"x");
  int writes = rig.tty->Writes();
  rig.screen->Show();
  EXPECT_EQ(rig.tty->Writes(), writes + 1);
  std::string out = rig.Flush();
  // 21 cells changed out of 12000. The limit leaves room for cursor moves and two styles but not
  // for redrawing a row of 200 cells.
  EXPECT_LE(out.size(), 100u) << out.size();
  EXPECT_TRUE(SameGrid(*rig.screen, rig.emu));
  // Style sent once, not per cell; the cursor moves only across the gap.
  EXPECT_EQ(out.find("\x1b[", out.find("twenty")), out.find("cells") + 5);
  // Nothing changed: nothing sent.
  rig.screen->Clear();
  // The screen is cleared and built up again cell by cell. Show must compare the finished frame
  // with what the terminal has, not send whatever was touched in between.
  rig.screen->Fill(U' ', Style{}.Background(colors::kNavy));
  Put(*rig.screen, 0, 10, U"A row of a table with some text in it", Style{}.Background(colors::kNavy));
  Put(*rig.screen, 50, 30, U"twenty changed cells", Style{}.Foreground(colors::kYellow).Background(colors::kNavy));
  Put(*rig.screen, 3, 55, U"x");
  rig.screen->Show();
  EXPECT_EQ(rig.Flush(), "");
}

TEST(Render, ColoursWithoutTrueColour) {
  Rig rig(10, 2, /*truecolor=*/false);
  // In xterm's palette pure red is at both 9 and 196 and pure blue at both 12 and 21; the test
  // wants the lower index. The blue is 250, not 255, so it also needs a nearest match instead of
  // an exact one.
  rig.screen->SetContent(0, 0, U'x', {}, Style{}.Foreground(Color::RGB(255, 0, 0)).Background(Color::RGB(0, 0, 250)));
  rig.screen->Show();
  std::string out = rig.Flush();
  // 38;2 and 48;2 introduce direct RGB colours for text and background, which must not appear
  // here.
  EXPECT_EQ(out.find("38;2;"), std::string::npos);
  EXPECT_EQ(out.find("48;2;"), std::string::npos);
  VTermScreenCell c = rig.emu.Cell(0, 0);
  ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&c.fg));
  EXPECT_EQ(c.fg.indexed.idx, 9);  // bright red
  ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&c.bg));
  EXPECT_EQ(c.bg.indexed.idx, 12);  // bright blue
  EXPECT_EQ(rig.screen->Colors(), 256);
}

TEST(Render, MouseAndPasteRequests) {
  struct Case {
    uint8_t flags;
    std::string want;
  };
  // Each request first switches all four modes off, so nothing lingers from a wider one: after
  // kMouseAll, asking for buttons alone must also end 1002 and 1003. Modes 1000, 1002 and 1003
  // report clicks, drags and all motion; 1006 selects the SGR form that the input parser reads, so
  // it goes with each of them.
  const std::string off = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  const Case cases[] = {
      {kMouseButtonEvents | kMouseDragEvents, off + "\x1b[?1000h\x1b[?1002h\x1b[?1006h"},
      {kMouseAll, off + "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h"},
      {kMouseButtonEvents, off + "\x1b[?1000h\x1b[?1006h"},
      {kMouseMotionEvents, off + "\x1b[?1003h\x1b[?1006h"},
  };
  Rig rig;
  rig.Flush();
  for (const auto& c : cases) {
    rig.screen->EnableMouse(c.flags);
    EXPECT_EQ(rig.Flush(), c.want);
  }
  rig.screen->DisableMouse();
  EXPECT_EQ(rig.Flush(), off);
  // Checks the effect as well as the bytes: 0 is libvterm's value for no mouse reporting.
  EXPECT_EQ(rig.emu.mouse(), 0);
  rig.screen->EnablePaste();
  EXPECT_EQ(rig.Flush(), "\x1b[?2004h");
  rig.screen->DisablePaste();
  EXPECT_EQ(rig.Flush(), "\x1b[?2004l");
}

TEST(Render, MouseAskedForBeforeInitIsSentByInit) {
  auto t = std::make_unique<MemoryTty>(20, 5);
  MemoryTty* tty = t.get();
  auto s = NewTerminfoScreen(std::move(t), Named("tmux-256color"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->EnableMouse(kMouseButtonEvents | kMouseDragEvents);
  // Before Init the request is only remembered; writing it now would touch a terminal that has not
  // been taken over yet.
  EXPECT_EQ(tty->Output(), "");
  ASSERT_FALSE((*s)->Init());
  // tmux-256color describes no mouse; xterm's sequences stand in.
  EXPECT_NE(tty->Output().find("\x1b[?1000h\x1b[?1002h\x1b[?1006h"), std::string::npos);
  (*s)->Fini();
}

// Fini must undo each mode that was switched on, or the shell would inherit mouse reports, a
// hidden cursor or raw input. From then on the screen is dead: drawing calls are ignored, polls
// end at once and Init is refused.
TEST(Render, FiniRestoresAndNothingIsWrittenAfter) {
  Rig rig;
  rig.screen->EnableMouse(kMouseAll);
  rig.screen->EnablePaste();
  Put(*rig.screen, 0, 0, U"hello");
  rig.screen->ShowCursor(2, 2);
  rig.screen->Show();
  rig.Flush();
  rig.screen->Fini();
  std::string fini = rig.Flush();
  EXPECT_NE(fini.find("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"), std::string::npos);
  EXPECT_NE(fini.find("\x1b[?2004l"), std::string::npos);
  EXPECT_FALSE(rig.emu.altscreen());
  EXPECT_TRUE(rig.emu.cursor_visible());
  EXPECT_EQ(rig.emu.mouse(), 0);
  EXPECT_FALSE(rig.tty->Raw());
  EXPECT_TRUE(rig.tty->Closed());
  EXPECT_EQ(rig.tty->Stops(), 1);
  // The write count is compared as well as the output, so even an empty write after Fini would be
  // noticed.
  int writes = rig.tty->Writes();
  Put(*rig.screen, 0, 1, U"late");
  rig.screen->Show();
  rig.screen->Sync();
  rig.screen->EnableMouse(kMouseAll);
  rig.screen->DisablePaste();
  rig.screen->Fini();
  EXPECT_EQ(rig.tty->Writes(), writes);
  EXPECT_EQ(rig.Flush(), "");
  EXPECT_FALSE(rig.screen->PollEvent().has_value());
  EXPECT_TRUE(rig.screen->Init().Is(ErrScreenClosed));
}

TEST(Render, UnknownTerminalIsAnError) {
  // The terminal type is looked up when the screen is made, so the error comes here and not from
  // Init.
  auto s = NewTerminfoScreen(std::make_unique<MemoryTty>(), Named("no-such-terminal-here"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "term: unknown terminal type \"no-such-terminal-here\"");
}

// ---------------------------------------------------------------- events

TEST(ScreenEvents, InputBecomesEvents) {
  Rig rig(30, 10);
  // A key, a press and release at 5;3, which is (4, 2) counted from 0, and a wheel step at 99;99,
  // which is clipped to the last cell (29, 9) of the 30x10 screen.
  rig.tty->Feed("q\x1b[<0;5;3M\x1b[<0;5;3m\x1b[<64;99;99M");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    // The time limit turns a missing event into a failure instead of a test that hangs.
    auto ev = rig.screen->PollEventFor(2s);
    ASSERT_TRUE(ev.has_value());
    if (auto* k = std::get_if<KeyEvent>(&*ev)) got.push_back(k->Name());
    if (auto* m = std::get_if<MouseEvent>(&*ev)) {
      got.push_back(std::to_string(m->x) + "," + std::to_string(m->y) + ":" + std::to_string(m->buttons));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Rune[q]", "4,2:1", "4,2:0", "29,9:256"}));
}

TEST(ScreenEvents, LoneEscapeArrivesAfterTheQuietTime) {
  Rig rig;
  // Taken before the ESC is fed, so the measured time cannot come out shorter than the real wait.
  auto start = Clock::now();
  rig.tty->Feed("\x1b");
  auto ev = rig.screen->PollEventFor(2s);
  ASSERT_TRUE(ev.has_value());
  auto* k = std::get_if<KeyEvent>(&*ev);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->key, Key::kEscape);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ScreenEvents, PostEventWakesAWaitingPoll) {
  Rig rig;
  std::thread poster([&] {
    // Lets the main thread get into PollEvent first. Should the post win the race, the event waits
    // in the queue and is still delivered.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(rig.screen->PostEvent(InterruptEvent{std::string("wake"), Clock::now()}));
  });
  auto ev = rig.screen->PollEvent();
  poster.join();
  ASSERT_TRUE(ev.has_value());
  auto* in = std::get_if<InterruptEvent>(&*ev);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(in->data), "wake");
  // A program that floods the queue is told so instead of blocking.
  Error last;
  // Nobody polls meanwhile, so the queue fills up. The loop stops at the first error; the queue
  // must therefore hold fewer than 1000 events.
  for (int i = 0; i < 1000 && !last; ++i) last = rig.screen->PostEvent(InterruptEvent{});
  EXPECT_TRUE(last.Is(ErrEventQueueFull));
}

TEST(ScreenEvents, ResizeIsReportedAndRedrawn) {
  Rig rig(20, 5);
  Put(*rig.screen, 0, 0, U"abc");
  rig.screen->Show();
  rig.Flush();
  rig.tty->Resize(30, 8);
  auto ev = rig.screen->PollEventFor(2s);
  ASSERT_TRUE(ev.has_value());
  auto* r = std::get_if<ResizeEvent>(&*ev);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 30);
  EXPECT_EQ(r->height, 8);
  // The new size is already in force when the event is delivered, so a program can lay itself out
  // from either.
  EXPECT_EQ(rig.screen->Size(), std::make_pair(30, 8));
  // Mouse positions are now clipped to the new size.
  rig.tty->Feed("\x1b[<0;200;200M");
  ev = rig.screen->PollEventFor(2s);
  ASSERT_TRUE(ev.has_value());
  auto* m = std::get_if<MouseEvent>(&*ev);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->x, 29);
  EXPECT_EQ(m->y, 7);
  // The first frame after a resize starts from a cleared terminal.
  rig.screen->Show();
  // Read directly instead of through Flush, because the emulator still has 20x5 cells and could
  // not take a 30x8 frame.
  std::string out = rig.tty->TakeOutput();
  EXPECT_NE(out.find("\x1b[H\x1b[2J"), std::string::npos);
  // Nothing was drawn since the resize, so the text must have survived it in the screen's own
  // cells.
  EXPECT_NE(out.find("abc"), std::string::npos);
}

TEST(ScreenEvents, ReadErrorBecomesAnErrorEvent) {
  Rig rig;
  // A failing terminal must not just fall silent: the reader's error reaches the program as an
  // event with its text unchanged.
  rig.tty->FailRead(Error::New("device gone"));
  auto ev = rig.screen->PollEventFor(2s);
  ASSERT_TRUE(ev.has_value());
  auto* e = std::get_if<ErrorEvent>(&*ev);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->err.Text(), "device gone");
}

TEST(ScreenEvents, FiniEndsAWaitingPoll) {
  Rig rig;
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    rig.screen->Fini();
  });
  // This poll has no time limit, so Fini from the other thread is what must end it, with an empty
  // result. The thread is joined before rig goes away, because it still uses the screen.
  EXPECT_FALSE(rig.screen->PollEvent().has_value());
  finisher.join();
}

}  // namespace
}  // namespace bl::term
