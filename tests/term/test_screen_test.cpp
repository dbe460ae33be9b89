/*
 * Drives the in-memory screen through drawing, mode switches, event input and shutdown, and reads
 * back what it recorded. Drawn cells reach Row, Find and Text only after Show, while injected
 * keys, mouse reports and resizes wait in one queue until PollEvent takes them. Key names are
 * checked on their own at the end.
 */
#include "term/test_screen.h"

#include <gtest/gtest.h>

#include <thread>

namespace bl::term {
namespace {

using namespace std::chrono_literals;

void Print(Screen& s, int x, int y, std::u32string_view text, Style st = {}) {
  for (char32_t r : text) {
    s.SetContent(x, y, r, {}, st);
    // Code points from 0x1100 up count as two cells, enough for the text here; a combining mark
    // such as 0x301 would move on by a cell, so it goes through SetContent with its base letter
    // instead.
    x += r >= 0x1100 ? 2 : 1;
  }
}

TEST(TestScreen, ShowsWhatWasDrawnAfterShow) {
  TestScreen s(12, 3);
  ASSERT_FALSE(s.Init());
  Print(s, 0, 0, U"hi 漢字");
  const char32_t acute[] = {0x301};
  s.SetContent(0, 1, U'e', acute, Style{}.Bold());
  EXPECT_EQ(s.Row(0), "            ");  // not shown yet
  s.Show();
  EXPECT_EQ(s.Row(0), "hi 漢字     ");
  EXPECT_EQ(s.Row(1), "e\u0301           ");
  EXPECT_TRUE(s.ShownStyle(0, 1).Has(kAttrBold));
  EXPECT_EQ(s.ShownCell(3, 0).width, 2);
  EXPECT_EQ(s.ShownCell(4, 0).width, 0);
  // Find answers in cells, not bytes: h, i and the space fill 0 to 2, 漢 fills 3 and 4, so 字 starts
  // at 5.
  EXPECT_EQ(s.Find("字"), std::make_pair(5, 0));
  EXPECT_EQ(s.Find("nope"), std::make_pair(-1, -1));
  EXPECT_EQ(s.Text(), "hi 漢字     \ne\u0301           \n            ");
  EXPECT_EQ(s.ShowCount(), 1);
}

TEST(TestScreen, ObservableState) {
  TestScreen s;
  s.EnableMouse(kMouseButtonEvents | kMouseDragEvents);
  EXPECT_TRUE(s.MouseEnabled());
  EXPECT_EQ(s.MouseKinds(), kMouseButtonEvents | kMouseDragEvents);
  s.EnableMouse(kMouseAll);
  EXPECT_EQ(s.MouseKinds(), kMouseButtonEvents | kMouseDragEvents | kMouseMotionEvents);
  EXPECT_EQ(s.MouseRequests(), (std::vector<uint8_t>{kMouseButtonEvents | kMouseDragEvents, kMouseAll}));
  s.DisableMouse();
  EXPECT_FALSE(s.MouseEnabled());
  s.ShowCursor(3, 4);
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(s.CursorPos(), std::make_pair(3, 4));
  s.HideCursor();
  EXPECT_FALSE(s.CursorVisible());
  s.EnablePaste();
  EXPECT_TRUE(s.PasteEnabled());
  s.FailInit(Error::New("no terminal"));
  EXPECT_EQ(s.Init().Text(), "no terminal");
}

TEST(TestScreen, EventsInOrderAndResize) {
  TestScreen s(10, 4);
  s.InjectText("aé");
  s.InjectKey(Key::kCtrl, U'c');
  s.InjectMouse(2, 3, kButtonPrimary, kModCtrl);
  s.SetSize(20, 6);
  // Two runes, since é is two bytes but one key, plus the control key, the mouse report and the
  // resize that SetSize queues.
  EXPECT_EQ(s.Pending(), 5u);
  EXPECT_TRUE(std::get<KeyEvent>(*s.PollEvent()).IsRune(U'a'));
  EXPECT_TRUE(std::get<KeyEvent>(*s.PollEvent()).IsRune(U'é'));
  auto ctrl = std::get<KeyEvent>(*s.PollEvent());
  EXPECT_TRUE(ctrl.IsCtrl(U'c'));
  EXPECT_TRUE(ctrl.mods & kModCtrl);
  auto m = std::get<MouseEvent>(*s.PollEvent());
  EXPECT_EQ(m.buttons, kButtonPrimary);
  EXPECT_EQ(m.mods, kModCtrl);
  auto r = std::get<ResizeEvent>(*s.PollEvent());
  EXPECT_EQ(r.width, 20);
  EXPECT_EQ(s.Size(), std::make_pair(20, 6));
  EXPECT_FALSE(s.PollEventFor(10ms).has_value());
}

TEST(TestScreen, PostWakesPollAndFiniEndsIt) {
  TestScreen s;
  std::thread t([&] {
    // The delay gives PollEvent time to block first, so that the post has to wake it.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s.PostEvent(InterruptEvent{42, Clock::now()}));
  });
  auto ev = s.PollEvent();
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable would end the whole process.
  t.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::any_cast<int>(std::get<InterruptEvent>(*ev).data), 42);
  std::thread f([&] {
    std::this_thread::sleep_for(10ms);
    s.Fini();
  });
  EXPECT_FALSE(s.PollEvent().has_value());
  f.join();
  EXPECT_TRUE(s.Finished());
  EXPECT_TRUE(s.Init().Is(ErrScreenClosed));
}

TEST(KeyName, Names) {
  EXPECT_EQ(KeyName(Key::kRune, U'x', kModAlt), "Alt+Rune[x]");
  // The key is already a control key, so kModCtrl adds no second Ctrl, and the letter is shown in
  // upper case.
  EXPECT_EQ(KeyName(Key::kCtrl, U'c', kModCtrl), "Ctrl+C");
  EXPECT_EQ(KeyName(Key::kUp, 0, kModCtrl | kModShift), "Ctrl+Shift+Up");
  EXPECT_EQ(KeyName(Key::kF12, 0, 0), "F12");
  EXPECT_EQ(KeyName(Key::kEscape, 0, 0), "Esc");
}

}  // namespace
}  // namespace bl::term
