/*
 * Pins the exact text produced by the URL helpers: redacting secrets in URLs and in errors that
 * carry them, encoding queries, and drawing salts. Expected values are whole strings, so a change
 * in parameter order or escaping fails here as surely as a leaked secret. The cases need no
 * server, since each helper is called directly.
 */
#include "subsonic/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "subsonic/client.h"

namespace bl::subsonic {
namespace {

TEST(RedactURL, ReplacesSecretValuesOnly) {
  struct Case {
    std::string in, want;
  };
  // Parsed queries come back sorted by name, and a secret given twice collapses into one entry:
  // apiKey=K1&apiKey=K2 becomes a single apiKey=redacted.
  const std::vector<Case> cases = {
      {"http://h:4533/rest/ping?u=bob&t=abc123&s=f00d&v=1.16.1&c=brassleaf&f=json",
       "http://h:4533/rest/ping?c=brassleaf&f=json&s=redacted&t=redacted&u=bob&v=1.16.1"},
      {"http://h/rest/stream?apiKey=K1&apiKey=K2&id=7&format=mp3",
       "http://h/rest/stream?apiKey=redacted&format=mp3&id=7"},
      {"https://h/x?p=enc:6869&password=pw&user=me", "https://h/x?p=redacted&password=redacted&user=me"},
      // Parameter names are case-sensitive: "T" is not the token.
      {"http://h/?T=1&S=2", "http://h/?S=2&T=1"},
      {"http://h/rest/ping", "http://h/rest/ping"},
      {"http://bob:hunter2@h/rest/ping?t=1", "http://bob:redacted@h/rest/ping?t=redacted"},
      // Not a URL: the whole query goes, and a password before the host.
      {"http://h:port/?t=secret", "http://h:port/"},
      {"http://h:port/rest/stream?id=1&apiKey=K#frag", "http://h:port/rest/stream"},
      {"http://bob:hunter2@h:port/rest/ping?t=1", "http://bob:redacted@h:port/rest/ping"},
      {"http://h:port/x#t=secret", "http://h:port/x"},
      {"http://[::1/?s=salt&t=tok", "http://[::1/"},
      // A bare path is a URL too, rendered escaped.
      {"no url at all", "no%20url%20at%20all"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(CleanURLError, RedactsTheURLAndKeepsTheCause) {
  // The raw error quotes the URL with its secrets in place. The cleaned text below has the values
  // redacted and the quotes gone.
  bl::Error ue = bl::Error::Make<URLError>("Get", "http://h/rest/ping?s=salt1&t=tok1&u=bob", bl::ErrCanceled);
  EXPECT_EQ(ue.Text(), "Get \"http://h/rest/ping?s=salt1&t=tok1&u=bob\": context canceled");
  EXPECT_TRUE(ue.Is(bl::ErrCanceled));

  // The wrapped error must clean to the same text as the bare one, so the URLError is found inside
  // the chain and the "outer" prefix is dropped.
  for (const bl::Error& in : {ue, bl::Error::Wrap("outer", ue)}) {
    bl::Error out = CleanURLError(in);
    EXPECT_EQ(out.Text(), "Get http://h/rest/ping?s=redacted&t=redacted&u=bob: context canceled");
    EXPECT_TRUE(out.Is(bl::ErrCanceled));
  }
  // With no URL error inside, the error comes back equal to the input, and an empty error stays
  // empty.
  bl::Error plain = bl::Error::New("unexpected EOF");
  EXPECT_EQ(CleanURLError(plain), plain);
  EXPECT_FALSE(CleanURLError(bl::Error()));
}

TEST(Query, EncodesFormStyleInNameOrder) {
  EXPECT_EQ(QueryEscape("rain & \"sun\""), "rain+%26+%22sun%22");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a+b/c?d=e%"), "a%2Bb%2Fc%3Fd%3De%25");
  // One character of four UTF-8 bytes: each byte is escaped by itself.
  EXPECT_EQ(QueryEscape("\xF0\x9F\x8E\xB5"), "%F0%9F%8E%B5");
  // Names sort by byte value, so "B" precedes "a". Values under one name keep their given order
  // (2, then 1), and an empty value still gets its "=".
  EXPECT_EQ(EncodeQuery({{"b", {"2", "1"}}, {"a", {""}}, {"B", {"x"}}}), "B=x&a=&b=2&b=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(RandomSalt, SixteenLowerHexDigitsEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = *RandomSalt();
    EXPECT_THAT(s, ::testing::MatchesRegex("[0-9a-f]{16}"));
    seen.insert(s);
  }
  // The set drops duplicates, so 100 entries mean that no salt repeated. With 64 bits in each, a
  // chance collision is negligible.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomSalt, AFailingSourceIsAnErrorNotAWeakerSalt) {
  // Reports failure by returning 0 and leaves the buffer untouched, so a salt built regardless
  // would hold no random bytes.
  auto failing = [](unsigned char*, int) { return 0; };
  auto salt = RandomSalt(failing);
  ASSERT_FALSE(salt.ok());
  EXPECT_THAT(salt.error().Text(), ::testing::StartsWith("cannot draw a random salt: "));
}

}  // namespace
}  // namespace bl::subsonic
