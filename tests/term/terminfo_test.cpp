/*
 * Checks that terminfo capability strings expand to exact bytes and that terminal descriptions
 * load with their gaps filled. One test runs a table of strings and parameters through TParm; the
 * other loads descriptions by name, expands a loaded capability with TParm, and compares the
 * fallbacks with XtermCaps.
 */
#include "term/terminfo.h"

#include <gtest/gtest.h>

namespace bl::term {
namespace {

TEST(TParm, Expands) {
  // Three colour ranges: below 8 gives 3 and the number, 8 to 15 gives 9 and the number less 8 (12
  // becomes 94), and the rest use 38;5;n.
  const std::string setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";
  struct {
    std::string cap;
    std::vector<int> params;
    std::string want;
  } cases[] = {
      {"\x1b[%i%p1%d;%p2%dH", {4, 9}, "\x1b[5;10H"},
      {"\x1b[%p1%dC", {12}, "\x1b[12C"},
      {setaf, {3}, "\x1b[33m"},
      {setaf, {12}, "\x1b[94m"},
      {setaf, {200}, "\x1b[38;5;200m"},
      {"%p1%c%p2%c", {65, 66}, "AB"},
      {"%p1%{2}%*%d", {21}, "42"},
      {"%p1%2d|%p1%03d|%p1%x", {7}, " 7|007|7"},
      {"%'A'%d", {}, "65"},
      {"%p1%Pa%ga%ga%+%d", {5}, "10"},
      {"%?%p1%t yes%e no%;", {1}, " yes"},
      {"%?%p1%t yes%e no%;", {0}, " no"},
      {"%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%eother%;", {2}, "two"},
      {"%?%p1%t%?%p2%tAB%eA%;%eN%;", {1, 0}, "A"},
      {"a$<5>b%%", {}, "ab%"},
      {"%p1%!%d%p1%~%d", {0}, "1-1"},
      {"%p1%{0}%/%d", {9}, "0"},  // no crash on division by zero
      {"%", {}, "%"},
      {"%?%p1%t unterminated", {0}, ""},
  };
  for (const auto& c : cases) {
    std::initializer_list<int> none = {};
    std::string got;
    // A braced list has its length fixed in the source, so each count needs its own call; a row
    // with three parameters would lose the third.
    switch (c.params.size()) {
      case 0: got = TParm(c.cap, none); break;
      case 1: got = TParm(c.cap, {c.params[0]}); break;
      default: got = TParm(c.cap, {c.params[0], c.params[1]});
    }
    EXPECT_EQ(got, c.want) << c.cap;
  }
}

TEST(TermCaps, DescriptionsAndFallbacks) {
  auto x = LoadTermCaps("xterm-256color");
  ASSERT_TRUE(x.ok()) << x.error().Text();
  EXPECT_EQ(x->colors, 256);
  EXPECT_EQ(TParm(x->cup, {0, 0}), "\x1b[1;1H");
  EXPECT_EQ(x->civis, "\x1b[?25l");

  auto t = LoadTermCaps("tmux-256color");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->enter_ca, "\x1b[?1049h");
  EXPECT_FALSE(t->italic.empty());

  // A description that lacks nearly everything still gets a usable screen.
  auto d = LoadTermCaps("dumb");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->cup, XtermCaps().cup);
  EXPECT_EQ(d->setaf, XtermCaps().setaf);
  EXPECT_EQ(d->colors, 8);

  // Fallbacks fill gaps in a description that was found; an empty or unknown name is still an
  // error.
  EXPECT_FALSE(LoadTermCaps("").ok());
  EXPECT_FALSE(LoadTermCaps("surely-not-a-terminal").ok());
}

}  // namespace
}  // namespace bl::term
