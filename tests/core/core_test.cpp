/*
 * Checks the core building blocks: text quoting, error chains, results, errno wording,
 * cancellation and byte readers. The tests share no state, so their order does not matter.
 * Expected texts are exact, so a change of wording fails here even when the behaviour is the same.
 * The cancellation test waits on a second thread, and it hangs rather than fails if a cancel of
 * the root does not reach the child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <type_traits>

#include "core/context.h"
#include "core/error.h"
#include "core/os_error.h"
#include "core/quote.h"
#include "core/reader.h"
#include "core/result.h"

namespace bl {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Keyring", "\"Keyring\""},
      {"", "\"\""},
      {"a\tb", "\"a\\tb\""},
      {"a\xe2\x80\x94"
       "b",
       "\"a\xe2\x80\x94"
       "b\""},  // em dash stays
      {"\xff", "\"\\xff\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"\n\r\a\b\f\v", "\"\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte-order mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},  // emoji stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},           // truncated rune
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong slash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

// The text is built from the parameter c because the base is initialised before the member code.
struct CodeError : ErrorNode {
  explicit CodeError(int c) : ErrorNode("code " + std::to_string(c)), code(c) {}
  int code;
};

TEST(Error, SentinelsAndTypesSurviveWrapping) {
  const Error sentinel = Error::New("no configuration file");
  Error e = Error::Wrap("reading config", sentinel);
  // Unlike Wrap, Wrapf does not append the cause's text, so the format has to include it.
  e = Wrapf(e, "stage {}: {}", 2, e.Text());
  e = Error::Wrap("outer", e);
  EXPECT_EQ(e.Text(), "outer: stage 2: reading config: no configuration file");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(e.Is(Error::New("no configuration file")));  // same text, other value
  EXPECT_EQ(e.As<CodeError>(), nullptr);

  Error typed = Error::Wrap("ping", Error::Make<CodeError>(44));
  ASSERT_NE(typed.As<CodeError>(), nullptr);
  EXPECT_EQ(typed.As<CodeError>()->code, 44);
  EXPECT_EQ(typed.Text(), "ping: code 44");
  EXPECT_EQ(typed.Unwrap().Text(), "code 44");

  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(sentinel));
  EXPECT_EQ(fmt::format("x: {}", typed), "x: ping: code 44");
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  Result<std::string> b = Error::New("bad");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "bad");
}

// `if (r)` on a Result<bool> would read like the answer; it must not compile.
static_assert(std::is_constructible_v<bool, Result<int>>);
static_assert(!std::is_constructible_v<bool, Result<bool>>);

TEST(ErrnoText, SystemWordingUnchanged) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(ENXIO), "No such device or address");
  EXPECT_EQ(ErrnoText(99999), "Unknown error 99999");
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  Context root;
  Context child = Context::WithCancel(root);
  std::atomic<int> fired{0};
  uint64_t id = child.OnCancel([&] { fired++; });
  // Adds 100 so that a callback that was not really removed shows up as 101 rather than 1.
  uint64_t removed = child.OnCancel([&] { fired += 100; });
  child.RemoveOnCancel(removed);
  EXPECT_FALSE(child.Canceled());
  EXPECT_FALSE(child.Err());

  std::thread waiter([&] { child.Wait(); });
  root.Cancel();
  waiter.join();
  EXPECT_TRUE(child.Canceled());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  // Removing an id whose callback has already run is accepted.
  child.RemoveOnCancel(id);

  // Registering after cancellation runs at once.
  child.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  EXPECT_TRUE(child.WaitFor(std::chrono::milliseconds(1)));

  // Cancelling a child leaves the parent alone.
  Context other;
  Context kid = Context::WithCancel(other);
  kid.Cancel();
  EXPECT_FALSE(other.Canceled());
  EXPECT_FALSE(other.WaitFor(std::chrono::milliseconds(1)));
}

TEST(Reader, ReadFullDistinguishesEndings) {
  struct Case {
    std::string data;
    size_t want;
    size_t n;
    std::string err;
  };
  const Case cases[] = {
      {"", 4, 0, "EOF"},
      {"ab", 4, 2, "unexpected EOF"},
      {"abcd", 4, 4, ""},
      {"abcdef", 4, 4, ""},
  };
  for (const auto& c : cases) {
    BytesReader r(c.data);
    std::vector<uint8_t> buf(c.want);
    IOResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, c.n);
    // Success is an empty Error, whose text is the empty string the last two rows expect.
    EXPECT_EQ(res.err.Text(), c.err);
  }
  BytesReader r("0123456789");
  // Seek returns the new absolute position: 10 - 3 = 7, then 7 + 1 = 8. The refused seek to -1
  // leaves the position at 2, so ReadAll starts at the digit 2.
  EXPECT_EQ(*r.Seek(-3, kSeekEnd), 7);
  EXPECT_EQ(*r.Seek(1, kSeekCurrent), 8);
  EXPECT_EQ(*r.Seek(2, kSeekStart), 2);
  EXPECT_FALSE(r.Seek(-1, kSeekStart).ok());
  EXPECT_EQ(*ReadAll(r), "23456789");
}

}  // namespace
}  // namespace bl
