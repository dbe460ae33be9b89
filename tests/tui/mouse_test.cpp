/*
 * Feeds raw mouse events to a MouseActionDeriver and checks which actions come out, and in which
 * order. An event carries only the cell, the buttons held and a time; presses, releases, clicks
 * and double-clicks come from comparing it with what went before. The steps of a case therefore
 * run in order on one deriver, and each case gets a new one so that no button or click carries
 * over.
 */
#include "tui/mouse.h"

#include <gtest/gtest.h>

#include <vector>

namespace bl::tui {
namespace {

using namespace std::chrono_literals;
using A = MouseAction;

// buttons is the full set held at that moment, not the change, so a release is an event with 0.
// Wheel steps are bits in the same mask.
term::MouseEvent Ev(int x, int y, uint16_t buttons, term::Time when, uint8_t mods = 0) {
  term::MouseEvent e;
  e.x = x;
  e.y = y;
  e.buttons = buttons;
  e.mods = mods;
  e.when = when;
  return e;
}

std::vector<int> Nums(const std::vector<A>& v) {
  std::vector<int> out;
  for (A a : v) out.push_back(static_cast<int>(a));
  return out;
}

TEST(MouseActionTest, Sequences) {
  const term::Time t0{std::chrono::seconds(100)};
  struct Step {
    int x, y;
    uint16_t buttons;
    std::chrono::milliseconds at;
    std::vector<int> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The 500 ms run from click to click, not from the press: clicks at 10 and 510 make a
  // double-click, at 10 and 511 two single ones. A first event yields a move even at cell 0,0. A
  // click needs the release on the press cell, but a double-click may span different rows.
  const Case cases[] = {
      {"left click on the press cell", {{5, 5, term::kButtonPrimary, 0ms, {0, 1}}, {5, 5, 0, 10ms, {2, 3}}}},
      {"release elsewhere: no click", {{5, 5, 1, 0ms, {0, 1}}, {6, 5, 1, 5ms, {0}}, {6, 5, 0, 10ms, {2}}}},
      {"drag back to the press cell still clicks",
       {{5, 5, 1, 0ms, {0, 1}}, {6, 5, 1, 5ms, {0}}, {5, 5, 0, 10ms, {0, 2, 3}}}},
      {"double-click within 500 ms",
       {{1, 1, 1, 0ms, {0, 1}}, {1, 1, 0, 10ms, {2, 3}}, {1, 1, 1, 400ms, {1}}, {1, 1, 0, 510ms, {2, 4}}}},
      {"exactly 500 ms is still a double-click",
       {{1, 1, 1, 0ms, {0, 1}}, {1, 1, 0, 0ms, {2, 3}}, {1, 1, 1, 490ms, {1}}, {1, 1, 0, 500ms, {2, 4}}}},
      {"more than 500 ms: two clicks",
       {{1, 1, 1, 0ms, {0, 1}}, {1, 1, 0, 10ms, {2, 3}}, {1, 1, 1, 400ms, {1}}, {1, 1, 0, 511ms, {2, 3}}}},
      {"a third click after a double is a click again",
       {{1, 1, 1, 0ms, {0, 1}},
        {1, 1, 0, 1ms, {2, 3}},
        {1, 1, 1, 2ms, {1}},
        {1, 1, 0, 3ms, {2, 4}},
        {1, 1, 1, 4ms, {1}},
        {1, 1, 0, 5ms, {2, 3}}}},
      {"double-click across rows and buttons",
       {{1, 1, 2, 0ms, {0, 9}}, {1, 1, 0, 1ms, {10, 11}}, {1, 4, 2, 100ms, {0, 9}}, {1, 4, 0, 101ms, {10, 12}}}},
      {"middle button", {{2, 2, term::kButtonMiddle, 0ms, {0, 5}}, {2, 2, 0, 1ms, {6, 7}}}},
      {"right button", {{2, 2, term::kButtonSecondary, 0ms, {0, 9}}, {2, 2, 0, 1ms, {10, 11}}}},
      {"wheel, no move on the same cell",
       {{3, 3, term::kWheelUp, 0ms, {0, 13}},
        {3, 3, term::kWheelDown, 1ms, {14}},
        {3, 3, term::kWheelLeft, 2ms, {15}},
        {3, 3, term::kWheelRight, 3ms, {16}}}},
      {"order within one event: move, left, middle, right, wheel",
       {{0,
         0,
         term::kButtonPrimary | term::kButtonMiddle | term::kButtonSecondary | term::kWheelUp,
         0ms,
         {0, 1, 5, 9, 13}},
        // One release of three buttons: the clicks share one timeline, so
        // the middle one is a double-click and the right one a click again.
        {0, 0, 0, 1ms, {2, 3, 6, 8, 10, 11}}}},
      {"release without a press", {{4, 4, 0, 0ms, {0}}}},
  };
  for (const auto& tc : cases) {
    MouseActionDeriver d;
    int i = 0;
    for (const auto& st : tc.steps) {
      EXPECT_EQ(Nums(d.Derive(Ev(st.x, st.y, st.buttons, t0 + st.at))), st.want) << tc.name << ", step " << i;
      i++;
    }
  }
}

// The Sequences table writes actions, and some buttons, as bare numbers, so its rows mean what
// their names say only while these values hold.
TEST(MouseActionTest, ActionNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(A::kMove), 0);
  EXPECT_EQ(static_cast<int>(A::kLeftDoubleClick), 4);
  EXPECT_EQ(static_cast<int>(A::kMiddleDown), 5);
  EXPECT_EQ(static_cast<int>(A::kRightClick), 11);
  EXPECT_EQ(static_cast<int>(A::kScrollRight), 16);
  EXPECT_EQ(term::kButtonPrimary, 1);
  EXPECT_EQ(term::kButtonSecondary, 2);
  EXPECT_EQ(term::kButtonMiddle, 4);
  EXPECT_EQ(term::kWheelUp, 256);
  EXPECT_EQ(term::kWheelDown, 512);
  EXPECT_EQ(term::kWheelLeft, 1024);
  EXPECT_EQ(term::kWheelRight, 2048);
}

}  // namespace
}  // namespace bl::tui
