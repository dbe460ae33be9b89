/*
 * Checks how server text is made fit to show on one terminal line. Control characters, direction
 * marks and invalid bytes turn into visible escapes, while printable text passes through
 * unchanged. Long text is cut at a size limit and marked with an ellipsis, without splitting a
 * character or an escape.
 */
#include "core/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8_decode.h"

namespace bl {
namespace {

TEST(SanitizeServerText, EscapesWhatCouldDriveATerminal) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain message", "Wrong username or password", "Wrong username or password"},
      {"accents and symbols stay", "Zu viele Anfragen \xE2\x80\x94 Caf\xC3\xA9 \xE2\x99\xAB \\ \"x\"",
       "Zu viele Anfragen \xE2\x80\x94 Caf\xC3\xA9 \xE2\x99\xAB \\ \"x\""},
      {"emoji stays", "\xF0\x9F\x8E\xB5 ok", "\xF0\x9F\x8E\xB5 ok"},
      {"window title sequence", "\x1B]0;pwned\x07rest", "\\x1b]0;pwned\\x07rest"},
      {"colour sequence", "\x1B[31mred\x1B[0m", "\\x1b[31mred\\x1b[0m"},
      {"line breaks cannot forge a line", "bad\nconfig: ok\r\ttab", "bad\\nconfig: ok\\r\\ttab"},
      {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f"},
      {"C1 control as a character (CSI)",
       "x\xC2\x9B"
       "31m",
       "x\\u009b31m"},
      {"C1 next line", "x\xC2\x85y", "x\\u0085y"},
      {"right-to-left override",
       "abc\xE2\x80\xAE"
       "fed",
       "abc\\u202efed"},
      {"embeddings, isolates and marks", "\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       "\\u202a\\u2066\\u2069\\u200f\\u061c"},
      {"invalid bytes", "a\xFF\xC3(b\x9B", "a\\xff\\xc3(b\\x9b"},
      {"truncated sequence at the end", "ok\xE2\x80", "ok\\xe2\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeServerText(c.in), c.want) << c.name;
  }
}

TEST(SanitizeServerText, CutsLongExcerptsAtACharacterBoundary) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  // The limit counts output bytes without the ellipsis. With limit 4, "ab" plus the four-byte \x1b
  // would take 6, so only "ab" is kept; two such escapes fill a limit of 8 exactly.
  const Case cases[] = {
      {"exactly at the limit stays whole", std::string(512, 'a'), 512, std::string(512, 'a')},
      {"one past the limit is cut", std::string(513, 'a'), 512, std::string(512, 'a') + ell},
      {"a character is never split", "ab\xC3\xA9", 3, "ab" + ell},
      {"an escape is never split", "ab\x1B", 4, "ab" + ell},
      {"escapes count at their written size", "\x1B\x1B", 8, "\\x1b\\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeServerText(c.in, c.limit), c.want) << c.name;
  }
  // A 15 MiB body becomes one short line of valid UTF-8.
  std::string huge(15 << 20, '\n');
  std::string out = SanitizeServerText(huge);
  // The ellipsis comes on top of the limit, hence its size is added.
  EXPECT_LE(out.size(), kServerExcerptLimit + ell.size());
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_TRUE(out.ends_with(ell));
  EXPECT_TRUE(ValidUTF8(out));
}

}  // namespace
}  // namespace bl
