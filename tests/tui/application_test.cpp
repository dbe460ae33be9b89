// The application with an in-memory screen: hooks, focus, the update queue,
// stopping, mouse routing and page focus hand-down.
#include "tui/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fixtures.h"
#include "tui/draw.h"
#include "tui/flex.h"
#include "tui/input_field.h"
#include "tui/list.h"
#include "tui/pages.h"
#include "tui/table.h"
#include "tui/text_view.h"
#include "tui_util.h"

namespace bl::tui {
namespace {

using namespace std::chrono_literals;
using namespace bl::tui::testing;
using term::Key;

// Records the keys it is given.
class KeyLog : public Box {
 public:
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn&) override {
    keys.push_back(ev.Name());
    return true;
  }
  std::vector<std::string> keys;
};

// A table with wheel and queue-click handling in front of its own, the way
// the main screen specialises widgets.
class WheelTable : public Table {
 public:
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override {
    bool inside = InRect(ev.x, ev.y);
    if (inside &&
        ((action == MouseAction::kLeftClick && (ev.mods & term::kModCtrl)) || action == MouseAction::kRightClick)) {
      queued.push_back(CellAt(ev.x, ev.y).first);
      return {true, nullptr};
    }
    if (inside && action == MouseAction::kScrollDown) {
      wheel++;
      return {true, nullptr};
    }
    return Table::HandleMouse(action, ev, set_focus);
  }
  std::vector<int> queued;
  int wheel = 0;
};

// Runs an application on its own thread over a test screen.
struct Running {
  std::shared_ptr<term::TestScreen> screen;
  Application app;
  std::thread loop;
  Error result;
  std::atomic<bool> done{false};

  explicit Running(int w = 40, int h = 10) : screen(std::make_shared<term::TestScreen>(w, h)) { app.SetScreen(screen); }
  void Start() {
    loop = std::thread([this] {
      result = app.Run();
      done = true;
    });
  }
  ~Running() {
    app.Stop();
    if (loop.joinable()) loop.join();
  }
  // Waits (on the loop's own schedule) until pred holds; false after 5 s.
  template <class F>
  bool WaitFor(F pred) {
    for (int i = 0; i < 500; i++) {
      bool ok = false;
      if (!app.QueueUpdate([&] { ok = pred(); })) return false;
      if (ok) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(ApplicationTest, InputCaptureSeesKeysFirstAndConsumedKeysStop) {
  Running r;
  auto log = std::make_shared<KeyLog>();
  std::vector<std::string> hooked;
  r.app.SetRoot(log);
  r.app.SetFocus(log);
  r.app.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    hooked.push_back(ev.Name());
    if (ev.IsRune('x')) return std::nullopt;            // consumed
    if (ev.IsRune('a')) return KeyEv(Key::kRune, 'b');  // changed on its way
    return ev;
  });
  r.Start();
  r.screen->InjectText("xay");
  ASSERT_TRUE(r.WaitFor([&] { return log->keys.size() == 2; }));
  EXPECT_EQ(hooked.size(), 3u);
  EXPECT_EQ(log->keys, (std::vector<std::string>{KeyEv(Key::kRune, 'b').Name(), KeyEv(Key::kRune, 'y').Name()}));
  int shows = r.screen->ShowCount();
  r.screen->InjectText("x");  // consumed, and the screen is redrawn all the same
  ASSERT_TRUE(r.WaitFor([&] { return hooked.size() == 4; }));
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->ShowCount() > shows; }));
  EXPECT_EQ(log->keys.size(), 2u);
}

TEST(ApplicationTest, CtrlCStopsUnlessTheHookTakesIt) {
  {
    Running r;
    r.Start();
    r.screen->InjectKey(Key::kCtrl, 'c', term::kModCtrl);
    r.loop.join();
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.screen->Finished());  // the terminal was given back
  }
  {
    Running r;
    int seen = 0;
    r.app.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
      if (ev.IsCtrl('c')) seen++;
      return std::nullopt;
    });
    r.Start();
    r.screen->InjectKey(Key::kCtrl, 'c', term::kModCtrl);
    ASSERT_TRUE(r.WaitFor([&] { return seen == 1; }));
    EXPECT_FALSE(r.done);
  }
}

TEST(ApplicationTest, UpdateFromAnotherThreadRunsOnTheLoopAndRedraws) {
  Running r;
  auto text = std::make_shared<TextView>();
  text->SetText("before");
  r.app.SetRoot(text);
  r.Start();
  std::thread::id loop_id, update_id;
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->Row(0).starts_with("before"); }));
  std::thread worker([&] {
    bool ran = r.app.QueueUpdate([&] {
      update_id = std::this_thread::get_id();
      text->SetText("after");
    });
    EXPECT_TRUE(ran);
    // Returned only after the update ran.
    EXPECT_NE(update_id, std::thread::id());
  });
  worker.join();
  r.app.QueueUpdate([&] { loop_id = std::this_thread::get_id(); });
  EXPECT_EQ(update_id, loop_id);
  EXPECT_NE(update_id, std::this_thread::get_id());
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->Row(0).starts_with("after"); }));
}

TEST(ApplicationTest, QueueUpdateOnTheLoopRunsAtOnce) {
  Running r;
  auto log = std::make_shared<KeyLog>();
  r.app.SetRoot(log);
  r.app.SetFocus(log);
  std::vector<int> order;
  r.app.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    order.push_back(1);
    EXPECT_TRUE(r.app.OnLoopThread());
    EXPECT_TRUE(r.app.QueueUpdate([&] { order.push_back(2); }));  // would deadlock if it waited
    r.app.Post([&] { order.push_back(4); });                      // runs later
    order.push_back(3);
    return ev;
  });
  r.Start();
  r.screen->InjectText("k");
  ASSERT_TRUE(r.WaitFor([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ApplicationTest, ManyWorkersFillTheQueueWithoutLosingUpdates) {
  Running r;
  r.Start();
  std::atomic<int> count{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < 100; i++) r.app.Post([&] { count++; });
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE(r.WaitFor([&] { return count == 800; }));
}

// A latch for handing control between the test and the loop.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Shows a number that other threads change, the way the main screen shows
// the player's state. The first frame drawn after Arm() reads the number,
// then waits for the test before it finishes.
class NumberView : public Box {
 public:
  void Draw(term::Screen& screen) override {
    int shown = number.load();
    if (armed.exchange(false)) {
      drawing.Open();
      finish.Wait();
    }
    PrintPlain(screen, std::to_string(shown), rect_.x, rect_.y, rect_.width, {});
  }
  void Arm() { armed = true; }
  std::atomic<int> number{0};
  std::atomic<bool> armed{false};
  Gate drawing, finish;
};

// True once the screen shows row 0 starting with want, polled from outside
// the loop so that the polling itself causes no frame.
bool Shows(Running& r, const std::string& want) {
  return bl::testing::WaitUntil([&] { return r.screen->Row(0).starts_with(want); }, std::chrono::seconds(5));
}

TEST(ApplicationTest, ARedrawAskedForWhileAFrameIsDrawnCausesAnotherFrame) {
  Running r;
  auto view = std::make_shared<NumberView>();
  r.app.SetRoot(view);
  r.Start();
  ASSERT_TRUE(Shows(r, "0"));
  view->Arm();
  r.app.Draw();
  view->drawing.Wait();  // the frame has read 0 and is still drawing
  view->number = 1;
  r.app.Draw();
  view->finish.Open();
  // Nothing else happens: only the request made during the frame can bring
  // the 1 on screen.
  EXPECT_TRUE(Shows(r, "1")) << r.screen->Row(0);
}

TEST(ApplicationTest, BeforeDrawRunsOnTheLoopAheadOfEveryFrame) {
  Running r;
  auto view = std::make_shared<NumberView>();
  std::atomic<int> state{0};
  std::atomic<int> hooks{0};
  std::atomic<bool> hook_off_loop{false};
  r.app.SetBeforeDraw([&] {
    if (!r.app.OnLoopThread()) hook_off_loop = true;
    hooks++;
    view->number = state.load();  // one snapshot per frame
  });
  r.app.SetRoot(view);
  r.Start();
  ASSERT_TRUE(Shows(r, "0"));
  for (int i = 1; i <= 3; i++) {
    state = i * 10;
    std::thread([&] { r.app.Draw(); }).join();  // the player's change callback
    ASSERT_TRUE(Shows(r, std::to_string(i * 10)));
  }
  EXPECT_FALSE(hook_off_loop);
  EXPECT_GE(hooks.load(), 4);
  EXPECT_LE(hooks.load(), r.screen->ShowCount());
}

TEST(ApplicationTest, PostAndDrawNeverWaitEvenWhenTheQueueIsFull) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.WaitFor([] { return true; }));
  Gate loop_busy, release;
  std::thread blocker([&] {
    r.app.QueueUpdate([&] {
      loop_busy.Open();
      release.Wait();
    });
  });
  loop_busy.Wait();
  // The loop is stuck; a producer holding its own lock posts far more than
  // the queue's size and asks for redraws.
  std::atomic<int> ran{0};
  std::atomic<bool> posted{false};
  std::mutex producer_lock;
  std::thread producer([&] {
    std::lock_guard lk(producer_lock);
    for (size_t i = 0; i < 3 * Application::kQueueSize; i++) {
      EXPECT_TRUE(r.app.Post([&] { ran++; }));
      r.app.Draw();
    }
    posted = true;
  });
  bool returned = bl::testing::WaitUntil([&] { return posted.load(); }, std::chrono::seconds(5));
  release.Open();
  producer.join();
  blocker.join();
  ASSERT_TRUE(returned) << "Post or Draw waited for the loop";
  ASSERT_TRUE(r.WaitFor([&] { return ran == int(3 * Application::kQueueSize); }));
}

TEST(ApplicationTest, StopFromAWorkerEndsRunAndReleasesWaiters) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.WaitFor([] { return true; }));
  std::atomic<bool> blocker_ran{false};
  // Block the loop so that later updates are still queued when it stops.
  std::thread stopper([&] {
    r.app.QueueUpdate([&] {
      blocker_ran = true;
      std::this_thread::sleep_for(100ms);
      r.app.Stop();
    });
  });
  while (!blocker_ran) std::this_thread::sleep_for(1ms);
  bool late_ran = false;
  bool late = r.app.QueueUpdate([&] { late_ran = true; });  // queued behind, never run
  stopper.join();
  r.loop.join();
  EXPECT_FALSE(late);
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(r.result);
  EXPECT_FALSE(r.app.QueueUpdate([] {}));  // after the end: refused at once
  EXPECT_FALSE(r.app.Post([] {}));
  r.app.Stop();  // harmless
}

TEST(ApplicationTest, StopBeforeRunAndScreenFailures) {
  {
    Running r;
    r.app.Stop();
    EXPECT_FALSE(r.app.Run());
    EXPECT_FALSE(r.screen->Initialized());
  }
  {
    Running r;
    Error boom = Error::New("no terminal");
    r.screen->FailInit(boom);
    EXPECT_TRUE(r.app.Run().Is(boom));
  }
  {
    Running r;
    r.Start();
    Error broken = Error::New("terminal gone");
    r.screen->InjectEvent(term::ErrorEvent{broken, term::Clock::now()});
    r.loop.join();
    EXPECT_TRUE(r.result.Is(broken));
    EXPECT_TRUE(r.screen->Finished());
  }
}

TEST(ApplicationTest, MouseModeIsPassedOnOnlyWhenItChanges) {
  Running r;
  r.app.EnableMouse(true);
  r.Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->MouseEnabled(); }));
  r.app.QueueUpdate([&] {
    r.app.EnableMouse(true);  // no change: nothing sent
    r.app.EnableMouse(false);
  });
  EXPECT_FALSE(r.screen->MouseEnabled());
  r.app.QueueUpdate([&] { r.app.EnableMouse(true); });
  EXPECT_TRUE(r.screen->MouseEnabled());
  EXPECT_EQ(r.screen->MouseRequests(), (std::vector<uint8_t>{term::kMouseAll, term::kMouseAll}));
}

TEST(ApplicationTest, ResizeRedrawsAtTheNewSize) {
  Running r(20, 5);
  auto box = std::make_shared<Box>();
  box->SetBorder(true);
  r.app.SetRoot(box);
  r.Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->Row(4).starts_with("└"); }));
  r.screen->SetSize(30, 8);
  // The screen has the new size at once; the resize event brings a full
  // repaint.
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->SyncCount() >= 1; }));
  ASSERT_TRUE(r.WaitFor([&] { return r.screen->Row(7).starts_with("└") && box->GetRect().width == 30; }));
}

TEST(ApplicationTest, PasteGoesToTheFocusedField) {
  Running r;
  auto field = std::make_shared<InputField>();
  r.app.SetRoot(field);
  r.app.SetFocus(field);
  int hooked = 0;
  r.app.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    hooked++;
    return ev;
  });
  r.Start();
  r.screen->InjectEvent(term::PasteEvent{true, term::Clock::now()});
  r.screen->InjectText("q key");
  r.screen->InjectKey(Key::kEnter);
  r.screen->InjectEvent(term::PasteEvent{false, term::Clock::now()});
  ASSERT_TRUE(r.WaitFor([&] { return field->GetText() == "q key"; }));
  EXPECT_EQ(hooked, 0);  // pasted text is not a key press
}

TEST(ApplicationTest, HidingTheFocusedPageHandsTheFocusDown) {
  Running r;
  auto tree = std::make_shared<List>();
  auto songs = std::make_shared<List>();
  auto left = std::make_shared<Flex>(Flex::Direction::kVertical);
  left->AddItem(tree, 0, 1, true);
  auto middle = std::make_shared<Flex>();
  middle->AddItem(left, 10, 0, true).AddItem(songs, 0, 1, false);
  auto main = std::make_shared<Flex>(Flex::Direction::kVertical);
  main->AddItem(middle, 0, 1, true);
  auto pages = std::make_shared<Pages>();
  pages->AddPage("main", main, true, true);
  r.app.SetRoot(pages);
  r.app.SetFocus(songs);  // not the page's own focus item
  r.Start();
  auto help = std::make_shared<TextView>();
  r.app.QueueUpdate([&] { pages->AddPage("help", help, true, true); });
  EXPECT_EQ(r.app.GetFocus(), help);  // on top: it takes the focus
  r.app.QueueUpdate([&] { pages->HidePage("help"); });
  EXPECT_EQ(r.app.GetFocus(), tree);  // main's chain of focus items
  EXPECT_FALSE(help->HasFocus());
  // A page added under an existing name replaces it.
  auto help2 = std::make_shared<TextView>();
  r.app.QueueUpdate([&] {
    pages->AddPage("help", help2, true, true);
    pages->AddPage("help", help, true, true);
  });
  EXPECT_EQ(pages->GetPageCount(), 2u);
  EXPECT_EQ(r.app.GetFocus(), help);
  // Hiding a page that does not hold the focus leaves the focus alone.
  r.app.QueueUpdate([&] {
    r.app.SetFocus(help);
    pages->HidePage("main");
  });
  EXPECT_EQ(r.app.GetFocus(), help);
}

struct MouseFixture : Running {
  std::shared_ptr<WheelTable> table = std::make_shared<WheelTable>();
  std::shared_ptr<List> list = std::make_shared<List>();
  std::vector<std::pair<int, int>> hook;  // action, buttons
  std::vector<int> clicked_rows;
  std::vector<int> selected_items;

  MouseFixture() : Running(40, 10) {
    table->SetSelectable(true, false);
    table->SetFixed(1, 0);
    table->SetBorder(true);
    table->SetCellText(0, 0, "Title");
    for (int r = 1; r <= 5; r++) {
      TableCell c("song " + std::to_string(r));
      c.clicked = [this, r] {
        clicked_rows.push_back(r);
        return false;
      };
      table->SetCell(r, 0, c);
    }
    table->Select(1, 0);
    for (int i = 0; i < 3; i++) list->AddItem("entry " + std::to_string(i));
    list->ShowSecondaryText(false);
    list->SetSelectedFunc([this](int i, const std::string&, const std::string&) { selected_items.push_back(i); });
    auto row = std::make_shared<Flex>();
    row->AddItem(table, 20, 0, false).AddItem(list, 0, 1, false);
    app.SetRoot(row);
    app.SetMouseCapture([this](const term::MouseEvent& ev, MouseAction a) {
      hook.emplace_back(static_cast<int>(a), ev.buttons);
      return std::make_pair(std::optional<term::MouseEvent>(ev), a);
    });
    app.EnableMouse(true);
  }
  void Inject(int x, int y, uint16_t buttons, uint8_t mods, term::Time when) {
    screen->InjectEvent(Mouse(x, y, buttons, mods, when));
  }
};

TEST(ApplicationMouseTest, ClickFocusesAndSelectsWidgetsUnderThePointer) {
  MouseFixture f;
  f.Start();
  term::Time t0 = term::Clock::now();
  f.Inject(5, 3, term::kButtonPrimary, 0, t0);  // table row 2 (border, header, row 1, row 2)
  f.Inject(5, 3, 0, 0, t0 + 10ms);
  ASSERT_TRUE(f.WaitFor([&] { return f.hook.size() == 4; }));
  EXPECT_EQ(f.hook, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 0}, {3, 0}}));
  EXPECT_EQ(f.app.GetFocus(), f.table);
  EXPECT_EQ(f.clicked_rows, std::vector<int>{2});
  EXPECT_EQ(f.table->GetSelection().first, 2);
  // A click on the list, more than 500 ms later.
  f.Inject(25, 1, term::kButtonPrimary, 0, t0 + 700ms);
  f.Inject(25, 1, 0, 0, t0 + 710ms);
  ASSERT_TRUE(f.WaitFor([&] { return f.selected_items.size() == 1; }));
  EXPECT_EQ(f.app.GetFocus(), f.list);
  EXPECT_EQ(f.list->GetCurrentItem(), 1);
}

TEST(ApplicationMouseTest, CtrlClickAndRightClickArriveWithModifiersAndNumbers) {
  MouseFixture f;
  f.Start();
  term::Time t0 = term::Clock::now();
  // Ctrl counts when held at the release.
  f.Inject(5, 4, term::kButtonPrimary, 0, t0);
  f.Inject(5, 4, 0, term::kModCtrl, t0 + 10ms);
  f.Inject(6, 5, term::kButtonSecondary, 0, t0 + 600ms);
  f.Inject(6, 5, 0, 0, t0 + 610ms);
  ASSERT_TRUE(f.WaitFor([&] { return f.table->queued.size() == 2; }));
  EXPECT_EQ(f.table->queued, (std::vector<int>{3, 4}));
  EXPECT_TRUE(f.clicked_rows.empty());          // the table's own click did not run
  EXPECT_EQ(f.table->GetSelection().first, 1);  // nor did the selection move
  EXPECT_EQ(f.app.GetFocus(), f.table);         // the press still focused it
  std::vector<int> actions;
  for (auto [a, b] : f.hook) actions.push_back(a);
  EXPECT_EQ(actions, (std::vector<int>{0, 1, 2, 3, 0, 9, 10, 11}));
}

TEST(ApplicationMouseTest, DoubleClickTimingComesFromTimestamps) {
  MouseFixture f;
  f.Start();
  // Timestamps far from the clock: only their difference counts.
  term::Time t0{std::chrono::hours(1)};
  f.Inject(6, 5, term::kButtonSecondary, 0, t0);
  f.Inject(6, 5, 0, 0, t0 + 10ms);
  f.Inject(6, 3, term::kButtonSecondary, 0, t0 + 300ms);
  f.Inject(6, 3, 0, 0, t0 + 310ms);  // a double-click: nobody queues it
  f.Inject(6, 3, term::kButtonSecondary, 0, t0 + 2s);
  f.Inject(6, 3, 0, 0, t0 + 2s);
  ASSERT_TRUE(f.WaitFor([&] { return f.hook.size() >= 11; }));
  std::vector<int> actions;
  for (auto [a, b] : f.hook) actions.push_back(a);
  EXPECT_EQ(actions, (std::vector<int>{0, 9, 10, 11, 0, 9, 10, 12, 9, 10, 11}));
  EXPECT_EQ(f.table->queued, (std::vector<int>{4, 2}));
}

TEST(ApplicationMouseTest, WheelGoesToTheWidgetUnderThePointerAndHookCanConsume) {
  MouseFixture f;
  f.app.SetMouseCapture([&f](const term::MouseEvent& ev, MouseAction a) {
    f.hook.emplace_back(static_cast<int>(a), ev.buttons);
    if (a == MouseAction::kScrollUp) return std::make_pair(std::optional<term::MouseEvent>(), a);
    return std::make_pair(std::optional<term::MouseEvent>(ev), a);
  });
  f.Start();
  term::Time t0 = term::Clock::now();
  f.Inject(0, 0, term::kWheelDown, 0, t0);  // the table's border counts as the table
  f.Inject(0, 0, term::kWheelUp, 0, t0);    // taken by the hook
  f.Inject(30, 2, term::kWheelDown, 0, t0);
  ASSERT_TRUE(f.WaitFor([&] { return f.hook.size() == 5; }));
  EXPECT_EQ(f.hook, (std::vector<std::pair<int, int>>{{0, 512}, {14, 512}, {13, 256}, {0, 512}, {14, 512}}));
  EXPECT_EQ(f.table->wheel, 1);
  EXPECT_EQ(f.app.GetFocus(), nullptr);  // the wheel never moves the focus
}

}  // namespace
}  // namespace bl::tui
