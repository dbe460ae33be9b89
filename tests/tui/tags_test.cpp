/*
 * Runs the inline colour markup through its stages: the inside of one tag becomes a set of
 * per-part changes, those changes turn one style into another, and whole strings are stripped,
 * measured, escaped and drawn. Similar texts go through stripping, measuring and printing, because
 * a layout that reserves room by width needs the three to agree. The drawing tests print to an
 * in-memory screen and call Show before they read rows and styles back.
 */
#include "tui/tags.h"

#include <gtest/gtest.h>

#include <random>

#include "term/test_screen.h"
#include "tui/draw.h"

namespace bl::tui {
namespace {

using term::Color;
using term::Style;
namespace c = term::colors;

TEST(TagsTest, ParseTag) {
  struct Case {
    const char* inside;
    bool valid;
    TagChange::Part fg, bg, attrs;
  };
  using P = TagChange::Part;
  // The parts are fg:bg:attrs; an empty part keeps and "-" resets, so ":blue" touches the
  // background alone. Trailing parts may be left out, but a fourth one makes the tag invalid. In
  // the rows marked false the three expected parts are filler that the loop never compares.
  const Case cases[] = {
      {"red", true, P::kSet, P::kKeep, P::kKeep},         {"-", true, P::kReset, P::kKeep, P::kKeep},
      {"white::b", true, P::kSet, P::kKeep, P::kSet},     {"-::-", true, P::kReset, P::kKeep, P::kReset},
      {":blue", true, P::kKeep, P::kSet, P::kKeep},       {"::u", true, P::kKeep, P::kKeep, P::kSet},
      {"#ff8000:-:", true, P::kSet, P::kReset, P::kKeep}, {"123", true, P::kSet, P::kKeep, P::kKeep},
      {"", false, P::kKeep, P::kKeep, P::kKeep},          {"Live", false, P::kKeep, P::kKeep, P::kKeep},
      {"red::x", false, P::kKeep, P::kKeep, P::kKeep},    {"256", false, P::kKeep, P::kKeep, P::kKeep},
      {"#12345", false, P::kKeep, P::kKeep, P::kKeep},    {"a:b:c:d", false, P::kKeep, P::kKeep, P::kKeep},
  };
  for (const auto& tc : cases) {
    auto t = ParseTag(tc.inside);
    ASSERT_EQ(t.has_value(), tc.valid) << tc.inside;
    if (!t) continue;
    EXPECT_EQ(t->fg, tc.fg) << tc.inside;
    EXPECT_EQ(t->bg, tc.bg) << tc.inside;
    EXPECT_EQ(t->attrs, tc.attrs) << tc.inside;
  }
  EXPECT_EQ(ParseTag("red")->fg_color, c::kRed);
  EXPECT_EQ(ParseTag("gray")->fg_color, c::kGray);
  EXPECT_EQ(ParseTag("#ff8000")->fg_color, Color::RGB(255, 128, 0));
  EXPECT_EQ(ParseTag("white::b")->attr_bits, term::kAttrBold);
}

TEST(TagsTest, ApplyKeepsEmptyPartsAndResetsToBase) {
  // A foreground of its own lets the later checks tell a reset to base from a reset to an empty
  // style.
  Style base = Style{}.Foreground(c::kSilver);
  Style cur = base;
  cur = ParseTag("white::b")->Apply(cur, base);
  EXPECT_EQ(cur.fg, c::kWhite);
  EXPECT_TRUE(cur.Has(term::kAttrBold));
  cur = ParseTag(":navy")->Apply(cur, base);  // fg and attrs unchanged
  EXPECT_EQ(cur.fg, c::kWhite);
  EXPECT_EQ(cur.bg, c::kNavy);
  EXPECT_TRUE(cur.Has(term::kAttrBold));
  cur = ParseTag("-")->Apply(cur, base);  // fg back, the rest stays
  EXPECT_EQ(cur.fg, c::kSilver);
  EXPECT_TRUE(cur.Has(term::kAttrBold));
  cur = ParseTag("-:-:-")->Apply(cur, base);
  EXPECT_EQ(cur, base);
}

// Width counts terminal columns, not bytes or characters: 日本語 is three characters and six columns,
// while ▶ and — take one each.
TEST(TagsTest, StripAndWidth) {
  const struct {
    const char* in;
    const char* shown;
    int width;
  } cases[] = {
      {"[red]Search failed: boom[-]", "Search failed: boom", 19},
      {" ▶ [white::b]Title[-::-]  [gray]A — B[-]", " ▶ Title  A — B", 15},
      {"[Live]", "[Live]", 6},  // not a colour: shown as typed
      {"a[b", "a[b", 3},
      {"[red[]", "[red]", 5},  // the escaped form
      {"[]", "[]", 2},
      {"日本[red]語", "日本語", 6},
      {"[red", "[red", 4},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(StripTags(tc.in), tc.shown) << tc.in;
    EXPECT_EQ(TaggedWidth(tc.in), tc.width) << tc.in;
  }
  EXPECT_EQ(TaggedWidth("[red]x", false), 6);  // tags off: all literal
}

TEST(TagsTest, EscapeShowsAnyTextLiterally) {
  const char* fixed[] = {
      "[red]",       "Title [red] song", "[red[]",     "[[]]",      "[-]",   "a]b[c",   "[white::b]x", "[", "]",
      "[Live][red]", "[[red]]",          "日本[blue]", "[#ff0000]", "[::b]", "[red[[]", "[]",          ""};
  for (const char* s : fixed) EXPECT_EQ(StripTags(Escape(s)), s) << s;
  // Random texts made of the characters that matter.
  std::mt19937 rng(7);
  // Plain ASCII keeps one byte equal to one column, which the comparison of the width with
  // s.size() below needs.
  const std::string alphabet = "[]:-#rebdluw ";
  for (int n = 0; n < 5000; n++) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(StripTags(Escape(s)), s) << "escaped: " << Escape(s);
    ASSERT_EQ(TaggedWidth(Escape(s)), static_cast<int>(s.size()));
  }
  EXPECT_EQ(Escape("plain"), "plain");
}

TEST(TagsTest, PrintTaggedColoursAndMeasuresLikeStrip) {
  term::TestScreen s(20, 1);
  Style base = Style{}.Foreground(c::kSilver);
  int n = PrintTagged(s, "a[red]b[-]c[::b]d", 0, 0, 20, base);
  s.Show();
  EXPECT_EQ(n, 4);
  EXPECT_EQ(s.Row(0).substr(0, 4), "abcd");
  EXPECT_EQ(s.ShownStyle(0, 0).fg, c::kSilver);
  EXPECT_EQ(s.ShownStyle(1, 0).fg, c::kRed);
  EXPECT_EQ(s.ShownStyle(2, 0).fg, c::kSilver);
  EXPECT_TRUE(s.ShownStyle(3, 0).Has(term::kAttrBold));
  // Centring uses the same width as drawing: tags take no room.
  term::TestScreen t(10, 1);
  // Ten cells minus the two shown leave four on either side; counting the tags would make the text
  // ten wide and start it at column 0.
  PrintTagged(t, "[red]ab[-]", 0, 0, 10, base, Align::kCenter);
  t.Show();
  EXPECT_EQ(t.Row(0), "    ab    ");
}

TEST(TagsTest, EscapedTextDrawsAsTyped) {
  // A song title that looks like a tag, inside a coloured message.
  term::TestScreen s(30, 1);
  std::string msg = "Added " + Escape("[red]Blue[-]") + " [gray]ok[-]";
  PrintTagged(s, msg, 0, 0, 30, Style{});
  s.Show();
  EXPECT_EQ(s.Row(0).substr(0, 22), "Added [red]Blue[-] ok ");
  EXPECT_EQ(s.ShownStyle(7, 0), Style{});  // "red" keeps the base colour
  // "Added " fills columns 0 to 5, the title with its brackets 6 to 17 and a space 18, so "ok"
  // starts at 19 and the total is 21.
  EXPECT_EQ(s.ShownStyle(19, 0).fg, c::kGray);
  EXPECT_EQ(TaggedWidth(msg), 21);
}

TEST(DrawTest, PrintCutsWideCharactersAtTheEdge) {
  term::TestScreen s(6, 2);
  EXPECT_EQ(PrintPlain(s, "日本語", 0, 0, 5, Style{}), 4);  // the third would straddle
  // One of the six columns goes to the ellipsis; two wide characters use four of the other five,
  // so 4 + 1 = 5 are drawn and the last cell stays blank.
  EXPECT_EQ(PrintEllipsis(s, "日本語です", 0, 1, 6, Style{}), 5);
  s.Show();
  EXPECT_EQ(s.Row(0), "日本  ");
  EXPECT_EQ(s.Row(1), "日本… ");
}

}  // namespace
}  // namespace bl::tui
