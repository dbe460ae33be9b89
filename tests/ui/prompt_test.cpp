// The password prompt on an in-memory screen: what it shows, masking, and
// every way it ends.
#include "ui/prompt.h"

#include <gtest/gtest.h>

#include "screen_driver.h"

namespace bl::ui {
namespace {

using namespace std::chrono_literals;
using term::Key;
using testing::SameScreen;

using Driver = testing::ScreenDriver<Result<std::string>>;

// Runs PromptPassword on the driver's thread and returns once the title is on the 70 by 8 screen,
// so that a test's first key meets a running prompt. The context and the label are captured by
// value because that thread uses them after this function has returned.
std::unique_ptr<Driver> Start(const Context& ctx, const std::string& label = "Password: ") {
  auto d = std::make_unique<Driver>(
      70, 8, [ctx, label](std::shared_ptr<term::Screen> s) { return PromptPassword(ctx, label, std::move(s)); });
  EXPECT_TRUE(d->WaitFor("brassleaf"));
  return d;
}

TEST(PromptTest, ScreenAndMasking) {
  Context ctx;
  auto d = Start(ctx);
  d->Settle();
  EXPECT_TRUE(SameScreen(d->Shown(),
                         "brassleaf\n"
                         "\n"
                         " Password:\n"
                         "\n"
                         "   Continue      Cancel\n"
                         "\n"
                         "\n"
                         "Used for this session only. Use HTTPS if the server is remote.\n"));
  // The cursor waits in the field.
  EXPECT_TRUE(d->screen().CursorVisible());
  // Column 12 of row 2, both counted from 0: one blank, the nine characters of "Password:", two
  // blanks, then the cell where the first asterisk appears below.
  EXPECT_EQ(d->screen().CursorPos(), std::make_pair(12, 2));
  // Nine characters with the blank among them, so nine asterisks.
  d->Type("s3cret pw");
  d->Settle();
  EXPECT_TRUE(SameScreen(d->Shown(),
                         "brassleaf\n"
                         "\n"
                         " Password:  *********\n"
                         "\n"
                         "   Continue      Cancel\n"
                         "\n"
                         "\n"
                         "Used for this session only. Use HTTPS if the server is remote.\n"));
  d->Press(Key::kEnter);  // field -> Continue
  d->Press(Key::kEnter);  // Continue
  ASSERT_TRUE(d->Done());
  // Result() takes the value out of the future, so it works once per driver. With the future
  // empty, the driver's destructor sends no Ctrl-C.
  auto got = d->Result();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "s3cret pw");
  EXPECT_TRUE(d->screen().Finished());
  EXPECT_FALSE(d->screen().MouseEnabled());
}

TEST(PromptTest, EveryWayItEnds) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<Key> keys;            // pressed after typing
    bool ctrl_c;                      // then Ctrl-C
    bool cancel_ctx;                  // then the run context ends
    std::optional<std::string> want;  // nullopt: ErrPasswordEntryCancelled
  };
  // The focus runs field, Continue, Cancel: one Tab and Enter accepts, two Tabs and Enter cancels.
  // Three blanks come back untouched while an empty field counts as a cancelled entry, so the
  // secret must not be trimmed.
  const Case cases[] = {
      {"blanks are a secret", "   ", {Key::kTab, Key::kEnter}, false, false, "   "},
      {"Continue with an empty field", "", {Key::kEnter, Key::kEnter}, false, false, std::nullopt},
      {"Cancel", "pw", {Key::kTab, Key::kTab, Key::kEnter}, false, false, std::nullopt},
      {"Ctrl-C in the field", "pw", {}, true, false, std::nullopt},
      {"Ctrl-C on a button", "pw", {Key::kTab}, true, false, std::nullopt},
      {"Esc goes back to the field", "pw", {Key::kTab, Key::kEscape, Key::kEnter, Key::kEnter}, false, false, "pw"},
      {"Shift-Tab from Continue", "pw", {Key::kTab, Key::kBacktab}, true, false, std::nullopt},
      {"the run context ends", "pw", {}, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::WithCancel(Context::Background());
    auto d = Start(ctx);
    d->Type(c.typed);
    for (Key k : c.keys) d->Press(k);
    if (c.ctrl_c) d->CtrlC();
    if (c.cancel_ctx) {
      // First make sure the typed text alone leaves the prompt running for 100 ms; otherwise an
      // early end would pass for the effect of Cancel(). The prompt holds a copy of ctx, so the
      // copy has to see the cancellation.
      d->Settle();
      EXPECT_FALSE(d->Done(100ms));
      ctx.Cancel();
    }
    ASSERT_TRUE(d->Done(2s));
    auto got = d->Result();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ErrPasswordEntryCancelled);
      EXPECT_EQ(got.error().Text(), "password entry cancelled");
    }
  }
}

// Both calls run on the test's own thread with no driver to type at them, so each must return
// without input; a prompt that waited for a key would hang the test.
TEST(PromptTest, AlreadyCancelledContextAndBrokenScreen) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto s = std::make_shared<term::TestScreen>(40, 5);
  auto got = PromptPassword(ctx, "API key: ", s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrPasswordEntryCancelled);

  auto broken = std::make_shared<term::TestScreen>(40, 5);
  // The screen's error has to reach the caller unchanged, with no prefix, and not be turned into
  // ErrPasswordEntryCancelled.
  broken->FailInit(Error::New("no terminal"));
  auto failed = PromptPassword(Context(), "API key: ", broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no terminal");
}

}  // namespace
}  // namespace bl::ui
