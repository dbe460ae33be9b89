/*
 * Feeds terminal bytes to InputParser and compares the key, mouse and paste events that come out,
 * written as text by Describe and Join. Times are passed in by hand, so no test sleeps or reads a
 * clock. One table of cases runs through Decode twice, once whole and once cut at each position,
 * because a read may end anywhere inside a sequence. The other tests call Feed, Tick and Timeout
 * themselves, to control the quiet time that tells a lone ESC from the start of a sequence and to
 * watch how much the parser holds back.
 */
#include "term/input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace bl::term {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1000));

// Writes the button mask in decimal, so b513 is the left button (1) held during a wheel step down
// (512). Modifiers come out in the fixed order Shift, Alt, Ctrl, which the expected strings must
// follow.
std::string Describe(const Event& ev) {
  if (auto* k = std::get_if<KeyEvent>(&ev)) return k->Name();
  if (auto* m = std::get_if<MouseEvent>(&ev)) {
    std::string s = "Mouse(" + std::to_string(m->x) + "," + std::to_string(m->y) + " b" + std::to_string(m->buttons);
    if (m->mods & kModShift) s += " Shift";
    if (m->mods & kModAlt) s += " Alt";
    if (m->mods & kModCtrl) s += " Ctrl";
    return s + ")";
  }
  if (auto* p = std::get_if<PasteEvent>(&ev)) return p->start ? "PasteStart" : "PasteEnd";
  return "?";
}

std::string Join(const std::vector<Event>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (!s.empty()) s += " ";
    s += Describe(e);
  }
  return s;
}

// Feeds the pieces at (nearly) the same moment, then lets input go quiet.
std::string Decode(const std::vector<std::string>& pieces, int width = 80, int height = 24) {
  InputParser p(50ms);
  p.SetSize(width, height);
  std::vector<Event> out;
  Time t = kT0;
  for (const auto& piece : pieces) {
    p.Feed(piece, t, out);
    // Pieces come 1 ms apart, far below the 50 ms quiet time, so a sequence cut in two still
    // counts as one.
    t += 1ms;
  }
  // A second of silence forces out a held ESC and drops unfinished input; after that nothing may
  // remain held.
  p.Tick(t + 1s, out);
  EXPECT_EQ(p.Held(), 0u);
  return Join(out);
}

struct Case {
  const char* name;
  // A std::string with an explicit length where the input has a NUL byte, which would otherwise
  // end it. Literals are broken after some hex escapes because a following hex digit would be read
  // as part of the escape: "\x1ba" is one number, not ESC and a.
  std::string bytes;
  std::string want;
};

// In key sequences the modifier parameter is 1 plus Shift 1, Alt 2 and Ctrl 4, so "1;6D" is 1 + 1
// + 4, Ctrl+Shift+Left.
const std::vector<Case>& Cases() {
  // In mouse reports the code adds 4 for Shift, 8 for Alt, 16 for Ctrl, 32 for motion and 64 for
  // the wheel: 80 is wheel up with Ctrl. Code 1 is the middle button and 2 the right, but the
  // event masks are 4 and 2. Positions count from 1 and are clipped to 80x24, so 500;300 becomes
  // (79,23) and 0;0 stays at (0,0).
  static const std::vector<Case> kCases = {
      {"ascii", "ab Z~", "Rune[a] Rune[b] Rune[ ] Rune[Z] Rune[~]"},
      {"utf8", "é€😀", "Rune[é] Rune[€] Rune[😀]"},
      {"enter cr", "\r", "Enter"},
      {"enter lf", "\n", "Enter"},
      {"tab", "\t", "Tab"},
      {"backtab", "\x1b[Z", "Backtab"},
      {"backspace del", "\x7f", "Backspace"},
      {"backspace bs", "\x08", "Backspace"},
      {"escape alone", "\x1b", "Esc"},
      {"two escapes", std::string("\x1b\x1b"), "Esc Esc"},
      {"ctrl letters", std::string("\x01\x03\x1a", 3), "Ctrl+A Ctrl+C Ctrl+Z"},
      {"ctrl symbols", std::string("\x00\x1c\x1d\x1e\x1f", 5), "Ctrl+@ Ctrl+\\ Ctrl+] Ctrl+^ Ctrl+_"},
      {"alt letter",
       "\x1b"
       "a",
       "Alt+Rune[a]"},
      {"alt utf8",
       "\x1b"
       "é",
       "Alt+Rune[é]"},
      {"alt ctrl", "\x1b\x03", "Alt+Ctrl+C"},
      {"alt backspace", "\x1b\x7f", "Alt+Backspace"},
      {"alt enter", "\x1b\r", "Alt+Enter"},
      {"arrows csi", "\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
      {"arrows ss3", "\x1bOA\x1bOB\x1bOC\x1bOD", "Up Down Right Left"},
      {"home end", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "Home End Home End Home End Home End"},
      {"editing", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "Insert Delete PgUp PgDn"},
      {"f1-f4 ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS", "F1 F2 F3 F4"},
      {"f1-f12 tilde",
       "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12"},
      {"modified arrows", "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;6D", "Ctrl+Up Shift+Down Alt+Right Ctrl+Shift+Left"},
      {"modified tilde", "\x1b[3;5~\x1b[5;2~", "Ctrl+Delete Shift+PgUp"},
      {"modified f keys", "\x1b[1;2P\x1b[15;5~", "Shift+F1 Ctrl+F5"},
      {"ss3 modifier", "\x1bO5A", "Ctrl+Up"},
      {"keypad enter", "\x1bOM", "Enter"},
      {"alt arrow as esc esc", "\x1b\x1b[A", "Alt+Up"},
      {"paste", "\x1b[200~hi\r\x1b[201~", "PasteStart Rune[h] Rune[i] Enter PasteEnd"},
      {"sgr press release", "\x1b[<0;5;3M\x1b[<0;5;3m", "Mouse(4,2 b1) Mouse(4,2 b0)"},
      {"sgr right middle", "\x1b[<2;1;1M\x1b[<2;1;1m\x1b[<1;2;2M\x1b[<1;2;2m",
       "Mouse(0,0 b2) Mouse(0,0 b0) Mouse(1,1 b4) Mouse(1,1 b0)"},
      {"sgr drag", "\x1b[<0;1;1M\x1b[<32;2;1M\x1b[<32;3;1M\x1b[<0;3;1m",
       "Mouse(0,0 b1) Mouse(1,0 b1) Mouse(2,0 b1) Mouse(2,0 b0)"},
      {"sgr free motion", "\x1b[<35;7;8M", "Mouse(6,7 b0)"},
      {"sgr wheel", "\x1b[<64;3;4M\x1b[<65;3;4M\x1b[<66;3;4M\x1b[<67;3;4M",
       "Mouse(2,3 b256) Mouse(2,3 b512) Mouse(2,3 b1024) Mouse(2,3 b2048)"},
      {"sgr modifiers", "\x1b[<16;1;1M\x1b[<16;1;1m\x1b[<4;1;1M\x1b[<8;1;1m\x1b[<80;1;1M",
       "Mouse(0,0 b1 Ctrl) Mouse(0,0 b0 Ctrl) Mouse(0,0 b1 Shift) Mouse(0,0 b0 Alt) Mouse(0,0 b256 Ctrl)"},
      {"sgr two buttons", "\x1b[<0;1;1M\x1b[<2;1;1M\x1b[<0;1;1m\x1b[<2;1;1m",
       "Mouse(0,0 b1) Mouse(0,0 b3) Mouse(0,0 b2) Mouse(0,0 b0)"},
      {"sgr clipped", "\x1b[<0;500;300M\x1b[<0;0;0m", "Mouse(79,23 b1) Mouse(0,0 b0)"},
      {"sgr wheel while held", "\x1b[<0;1;1M\x1b[<65;1;1M", "Mouse(0,0 b1) Mouse(0,0 b513)"},
      // Garbage of every kind is dropped without taking good input with it.
      {"unknown csi",
       "\x1b[99X"
       "a\x1b[?1;2c"
       "b",
       "Rune[a] Rune[b]"},
      {"unknown tilde",
       "\x1b[99~"
       "a",
       "Rune[a]"},
      {"bad sgr",
       "\x1b[<1;2M\x1b[<;1;1M\x1b[<0;1;1;1M\x1b[<0;1;1X"
       "z",
       "Rune[z]"},
      {"x10 report is not a key sequence", "\x1b[M !!", "Rune[ ] Rune[!] Rune[!]"},
      {"broken csi",
       "\x1b[1;\x03"
       "x",
       "Ctrl+C Rune[x]"},
      {"invalid utf8",
       "\xff"
       "a\xc3("
       "\x80"
       "b",
       "Rune[a] Rune[(] Rune[b]"},
      {"c1 control",
       "\xc2\x85"
       "c",
       "Rune[c]"},
      {"lone esc then key", "\x1b", "Esc"},
  };
  return kCases;
}

TEST(InputParser, Table) {
  for (const auto& c : Cases()) {
    EXPECT_EQ(Decode({c.bytes}), c.want) << c.name;
  }
}

TEST(InputParser, EverySplitGivesTheSameEvents) {
  for (const auto& c : Cases()) {
    // Cuts fall inside UTF-8 characters as well as escape sequences. A three-byte case is cut
    // after bytes 1 and 2; a one-byte case skips this loop.
    for (size_t i = 1; i < c.bytes.size(); ++i) {
      EXPECT_EQ(Decode({c.bytes.substr(0, i), c.bytes.substr(i)}), c.want) << c.name << " split at " << i;
    }
    std::vector<std::string> bytes;
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(Decode(bytes), c.want) << c.name << " byte by byte";
  }
}

TEST(InputParser, EscapeWaitsForTheQuietTime) {
  InputParser p(50ms);
  std::vector<Event> out;
  EXPECT_FALSE(p.Timeout(kT0).has_value());
  p.Feed("\x1b", kT0, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(p.Timeout(kT0).has_value());
  EXPECT_EQ(*p.Timeout(kT0), 50ms);
  EXPECT_EQ(*p.Timeout(kT0 + 20ms), 30ms);
  // 30 ms past the deadline the wait is 0, not negative.
  EXPECT_EQ(*p.Timeout(kT0 + 80ms), 0ms);
  p.Tick(kT0 + 49ms, out);
  EXPECT_TRUE(out.empty());
  // The limit itself counts as quiet: 49 ms is too early, 50 ms is enough. The event carries the
  // time of this Tick, not that of the ESC byte.
  p.Tick(kT0 + 50ms, out);
  EXPECT_EQ(Join(out), "Esc");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(out[0]).when, kT0 + 50ms);
  EXPECT_FALSE(p.Timeout(kT0 + 50ms).has_value());
}

TEST(InputParser, EscapeFollowedInTimeIsASequence) {
  InputParser p(50ms);
  std::vector<Event> out;
  p.Feed("\x1b", kT0, out);
  p.Feed("[", kT0 + 10ms, out);
  p.Feed("A", kT0 + 20ms, out);
  EXPECT_EQ(Join(out), "Up");
}

TEST(InputParser, LateBytesDoNotJoinAnEarlierEscape) {
  // The caller did not tick in time; the ESC still stands alone.
  InputParser p(50ms);
  std::vector<Event> out;
  p.Feed("\x1b", kT0, out);
  // Feed must settle the overdue ESC before it looks at the new bytes, or these three would read
  // as Up.
  p.Feed("[A", kT0 + 200ms, out);
  EXPECT_EQ(Join(out), "Esc Rune[[] Rune[A]");
  out.clear();
  p.Feed("\x1b", kT0 + 300ms, out);
  p.Feed("a", kT0 + 400ms, out);
  EXPECT_EQ(Join(out), "Esc Rune[a]");
}

// ESC [ and ESC O with nothing after them can be typed as Alt+[ and Alt+O, so they become keys.
// Once parameters have followed, or when a UTF-8 character is cut short, the bytes are dropped.
TEST(InputParser, UnfinishedSequencesWhenInputGoesQuiet) {
  struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x1b[", "Alt+Rune[[]"},         {"\x1bO", "Alt+Rune[O]"}, {"\x1b[1;5", ""},         {"\x1b[<0;1;", ""},
      {"\x1b\x1b[", "Esc Alt+Rune[[]"}, {"\xe2\x82", ""},         {"a\x1b", "Rune[a] Esc"},
  };
  for (const auto& c : cases) {
    InputParser p(50ms);
    std::vector<Event> out;
    p.Feed(c.bytes, kT0, out);
    p.Tick(kT0 + 60ms, out);
    EXPECT_EQ(Join(out), c.want) << Join(out);
    EXPECT_EQ(p.Held(), 0u);
  }
}

TEST(InputParser, EventsCarryTheArrivalTime) {
  InputParser p(50ms);
  std::vector<Event> out;
  p.Feed("x", kT0 + 5ms, out);
  p.Feed("\x1b[<0;1;1M", kT0 + 7ms, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<KeyEvent>(out[0]).when, kT0 + 5ms);
  EXPECT_EQ(std::get<MouseEvent>(out[1]).when, kT0 + 7ms);
}

TEST(InputParser, OverlongSequenceIsDroppedWithBoundedMemory) {
  InputParser p(50ms);
  std::vector<Event> out;
  std::string seq = "\x1b[";
  seq += std::string(100000, '1');
  // The limit has to hold after each piece, not just at the end. The parser must also remember
  // that it is inside a sequence it gave up on, so that the digits do not turn into keys and the
  // closing ~ ends it.
  for (size_t i = 0; i < seq.size(); i += 333) {
    p.Feed(seq.substr(i, 333), kT0, out);
    EXPECT_LE(p.Held(), InputParser::kMaxSequence);
  }
  p.Feed("~x", kT0, out);
  EXPECT_EQ(Join(out), "Rune[x]");
}

TEST(InputParser, PasteState) {
  InputParser p(50ms);
  std::vector<Event> out;
  p.Feed("\x1b[200~abc", kT0, out);
  EXPECT_TRUE(p.InPaste());
  p.Feed("\x1b[201~", kT0, out);
  EXPECT_FALSE(p.InPaste());
}

TEST(InputParser, RandomGarbageNeverHoldsMuch) {
  std::mt19937 rng(7);
  InputParser p(50ms);
  std::vector<Event> out;
  // Bytes that start, continue or end sequences, plus both halves of é, so that random chunks
  // often come close to valid input. The length 23 must match the literal.
  const std::string alphabet = std::string("\x1b[<;0123456789MmO~AZ\x7f\xc3\xa9", 23);
  Time t = kT0;
  for (int i = 0; i < 20000; ++i) {
    std::string chunk;
    int n = static_cast<int>(rng() % 16);
    for (int k = 0; k < n; ++k) chunk += alphabet[rng() % alphabet.size()];
    // Gaps of 0 to 79 ms fall on both sides of the 50 ms quiet time.
    t += std::chrono::milliseconds(rng() % 80);
    p.Feed(chunk, t, out);
    if (rng() % 4 == 0) p.Tick(t + 60ms, out);
    ASSERT_LE(p.Held(), InputParser::kMaxSequence);
    for (const auto& e : out) {
      // SetSize was not called, so the test checks just the lower bounds.
      if (auto* m = std::get_if<MouseEvent>(&e)) {
        ASSERT_GE(m->x, 0);
        ASSERT_GE(m->y, 0);
      }
    }
    out.clear();
  }
}

}  // namespace
}  // namespace bl::term
