// The mouse panes, the seek bar, the hook with its debug log, the mouse
// screen wrapper and the log's safe opening.
#include "ui/mouse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "term/memory_tty.h"
#include "term/terminfo_screen.h"
#include "term/test_screen.h"
#include "tui/application.h"
#include "tui/flex.h"

namespace bl::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tui::MouseAction;

// Checks the mouse code from widgets down to the terminal. Panes feeds raw events through the
// action deriver into a small layout and records what the callbacks report, while the log tests
// pass derived actions through CaptureMouse and read back the file it writes. The screen tests
// look at which mouse reports MouseScreen asks of the screen it wraps, and the last tests fork
// children, most of them on a pseudo-terminal, that report through their exit codes. Pane and hook
// tests choose their own event times, so click intervals don't depend on the speed of the machine.
// The log's path and switch come from the environment, so those variables must be set before the
// log is opened.
constexpr uint16_t kL = term::kButtonPrimary;
constexpr uint16_t kR = term::kButtonSecondary;
constexpr uint16_t kUp = term::kWheelUp;
constexpr uint16_t kDown = term::kWheelDown;
constexpr uint8_t kCtrl = term::kModCtrl;

// The main screen's panes in miniature, 100 columns wide: the two-row bar on
// top, then Library, Playlists, Songs and Queue side by side, each 25 wide
// with a border, on rows 2 to 11. Mouse events go through the toolkit's
// action deriver and the layout as in the application; every callback is
// recorded as a line.
struct Panes {
  std::shared_ptr<tui::Widget> focused;
  // Handed to the widgets as the one way to move the focus. It captures this, so a Panes must stay
  // where it was built.
  tui::SetFocusFn set_focus;
  std::shared_ptr<SeekBar> bar = NewSeekBar(nullptr);
  std::shared_ptr<WheelTree> tree = std::make_shared<WheelTree>();
  std::shared_ptr<WheelList> playlists = std::make_shared<WheelList>();
  std::shared_ptr<WheelTable> songs = std::make_shared<WheelTable>();
  std::shared_ptr<WheelList> queue = std::make_shared<WheelList>();
  std::shared_ptr<tui::Flex> root = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
  term::TestScreen screen{100, 12};
  tui::MouseActionDeriver deriver;
  // Events are stamped as offsets from this fixed point, so the gap between two clicks is exactly
  // what a case states.
  term::Time t0{std::chrono::seconds(1000)};
  // Lines stand in the order the callbacks ran. Comparing the whole vector catches an extra call
  // as well as a missing one.
  std::vector<std::string> calls;

  Panes() {
    set_focus = [this](std::shared_ptr<tui::Widget> w) {
      // Focusing the focused widget again is a no-op, so it gets no stray Blur and Focus. Below,
      // focused is updated before Focus runs, so a widget that hands the focus on from there finds
      // the new state.
      if (focused == w) return;
      if (focused) focused->Blur();
      focused = w;
      if (w) w->Focus(set_focus);
    };
    bar->SetText("[yellow]Song[-] 1:00 / 3:20");
    bar->on_seek = [this](double f) { calls.push_back(fmt::format("seek {:.2f}", f)); };
    auto top = tui::TreeNode::New("Artists");
    for (const char* a : {"Abba", "Blur", "Cream"}) top->AddChild(tui::TreeNode::New(a));
    // With the border on row 2, the root is on row 3 and the artists on rows 4 to 6, so a click at
    // y 5 opens Blur.
    tree->SetRoot(top).SetCurrentNode(top);
    tree->SetBorder(true);
    tree->SetSelectedFunc([this](const std::shared_ptr<tui::TreeNode>& n) { calls.push_back("open " + n->GetText()); });
    tree->on_wheel = [this](int s) { calls.push_back(fmt::format("tree wheel {:+d}", s)); };
    playlists->SetBorder(true);
    playlists->ShowSecondaryText(false);
    for (const char* p : {"Mix", "Jazz"}) playlists->AddItem(p);
    playlists->on_wheel = [this](int s) { calls.push_back(fmt::format("playlists wheel {:+d}", s)); };
    songs->SetBorder(true);
    songs->SetSelectable(true, false).SetFixed(1, 0);
    songs->SetCellText(0, 0, "Title");
    for (int r = 1; r <= 3; ++r) {
      tui::TableCell c(fmt::format("Song {}", r));
      // Captures r by value because the loop variable is gone when the click comes. After the
      // false returned here the click still selects the row, which the plain-click case relies on.
      c.clicked = [this, r] {
        calls.push_back(fmt::format("play {}", r));
        return false;
      };
      songs->SetCell(r, 0, c);
    }
    // Row 0 is the header, so the selection starts on the first song. A case that expects song_row
    // 1 therefore says that the selection did not move.
    songs->Select(1, 0);
    songs->on_wheel = [this](int s) { calls.push_back(fmt::format("songs wheel {:+d}", s)); };
    songs->on_queue_click = [this](int row) { calls.push_back(fmt::format("queue row {}", row)); };
    queue->SetBorder(true);
    queue->ShowSecondaryText(false);
    // There is no header here: the entries are on rows 3 to 5, and a click at y 4 is entry 1,
    // counted from 0.
    for (const char* q : {"One", "Two", "Three"}) queue->AddItem(q);
    queue->SetSelectedFunc(
        [this](int i, const std::string&, const std::string&) { calls.push_back(fmt::format("play entry {}", i)); });
    queue->on_wheel = [this](int s) { calls.push_back(fmt::format("queue wheel {:+d}", s)); };
    auto row = std::make_shared<tui::Flex>();
    row->AddItem(tree, 25, 0, true).AddItem(playlists, 25, 0, false).AddItem(songs, 25, 0, false);
    row->AddItem(queue, 25, 0, false);
    root->AddItem(bar, 2, 0, false).AddItem(row, 0, 1, true);
    root->Attach(set_focus);
    set_focus(tree);
    // Events find their pane by the rectangles that drawing lays out, so one Draw has to come
    // before the first event.
    Draw();
  }

  void Draw() {
    screen.Clear();
    root->SetRect(0, 0, 100, 12);
    root->Draw(screen);
    screen.Show();
  }

  void Mouse(int x, int y, uint16_t buttons, uint8_t mods, std::chrono::milliseconds at) {
    term::MouseEvent ev;
    ev.x = x;
    ev.y = y;
    ev.buttons = buttons;
    ev.mods = mods;
    ev.when = t0 + at;
    // One event can stand for several actions, such as a pointer move and a press, or a release
    // and a click. They go to the root in the order derived, and the redraw afterwards lets a test
    // read the effect from the screen.
    for (MouseAction a : deriver.Derive(ev)) root->HandleMouse(a, ev, set_focus);
    Draw();
  }

  // Names the bar too, although no case expects it, so that a bar that took the focus would show
  // up by name in the failure.
  std::string Focus() const {
    if (focused == tree) return "tree";
    if (focused == playlists) return "playlists";
    if (focused == songs) return "songs";
    if (focused == queue) return "queue";
    if (focused == bar) return "bar";
    return "none";
  }
};

// One raw mouse report. The buttons are those held at that moment, so a click takes two entries,
// the second with buttons 0 for the release.
struct Ev {
  int x, y;
  uint16_t buttons;
  uint8_t mods;
  std::chrono::milliseconds at;
};

struct Case {
  const char* name;
  std::vector<Ev> events;
  std::vector<std::string> calls;
  const char* focus;  // afterwards
  int song_row;       // the Songs selection afterwards
};

// Songs: rows 2 (top border), 3 (header), 4-6 (songs 1-3), 11 (bottom
// border), x 50-74. Queue: x 75-99. Bar: rows 0-1.
TEST(MousePanesTest, Sequences) {
  // In the Songs pane, table row is y minus 3: y 3 is the header (0), y 5 is song 2, while y 9 and
  // the border at y 11 hold no row and give -1. The bar reports x divided by its width, so column
  // 99 of 100 gives 0.99, and a drag from 10 to 20 reports only the press, 0.10. Clicks 100, 200
  // or 300 ms apart count as one, and clicks 600 ms apart as two.
  const Case cases[] = {
      {"wheel over the Queue while the Library has the focus",
       {{80, 5, kDown, 0, 0ms}, {80, 5, kUp, 0, 10ms}},
       {"queue wheel +1", "queue wheel -1"},
       "tree",
       1},
      {"wheel over each pane",
       {{10, 5, kDown, 0, 0ms}, {30, 5, kUp, 0, 5ms}, {60, 5, kDown, 0, 9ms}},
       {"tree wheel +1", "playlists wheel -1", "songs wheel +1"},
       "tree",
       1},
      {"wheel over top and bottom borders counts as over the pane",
       {{60, 2, kUp, 0, 0ms}, {30, 11, kDown, 0, 5ms}, {50, 7, kDown, 0, 9ms}, {99, 11, kUp, 0, 12ms}},
       {"songs wheel -1", "playlists wheel +1", "songs wheel +1", "queue wheel -1"},
       "tree",
       1},
      {"plain click on a song plays it and selects it",
       {{55, 5, kL, 0, 0ms}, {55, 5, 0, 0, 50ms}},
       {"play 2"},
       "songs",
       2},
      {"Ctrl-click queues without playing or selecting; the press focuses",
       {{55, 6, kL, kCtrl, 0ms}, {55, 6, 0, kCtrl, 50ms}},
       {"queue row 3"},
       "songs",
       1},
      {"Ctrl counts when held at the release",
       {{55, 5, kL, 0, 0ms}, {55, 5, 0, kCtrl, 50ms}},
       {"queue row 2"},
       "songs",
       1},
      {"Ctrl held only at the press is a plain click",
       {{55, 5, kL, kCtrl, 0ms}, {55, 5, 0, 0, 50ms}},
       {"play 2"},
       "songs",
       2},
      {"right-click queues without focus or selection",
       {{55, 4, kR, 0, 0ms}, {55, 4, 0, 0, 50ms}},
       {"queue row 1"},
       "tree",
       1},
      {"right-click on the header row", {{55, 3, kR, 0, 0ms}, {55, 3, 0, 0, 50ms}}, {"queue row 0"}, "tree", 1},
      {"right-click below the last song", {{55, 9, kR, 0, 0ms}, {55, 9, 0, 0, 50ms}}, {"queue row -1"}, "tree", 1},
      {"right-click on the border", {{55, 11, kR, 0, 0ms}, {55, 11, 0, 0, 50ms}}, {"queue row -1"}, "tree", 1},
      {"Ctrl-click below the last song",
       {{60, 8, kL, kCtrl, 0ms}, {60, 8, 0, kCtrl, 9ms}},
       {"queue row -1"},
       "songs",
       1},
      {"two quick Ctrl-clicks queue once, even on another row",
       {{55, 4, kL, kCtrl, 0ms}, {55, 4, 0, kCtrl, 20ms}, {55, 6, kL, kCtrl, 200ms}, {55, 6, 0, kCtrl, 220ms}},
       {"queue row 1"},
       "songs",
       1},
      {"two quick right-clicks queue once",
       {{55, 4, kR, 0, 0ms}, {55, 4, 0, 0, 20ms}, {55, 5, kR, 0, 300ms}, {55, 5, 0, 0, 320ms}},
       {"queue row 1"},
       "tree",
       1},
      {"two Ctrl-clicks far enough apart both queue",
       {{55, 4, kL, kCtrl, 0ms}, {55, 4, 0, kCtrl, 20ms}, {55, 5, kL, kCtrl, 600ms}, {55, 5, 0, kCtrl, 620ms}},
       {"queue row 1", "queue row 2"},
       "songs",
       1},
      {"a second click within 500 ms does not start the song again",
       {{55, 5, kL, 0, 0ms}, {55, 5, 0, 0, 20ms}, {55, 5, kL, 0, 100ms}, {55, 5, 0, 0, 120ms}},
       {"play 2"},
       "songs",
       2},
      {"click on a queue entry plays it", {{80, 4, kL, 0, 0ms}, {80, 4, 0, 0, 9ms}}, {"play entry 1"}, "queue", 1},
      {"click on an artist opens it", {{5, 5, kL, 0, 0ms}, {5, 5, 0, 0, 9ms}}, {"open Blur"}, "tree", 1},
      {"bar press at the first column", {{0, 0, kL, 0, 0ms}}, {"seek 0.00"}, "tree", 1},
      {"bar press at the last column of 100", {{99, 0, kL, 0, 0ms}}, {"seek 0.99"}, "tree", 1},
      {"second row of the bar alike, seek on the press only",
       {{50, 1, kL, 0, 0ms}, {50, 1, 0, 0, 10ms}},
       {"seek 0.50"},
       "tree",
       1},
      {"drag over the bar seeks once",
       {{10, 1, kL, 0, 0ms}, {20, 1, kL, 0, 10ms}, {20, 1, 0, 0, 20ms}},
       {"seek 0.10"},
       "tree",
       1},
      {"wheel over the bar is taken and does nothing", {{50, 0, kDown, 0, 0ms}, {50, 1, kUp, 0, 5ms}}, {}, "tree", 1},
      {"right press over the bar does nothing", {{50, 0, kR, 0, 0ms}, {50, 0, 0, 0, 5ms}}, {}, "tree", 1},
  };
  for (const auto& tc : cases) {
    // A new set of panes for each case, because focus, selection and the time of the last click
    // would otherwise carry over into the next.
    Panes p;
    for (const Ev& e : tc.events) p.Mouse(e.x, e.y, e.buttons, e.mods, e.at);
    EXPECT_EQ(p.calls, tc.calls) << tc.name;
    EXPECT_EQ(p.Focus(), tc.focus) << tc.name;
    EXPECT_EQ(p.songs->GetSelection().first, tc.song_row) << tc.name;
  }
}

TEST(MousePanesTest, WheelMovesNothingButTheCallback) {
  Panes p;
  // Long enough to scroll.
  for (int i = 0; i < 30; ++i) p.queue->AddItem(fmt::format("Extra {}", i));
  // The queue now has 33 entries for the 8 rows inside its border. Row 3 is the first of those
  // rows, so scrolling by even one entry changes its text.
  p.Draw();
  std::string before = p.screen.Row(3);
  p.Mouse(80, 5, kDown, 0, 0ms);
  EXPECT_EQ(p.screen.Row(3), before) << "the view moves only when the selection does";
  // Without a callback the list scrolls the way the toolkit's does.
  p.queue->on_wheel = nullptr;
  p.Mouse(80, 5, kDown, 0, 10ms);
  EXPECT_NE(p.screen.Row(3), before);
  // Still one line: the second wheel event found no callback and went to the list's own scrolling.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"queue wheel +1"}));
}

TEST(MousePanesTest, BarWithoutCallbackOrWidth) {
  Panes p;
  // Without a callback the press must neither crash nor reach another pane, and the focus stays on
  // the tree.
  p.bar->on_seek = nullptr;
  p.Mouse(10, 0, kL, 0, 0ms);
  EXPECT_EQ(p.Focus(), "tree") << "the bar never takes the focus";
  EXPECT_TRUE(p.calls.empty());
  // A bar with no width takes nothing.
  auto bar = NewSeekBar([&](double) { p.calls.push_back("seek"); });
  // The fraction is a column divided by the width, so a width of 0 has no answer. The bar must
  // leave the event unconsumed and not call back.
  bar->SetRect(0, 0, 0, 2);
  term::MouseEvent ev;
  EXPECT_FALSE(bar->HandleMouse(MouseAction::kLeftDown, ev, p.set_focus).consumed);
  EXPECT_TRUE(p.calls.empty());
  // Outside its rectangle the bar takes nothing.
  bar->SetRect(0, 0, 10, 2);
  // The rectangle covers rows 0 and 1, so y 2 is the first row outside it and y 1 the last inside.
  ev.y = 2;
  EXPECT_FALSE(bar->HandleMouse(MouseAction::kLeftDown, ev, p.set_focus).consumed);
  ev.y = 1;
  EXPECT_TRUE(bar->HandleMouse(MouseAction::kLeftDown, ev, p.set_focus).consumed);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"seek"}));
}

TEST(MousePanesTest, SeekBarShowsColourTags) {
  Panes p;
  // The tags [yellow] and [-] take up no columns: the visible text is 16 characters, and the 17th
  // is the blank after it.
  EXPECT_EQ(p.screen.Row(0).substr(0, 17), "Song 1:00 / 3:20 ");
  EXPECT_FALSE(p.bar->HasBorder());
}

// ------------------------------------------------------------------ log

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "bl-mouse-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with "" alone does not
// show that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// next open.
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value removes the variable, which is a different case from setting it to an empty
  // string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may not survive the change
    // made next.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left empty. Objects for the same name
  // in nested scopes unwind in reverse order, each restoring what it found.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

mode_t Mode(const fs::path& p) {
  struct stat st;
  // lstat looks at the entry itself, not at what a link points to. The mask drops the file type
  // and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(MouseLogTest, ClickWritesThreeLinesByteForByte) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  ScopedEnv on("BRASSLEAF_MOUSE_DEBUG", "1");
  ScopedEnv term("TERM", "xterm-256color");
  EXPECT_EQ(MouseLogPath(), (dir.path() / "brassleaf-mouse.log").string());
  MouseHookState st;
  st.mouse_log = OpenMouseLog();
  ASSERT_NE(st.mouse_log, nullptr);
  EXPECT_EQ(Mode(dir.path() / "brassleaf-mouse.log"), 0600u);

  // The application's order: derive the actions, then the hook sees each.
  tui::MouseActionDeriver d;
  std::vector<int> passed;
  auto send = [&](int x, int y, uint16_t b, std::chrono::milliseconds at) {
    term::MouseEvent ev;
    ev.x = x;
    ev.y = y;
    ev.buttons = b;
    ev.when = term::Time{} + 10s + at;
    for (MouseAction a : d.Derive(ev)) {
      // The hook may watch but not interfere: the event must come back present and unchanged, and
      // the action it returns is collected for the check below.
      auto [out, act] = CaptureMouse(st, ev, a);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->x, x);
      EXPECT_EQ(out->buttons, b);
      passed.push_back(static_cast<int>(act));
    }
  };
  send(5, 3, kL, 0ms);  // move first: the pointer came from elsewhere
  send(5, 3, 0, 40ms);
  send(5, 3, kL, 900ms);  // a click on the cell of the previous event
  send(5, 3, 0, 950ms);
  // TERM disappears between two events while the log stays open. The last lines then start with a
  // bare "TERM=", which shows that the variable is read for each line and not once at opening.
  ScopedEnv term2("TERM", nullptr);
  send(7, 4, kUp, 2000ms);
  st.mouse_log->Close();
  // The first press gives 0 and 1, a move and then the press, and its release 2 and 3. The second
  // press starts at 1 because the pointer is already on that cell, and 900 ms is late enough for a
  // plain click again. The wheel event is on a new cell, so a move precedes its 13.
  EXPECT_EQ(passed, (std::vector<int>{0, 1, 2, 3, 1, 2, 3, 0, 13}));
  // The first press still prints down=(0,0): a line is written with the position known before the
  // event, and the press is stored afterwards. The release is the first to show down=(5,3).
  EXPECT_EQ(ReadFile(dir.path() / "brassleaf-mouse.log"),
            "TERM=xterm-256color action=0 buttons=1 pos=(5,3) down=(0,0)\n"
            "TERM=xterm-256color action=1 buttons=1 pos=(5,3) down=(0,0)\n"
            "TERM=xterm-256color action=2 buttons=0 pos=(5,3) down=(5,3)\n"
            "TERM=xterm-256color action=3 buttons=0 pos=(5,3) down=(5,3)\n"
            "TERM=xterm-256color action=1 buttons=1 pos=(5,3) down=(5,3)\n"
            "TERM=xterm-256color action=2 buttons=0 pos=(5,3) down=(5,3)\n"
            "TERM=xterm-256color action=3 buttons=0 pos=(5,3) down=(5,3)\n"
            "TERM= action=0 buttons=256 pos=(7,4) down=(5,3)\n"
            "TERM= action=13 buttons=256 pos=(7,4) down=(5,3)\n");
  // The wheel event at (7,4) has not replaced the position of the last press.
  EXPECT_EQ(st.down_x, 5);
  EXPECT_EQ(st.down_y, 3);
}

TEST(MouseLogTest, OffWithoutTheVariable) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  WriteFile(dir.path() / "brassleaf-mouse.log", "kept");
  // Unset and empty both mean off. The cast gives the list a single element type, which nullptr
  // and a literal would not agree on.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv on("BRASSLEAF_MOUSE_DEBUG", v);
    EXPECT_EQ(OpenMouseLog(), nullptr);
    // Being off must also mean that an existing log is not emptied.
    EXPECT_EQ(ReadFile(dir.path() / "brassleaf-mouse.log"), "kept");
  }
  fs::remove(dir.path() / "brassleaf-mouse.log");
  ScopedEnv off("BRASSLEAF_MOUSE_DEBUG", nullptr);
  EXPECT_EQ(OpenMouseLog(), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "brassleaf-mouse.log"));
  // The hook without a log only keeps the press.
  MouseHookState st;
  term::MouseEvent ev;
  ev.x = 3;
  ev.y = 9;
  CaptureMouse(st, ev, MouseAction::kLeftDown);
  EXPECT_EQ(st.down_x, 3);
  EXPECT_EQ(st.down_y, 9);
}

TEST(MouseLogTest, DefaultDirectory) {
  // An empty TMPDIR counts as unset. Taken literally it would put the log in the root directory.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv tmp("TMPDIR", v);
    EXPECT_EQ(MouseLogPath(), "/tmp/brassleaf-mouse.log");
  }
}

TEST(MouseLogTest, RefusesWhatIsNotItsOwnFile) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  // The switch is on for a value other than "1" too, so the refusals below come from the file and
  // not from the variable.
  ScopedEnv on("BRASSLEAF_MOUSE_DEBUG", "yes");
  const fs::path log = dir.path() / "brassleaf-mouse.log";
  const fs::path victim = dir.path() / "victim";

  // A planted link to one of the user's files.
  WriteFile(victim, "precious");
  fs::create_symlink(victim, log);
  EXPECT_EQ(OpenMouseLog(), nullptr);
  EXPECT_EQ(ReadFile(victim), "precious");
  fs::remove(log);

  // A dangling link: nothing is created where it points.
  fs::create_symlink(dir.path() / "made", log);
  // A plain creating open would follow the link and make the target, so the missing file is
  // checked as well as the null result.
  EXPECT_EQ(OpenMouseLog(), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
  fs::remove(log);

  // A second name of the user's file.
  fs::create_hard_link(victim, log);
  // A hard link is a regular file with the right owner and no link to follow. What gives it away
  // is its link count of 2.
  EXPECT_EQ(OpenMouseLog(), nullptr);
  EXPECT_EQ(ReadFile(victim), "precious");
  fs::remove(log);

  // A fifo: refused at once, without waiting for a reader.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Opening a fifo for writing normally blocks until somebody reads, so an open that waits would
  // hang the test on this line.
  EXPECT_EQ(OpenMouseLog(), nullptr);
  fs::remove(log);

  // A directory.
  fs::create_directory(log);
  EXPECT_EQ(OpenMouseLog(), nullptr);
  fs::remove(log);

  // Someone else's file (only root can make one here).
  if (::geteuid() == 0) {
    WriteFile(log, "theirs");
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenMouseLog(), nullptr);
    EXPECT_EQ(ReadFile(log), "theirs");
    fs::remove(log);
  }

  // The user's own earlier log is emptied and made private again.
  WriteFile(log, "old lines\n");
  ::chmod(log.c_str(), 0644);
  auto opened = OpenMouseLog();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(ReadFile(log), "");
  // The mode passed to open counts only when the file is created. Going from 0644 to 0600 on an
  // existing file therefore takes a step of its own.
  EXPECT_EQ(Mode(log), 0600u);
  opened->WriteLine("x\n");
  opened->Close();
  // Writing after Close is allowed and does nothing. The read below also shows that WriteLine adds
  // no newline of its own.
  opened->WriteLine("dropped\n");
  EXPECT_EQ(ReadFile(log), "x\n");
}

// ------------------------------------------------------------------ screen

TEST(MouseScreenTest, AsksForButtonsAndDragsOnly) {
  auto inner = std::make_unique<term::TestScreen>(40, 10);
  // The wrapper takes ownership in the next step, so this plain pointer is the test's view of the
  // inner screen and is valid while the wrapper lives.
  term::TestScreen* test = inner.get();
  auto screen = std::make_shared<MouseScreen>(std::move(inner));
  ASSERT_FALSE(screen->Init());
  for (uint8_t flags :
       {uint8_t{term::kMouseAll}, uint8_t{term::kMouseMotionEvents}, uint8_t{term::kMouseButtonEvents}}) {
    screen->EnableMouse(flags);
  }
  const uint8_t want = term::kMouseButtonEvents | term::kMouseDragEvents;
  // The flags passed in make no difference: whether everything, motion or buttons alone is asked
  // for, the inner screen gets buttons and drags.
  EXPECT_EQ(test->MouseRequests(), (std::vector<uint8_t>{want, want, want}));
  screen->DisableMouse();
  EXPECT_FALSE(test->MouseEnabled());
  // Everything else passes through.
  EXPECT_EQ(screen->Size(), (std::pair<int, int>{40, 10}));
  screen->SetContent(1, 1, U'x', {}, term::Style{});
  screen->Show();
  // Column 0 was never set and reads as a blank, with the x in column 1.
  EXPECT_EQ(test->Row(1).substr(0, 2), " x");
  screen->Fini();
  EXPECT_TRUE(test->Finished());
}

// The application's mouse switch, as the "m" key uses it, through the
// wrapper over a real terminal description: the terminal is asked for
// button (1000) and drag (1002) reports in SGR form (1006), never for every
// motion (1003).
TEST(MouseScreenTest, TerminalSequences) {
  auto mem = std::make_unique<term::MemoryTty>(80, 24);
  term::MemoryTty* tty = mem.get();
  term::TerminfoOptions opts;
  opts.term = "xterm-256color";
  auto inner = term::NewTerminfoScreen(std::move(mem), opts);
  ASSERT_TRUE(inner.ok()) << inner.error().Text();
  auto screen = std::make_shared<MouseScreen>(std::move(inner).value());
  tui::Application app;
  app.SetScreen(screen);
  app.EnableMouse(true);
  std::string at_start, off, on;
  app.SetRoot(std::make_shared<tui::Box>());
  // Run blocks until Stop, so it gets its own thread. The three strings are written on that thread
  // and read here only after the join.
  std::thread loop([&] { ASSERT_FALSE(app.Run()); });
  ASSERT_TRUE(app.QueueUpdate([&] {
    // TakeOutput hands over what was written since the last call, so each string holds the bytes
    // of one step only.
    at_start = tty->TakeOutput();
    app.EnableMouse(false);
    off = tty->TakeOutput();
    app.EnableMouse(true);
    on = tty->TakeOutput();
  }));
  app.Stop();
  loop.join();
  const std::string want_off = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  // Switching on first switches all four modes off, so a mode left over from earlier, 1003
  // included, does not survive.
  const std::string want_on = want_off + "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
  // The start also writes the screen's other setup, so the sequence is searched for there. The two
  // later steps are compared whole.
  EXPECT_NE(at_start.find(want_on), std::string::npos);
  EXPECT_EQ(at_start.find("\x1b[?1003h"), std::string::npos);
  EXPECT_EQ(off, want_off);
  EXPECT_EQ(on, want_on);
}

// The screen of a run that starts with the mouse on, in a child process whose
// controlling terminal is a pseudo-terminal: the terminal is asked for
// button and drag reports only, and a Ctrl-click it reports in X10 form
// arrives as a Ctrl-click.
TEST(MouseTerminalTest, OpensTheControllingTerminalWithTheTranslator) {
  int master = -1;
  struct winsize ws = {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  // forkpty puts the child in a new session with the pseudo-terminal as its controlling terminal,
  // so /dev/tty in the child leads to master here.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    auto screen = OpenMouseTerminal(nullptr);
    // The exit code tells the parent what happened: 2 for no screen, 3 for no mouse event in time,
    // 4 for a wrong one, 0 for the expected click. _exit skips the exit handlers and buffers the
    // child inherited from the test program.
    if (!screen.ok() || (*screen)->Init()) ::_exit(2);
    (*screen)->EnableMouse(term::kMouseAll);
    int code = 3;
    // Waits at most about 5 seconds, 50 polls of 100 ms, and passes over events that are not from
    // the mouse.
    for (int i = 0; i < 50; ++i) {
      auto ev = (*screen)->PollEventFor(100ms);
      if (!ev) continue;
      auto* m = std::get_if<term::MouseEvent>(&*ev);
      if (m == nullptr) continue;
      code = m->x == 4 && m->y == 2 && m->buttons == term::kButtonPrimary && m->mods == term::kModCtrl ? 0 : 4;
      break;
    }
    (*screen)->Fini();
    ::_exit(code);
  }
  std::string out;
  const std::string want = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
  // Returns false only when poll reports something but the read brings no bytes, as when the child
  // has closed its side. A plain timeout returns true.
  auto read_some = [&](int ms) {
    struct pollfd p = {master, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      return n > 0;
    }
    return true;
  };
  // The click may go out only once the child has asked for mouse reports, because by then its
  // screen is set up to read them. This waits up to about 5 seconds.
  for (int i = 0; i < 500 && out.find(want) == std::string::npos; ++i) read_some(10);
  EXPECT_NE(out.find(want), std::string::npos);
  EXPECT_EQ(out.find("\x1b[?1003h"), std::string::npos);
  // X10 form adds 32 to each value: '0' is 48, so 16, the Ctrl bit with the left button; '%' is
  // 37, so column 5; '#' is 35, so row 3. Columns and rows count from 1 there, so the child
  // expects x 4 and y 2.
  const std::string click = "\x1b[M0%#";  // Ctrl with left press at column 5, row 3
  ASSERT_EQ(::write(master, click.data(), click.size()), static_cast<ssize_t>(click.size()));
  int status = 0;
  // Output is still read while waiting, since a child with a full terminal buffer would block in
  // its last writes and never exit. Once reads fail they return at once, and the sleep keeps the
  // loop from spinning.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (!read_some(10)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the child did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(master);
}

TEST(MouseTerminalTest, FailuresComeBackUnchanged) {
  // No controlling terminal: the device cannot be opened.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    // After setsid the child's new session has no controlling terminal, so opening /dev/tty must
    // fail. The rfind with position 0 tests that the message starts with this text.
    auto screen = OpenMouseTerminal(nullptr);
    ::_exit(!screen.ok() && screen.error().Text().rfind("term: opening /dev/tty: ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A terminal without a description: the screen cannot be built.
  int master = -1;
  // This child does have a controlling terminal, so the device opens and the failure has to come
  // from the unknown TERM, which the error must name.
  pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TERM", "no-such-terminal-here", 1);
    auto screen = OpenMouseTerminal(nullptr);
    ::_exit(!screen.ok() && screen.error().Text().find("no-such-terminal-here") != std::string::npos ? 0 : 1);
  }
  char buf[256];
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    struct pollfd p = {master, POLLIN, 0};
    // The output is read and thrown away so that the child cannot block on it. A failed or empty
    // read means that its side is closed, and then a blocking wait is enough.
    if (::poll(&p, 1, 10) > 0 && ::read(master, buf, sizeof buf) <= 0) {
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(master);
}

}  // namespace
}  // namespace bl::ui
