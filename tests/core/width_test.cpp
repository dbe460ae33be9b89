/*
 * Checks how many terminal cells characters, clusters and whole strings take, using tables of
 * expected values and a sweep over the Unicode range. Single-character widths are pinned twice: by
 * hand for chosen code points, then against the C library's wcwidth, with a table of the
 * differences that are allowed. The cluster and string tests then cover text where several code
 * points share cells. The tests share no state, but the sweep switches the thread's locale and has
 * to put it back.
 */
#include "core/width.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace bl {
namespace {

TEST(Width, RuneWidth) {
  struct {
    char32_t r;
    int want;
  } cases[] = {
      {U'a', 1},    {U' ', 1},    {U'~', 1},  {U'é', 1},   {U'─', 1},   {0x00, 0},     {0x07, 0},    {0x1b, 0},
      {0x7f, 0},    {0x85, 0},    {0x300, 0}, {0x20DD, 0}, {0x200B, 0}, {0x200D, 0},   {0xFE0F, 0},  {0x1160, 0},
      {U'漢', 2},   {U'あ', 2},   {U'한', 2}, {U'Ａ', 2},  {0x3000, 2}, {U'😀', 2},     {0x1F680, 2}, {0x231A, 2},
      {0x20000, 2}, {0x30000, 2}, {U'ｱ', 1},  {0x2600, 1}, {0xD800, 1}, {0x110000, 1}, {0xAD, 1},    {0x1F1E6, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

// The table against the C library's wcwidth under C.UTF-8 (Debian 12: both
// Unicode 14), code point by code point. Every difference must be one of
// these, and each of these must still occur.
TEST(Width, AgreesWithTheCLibraryExceptWhereListed) {
  struct Accepted {
    char32_t lo, hi;
    int ours, libc;
    const char* why;
    int seen = 0;
  };
  // The first matching row takes the count, so the narrow row for U+2028 and U+2029 must stand
  // before the broad unassigned row, which has the same pair of widths. The other way round its
  // count would stay 0 and the last check would fail.
  std::vector<Accepted> accepted = {
      {0x01, 0x1F, 0, -1, "C0 controls are never drawn: no cell"},
      {0x7F, 0x9F, 0, -1, "DEL and C1 controls are never drawn: no cell"},
      {0x2028, 0x2029, 1, -1, "line and paragraph separators show as one unknown character"},
      {0x3248, 0x324F, 1, 2, "ambiguous width: one cell, as outside East Asian locales"},
      {0x4DC0, 0x4DFF, 1, 2, "Yijing hexagrams are narrow in the Unicode data; the C library widens the block"},
      {0x378, 0x10FFFF, 1, -1, "unassigned: one cell, as the terminal shows an unknown character"},
      {0x3400, 0x3FFFD, 2, -1, "unassigned in the ranges kept for CJK ideographs: wide, as the Unicode data says"},
  };
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  ASSERT_NE(utf8, locale_t(0)) << "the C.UTF-8 locale is missing";
  // wcwidth reads the calling thread's locale, so other threads keep theirs.
  locale_t before = uselocale(utf8);
  int unexplained = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    int ours = RuneWidth(r);
    int libc = wcwidth(static_cast<wchar_t>(r));
    if (ours == libc) continue;
    bool ok = false;
    for (auto& a : accepted) {
      if (r >= a.lo && r <= a.hi && ours == a.ours && libc == a.libc) {
        a.seen++;
        ok = true;
        break;
      }
    }
    // Counts each unlisted difference but prints just the first 20, so a broken table does not
    // flood the log.
    if (!ok && ++unexplained <= 20) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(r) << ": ours " << ours << ", wcwidth " << libc;
    }
  }
  // The old locale goes back first, since freeing one still in use is undefined.
  uselocale(before);
  freelocale(utf8);
  EXPECT_EQ(unexplained, 0);
  for (const auto& a : accepted) EXPECT_GT(a.seen, 0) << "no longer differs: " << a.why;
}

TEST(Width, IsCombining) {
  EXPECT_TRUE(IsCombining(0x301));
  EXPECT_TRUE(IsCombining(0x200D));
  EXPECT_TRUE(IsCombining(0xFE0F));
  EXPECT_TRUE(IsCombining(0x1F3FB));
  EXPECT_FALSE(IsCombining(U'a'));
  EXPECT_FALSE(IsCombining(0x200B));  // zero width, but a character of its own
  EXPECT_FALSE(IsCombining(U'漢'));
}

TEST(Width, Clusters) {
  // In "zwj sequence" the bytes are 4 + 3 + 4 = 11 in UTF-8, while the width stays that of the
  // base, 2. An invalid byte consumes one byte and leaves the mark behind it alone.
  struct {
    const char* name;
    std::string s;
    char32_t base;
    std::u32string marks;
    size_t bytes;
    int width;
  } cases[] = {
      {"empty", "", 0, U"", 0, 0},
      {"ascii", "ab", U'a', U"", 1, 1},
      {"combining", "e\u0301x", U'e', U"\u0301", 3, 1},
      {"two marks", "a\u0308\u0323", U'a', U"\u0308\u0323", 5, 1},
      {"wide with mark", "漢\u0301", U'漢', U"\u0301", 5, 2},
      {"mark alone", "\u0301a", U' ', U"\u0301", 2, 1},
      {"zwj sequence", "👩\u200D💻!", U'👩', U"\u200D💻", 11, 2},
      {"emoji with skin tone", "👍🏽", U'👍', U"🏽", 8, 2},
      {"invalid byte", "\xff\u0301", 0xFFFD, U"", 1, 1},
      {"control", "\x07\u0301", 0x07, U"", 1, 0},
      {"truncated", "\xe6\xbc", 0xFFFD, U"", 1, 1},
  };
  for (const auto& c : cases) {
    Cluster got = NextCluster(c.s);
    EXPECT_EQ(got.base, c.base) << c.name;
    EXPECT_EQ(got.marks, c.marks) << c.name;
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.width, c.width) << c.name;
  }
}

TEST(Width, StringWidthAndTruncate) {
  // A cluster that does not fit whole is dropped: "a😀b" at limit 2 would reach 1 + 2 = 3 with the
  // emoji, so "a" is kept, one cell short.
  struct {
    std::string s;
    int width;
    int limit;
    std::string truncated;
  } cases[] = {
      {"hello", 5, 3, "hel"},
      {"", 0, 3, ""},
      {"漢字abc", 7, 3, "漢"},
      {"漢字abc", 7, 4, "漢字"},
      {"e\u0301e\u0301", 2, 1, "e\u0301"},
      {"a😀b", 4, 2, "a"},
      {"bad\xff", 4, 10, "bad\xff"},
      {"abc", 3, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.s), c.width) << c.s;
    EXPECT_EQ(TruncateToWidth(c.s, c.limit), c.truncated) << c.s;
  }
}

}  // namespace
}  // namespace bl
