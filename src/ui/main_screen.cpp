/*
 * Puts the player, the server client and the terminal together into one screen driven by an event
 * loop. The constructor builds the widgets and starts the first fetches; Run then installs the
 * hooks, runs the loop and afterwards stops the tasks before it lets go of the player. Slow work
 * runs in the task runner and returns closures that app_->Post delivers, while a player change
 * merely asks for a frame, before which Refresh reads the player's state. Keys reach GlobalKeys
 * first, which either acts on them and swallows them or passes them on. State shared with the
 * player's threads goes through Redraw and its lock.
 */
#include "ui/main_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "tui/widget.h"
#include "ui/format.h"

namespace bl::ui {

namespace {

// Fetches that wait on a stalled server must not keep the others waiting.
constexpr int kWorkers = 8;

// Columns of the help box, its border included.
constexpr int kHelpWidth = 64;

}  // namespace

// The player's change callback may come from any thread, also after the
// screen has gone: it only asks for a frame, and only while there is an
// application to ask.
struct MainScreen::Redraw {
  std::mutex mu;
  tui::Application* app = nullptr;

  void Draw() {
    // Held during the call as well, so Detach waits for a Draw in progress. Once Detach has
    // returned, no callback can reach the application.
    std::lock_guard lk(mu);
    if (app) app->Draw();
  }
  void Detach() {
    std::lock_guard lk(mu);
    app = nullptr;
  }
};

MainScreen::MainScreen(const Context& ctx, std::shared_ptr<const subsonic::Client> client,
                       std::shared_ptr<player::Player> player, bool mouse, std::shared_ptr<term::Screen> screen)
    : ctx_(Context::WithCancel(ctx)),
      client_(std::move(client)),
      player_(std::move(player)),
      app_(std::make_unique<tui::Application>()),
      redraw_(std::make_shared<Redraw>()),
      mouse_enabled_(mouse) {
  if (screen) {
    app_->SetScreen(std::move(screen));
  } else {
    own_screen_ = true;
  }
  // Needs no lock: the player gets its copy of redraw_ only in RunLoop.
  redraw_->app = app_.get();
  tui::Application* app = app_.get();
  // Captures the application rather than this. runner_ is destroyed before app_, so the pointer
  // stays valid for as long as the runner can post.
  runner_ = std::make_unique<TaskRunner>(ctx_, kWorkers, [app](std::function<void()> fn) { app->Post(std::move(fn)); });
  // Comes after the runner is made, because Build ends by submitting fetches to it.
  Build();
}

// Repeats the steps at the end of Run, since a screen may be destroyed without having been run.
// Removing the callback does not stop one that has already begun on another thread; Detach deals
// with that one.
MainScreen::~MainScreen() {
  runner_->Shutdown();
  player_->OnChange(nullptr);
  redraw_->Detach();
  ctx_.Cancel();
}

void MainScreen::Build() {
  now_ = NewSeekBar([this](double f) { SeekToFraction(f); });
  now_->SetScrollable(false);

  tree_ = std::make_shared<WheelTree>();
  auto root = tui::TreeNode::New("Loading artists...");
  // The root carries no NodeRef, so selection moves by the wheel pass over it.
  root->SetSelectable(false).SetExpanded(true);
  tree_->SetRoot(root).SetCurrentNode(root).SetGraphics(true);
  tree_->SetBorder(true).SetTitle(" Library ");
  tree_->SetSelectedFunc([this](const std::shared_ptr<tui::TreeNode>& n) { OnTreeSelected(n); });
  tree_->on_wheel = [this](int step) { MoveTreeSelection(step); };

  playlists_ = std::make_shared<WheelList>();
  playlists_->on_wheel = [this](int step) { MovePlaylistSelection(step); };
  playlists_->ShowSecondaryText(true);
  playlists_->SetBorder(true).SetTitle(" Playlists ");
  playlists_->SetSelectedFunc([this](int i, const std::string&, const std::string&) { OpenPlaylist(i); });

  songs_ = std::make_shared<WheelTable>();
  // Whole rows are selected, not single cells, and the heading row stays in view while the songs
  // scroll.
  songs_->SetSelectable(true, false).SetFixed(1, 0);
  songs_->on_wheel = [this](int step) { MoveSongSelection(step); };
  songs_->on_queue_click = [this](int row) { AddSongRowToQueue(row); };
  songs_->SetBorder(true).SetTitle(" Songs ");
  songs_->SetSelectedFunc([this](int row, int) { PlayRow(row); });
  // Writes the heading row, so the table has its columns before any songs arrive.
  SetSongs({});

  queue_ = std::make_shared<WheelList>();
  queue_->ShowSecondaryText(true);
  queue_->on_wheel = [this](int step) { MoveQueueSelection(step); };
  queue_->SetBorder(true).SetTitle(" Queue ");
  queue_->SetSelectedFunc([this](int i, const std::string&, const std::string&) { PlayQueueEntry(i); });

  search_ = std::make_shared<tui::InputField>();
  search_->SetLabel("Search: ").SetFieldWidth(45);
  search_->SetDoneFunc([this](term::Key k) {
    if (k == term::Key::kEnter) {
      std::string q = search_->GetText();
      auto first = q.find_first_not_of(" \t\r\n\v\f");
      auto last = q.find_last_not_of(" \t\r\n\v\f");
      // Trims blanks at both ends: "  foo bar " has first 2 and last 8, so substr(2, 7) gives "foo
      // bar". An all-blank entry finds no first character and becomes empty, which starts no
      // search.
      q = first == std::string::npos ? std::string() : q.substr(first, last - first + 1);
      if (!q.empty()) DoSearch(q);
    }
    // Runs for any key that ends the input, but only Enter searches.
    Focus(songs_);
  });

  footer_ = std::make_shared<tui::TextView>();
  footer_->SetDynamicColors(true);
  footer_->SetScrollable(false);
  footer_->SetText(kKeyHints);

  middle_ = std::make_shared<tui::Flex>(tui::Flex::Direction::kHorizontal);
  // The widths are worked out again at each draw from the width actually given, so a resized
  // terminal needs no handling of its own.
  middle_->SetDrawHook([this](int, int, int width, int) { ApplyWidths(width); });
  left_ = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
  UpdateLeftColumn();
  // The left column and the queue have fixed widths; the songs, with proportion 1, take what
  // remains.
  middle_->AddItem(left_, widths_.library, 0, true);
  middle_->AddItem(songs_, 0, 1, false);
  middle_->AddItem(queue_, widths_.queue, 0, false);

  main_ = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
  // The bar, the search field and the footer take 2 + 1 + 1 rows, so on 24 rows the panes get 20.
  main_->AddItem(now_, 2, 0, false);
  main_->AddItem(middle_, 0, 1, true);
  main_->AddItem(search_, 1, 0, false);
  main_->AddItem(footer_, 1, 0, false);

  pages_ = std::make_shared<tui::Pages>();
  pages_->AddPage("main", main_, true, true);

  Refresh();
  // The fetches come last because they write to the footer at once and their answers fill the
  // widgets made above.
  ReloadArtists();
  ReloadPlaylists();
}

Error MainScreen::Run() {
  // RunLoop may return early when the terminal cannot be opened. The clean-up is kept here so that
  // it happens on that path too.
  Error err = RunLoop();
  // Quitting ends every fetch at once; what they would deliver is dropped.
  runner_->Shutdown();
  player_->OnChange(nullptr);
  redraw_->Detach();
  if (mouse_hook_.mouse_log) mouse_hook_.mouse_log->Close();
  return err;
}

Error MainScreen::RunLoop() {
  mouse_hook_.mouse_log = OpenMouseLog();
  // The player only asks for a frame; every frame starts from one reading
  // of its state.
  player_->OnChange([r = redraw_] { r->Draw(); });
  // Since each frame reads the player afresh, several changes between two frames cost one reading.
  app_->SetBeforeDraw([this] { Refresh(); });
  app_->SetInputCapture([this](const term::KeyEvent& ev) { return GlobalKeys(ev); });
  if (mouse_enabled_) {
    // Old terminals report the mouse in X10 form: a translator in front of
    // the device rewrites it for the screen's parser. A screen given by the
    // caller gets the same requests for mouse reports.
    if (own_screen_) {
      auto screen = OpenMouseTerminal(mouse_hook_.mouse_log);
      if (!screen.ok()) return screen.error();
      app_->SetScreen(std::shared_ptr<term::Screen>(std::move(screen).value()));
    } else {
      // Wraps the screen given to the constructor, which the application already holds.
      app_->SetScreen(std::make_shared<MouseScreen>(app_->GetScreen()));
    }
  }
  app_->EnableMouse(mouse_enabled_);
  // Installed even when the mouse starts disabled, because ToggleMouse only switches the reports
  // on and off.
  app_->SetMouseCapture(
      [this](const term::MouseEvent& ev, tui::MouseAction action) { return CaptureMouse(mouse_hook_, ev, action); });
  app_->SetRoot(pages_, true);
  app_->SetFocus(tree_);
  return app_->Run();
}

Pane MainScreen::FocusedPane() const {
  auto f = app_->GetFocus();
  if (!f) return Pane::kOther;
  if (f == tree_) return Pane::kLibrary;
  if (f == playlists_) return Pane::kPlaylists;
  if (f == songs_) return Pane::kSongs;
  if (f == queue_) return Pane::kQueue;
  if (f == search_) return Pane::kSearch;
  return Pane::kOther;
}

void MainScreen::Focus(const std::shared_ptr<tui::Widget>& w) {
  app_->SetFocus(w);
}

void MainScreen::SetStatus(std::string text) {
  // The footer reads colour tags, so text from the server or the user must go through TaggedLine
  // or Escape before it gets here.
  footer_->SetText(std::move(text));
}

// ---------------------------------------------------------------- refresh

void MainScreen::Refresh() {
  // One reading serves both the bar and the queue pane, so the two cannot show different moments.
  player::PlayerState st = player_->State();
  now_->SetText(NowPlayingLine(st));
  UpdateQueuePane(st);
}

void MainScreen::UpdateQueuePane(const player::PlayerState& st) {
  int index = st.index;
  // The cheap test first: with the same version and index the queue is not even copied.
  // queue_version_ starts empty and equals no version, so the first call always goes on.
  if (queue_version_ == st.queue_version && index == queue_index_) return;
  queue_version_ = st.queue_version;
  std::vector<player::Song> q = player_->Queue();
  // A new version does not have to mean different contents, so the signature decides. When only
  // the track moves on, say from index 2 to 3, the signature matches but the index does not, and
  // the pane is rebuilt to move the marker.
  std::string sig = QueueSignature(q);
  // Untouched while nothing changed, so the listener's selection and the
  // scroll position survive the frequent refreshes during playback.
  if (sig == queue_sig_ && index == queue_index_) return;
  queue_sig_ = std::move(sig);
  queue_index_ = index;
  queue_->Clear();
  for (size_t i = 0; i < q.size(); i++) {
    // Other entries get two blanks in place of the marker, to keep the titles in line.
    std::string main = (static_cast<int>(i) == index ? "▶ " : "  ") + PlainLine(q[i].title);
    queue_->AddItem(std::move(main), PlainLine(q[i].artist));
  }
}

// ---------------------------------------------------------------- keys

std::optional<term::KeyEvent> MainScreen::GlobalKeys(const term::KeyEvent& ev) {
  // While the help is shown, any key just closes it, Ctrl+C included, and does nothing else.
  if (help_shown_) {
    pages_->HidePage("help");
    help_shown_ = false;
    return std::nullopt;
  }
  // This and the focus keys below are tested before the search field gets its turn, so they work
  // while typing.
  if (ev.IsCtrl('c')) {
    app_->Stop();
    return std::nullopt;
  }
  switch (ev.key) {
    case term::Key::kTab: CycleFocus(+1); return std::nullopt;
    case term::Key::kBacktab: CycleFocus(-1); return std::nullopt;
    case term::Key::kEscape: Focus(tree_); return std::nullopt;
    default: break;
  }
  // From here on the search field keeps its keys; otherwise typing "q" would quit and the arrows
  // would seek instead of moving the cursor.
  if (app_->GetFocus() == search_) return ev;
  if (ev.key == term::Key::kRight) {
    SeekBy(std::chrono::seconds(5));
    return std::nullopt;
  }
  if (ev.key == term::Key::kLeft) {
    SeekBy(std::chrono::seconds(-5));
    return std::nullopt;
  }
  if (ev.key == term::Key::kEnter && app_->GetFocus() == songs_) {
    // The key is swallowed, so the table does not handle the same Enter and start the song a
    // second time.
    PlayRow(songs_->GetSelection().first);
    return std::nullopt;
  }
  // Only the character counts: Alt+q quits and Ctrl+D removes, like q and d.
  if (ev.key != term::Key::kRune && ev.key != term::Key::kCtrl) return ev;
  switch (ev.rune) {
    case U' ': player_->Toggle(); break;
    case U'+':
    case U'=': player_->SetVolume(StepVolume(player_->State().volume, +1)); break;
    case U'-':
    case U'_': player_->SetVolume(StepVolume(player_->State().volume, -1)); break;
    case U'/': Focus(search_); break;
    case U'?': ShowHelp(); break;
    case U'A': AddPaneToQueue(); break;
    case U'P': TogglePlaylists(); break;
    case U'[': ResizeLibrary(-4); break;
    case U']': ResizeLibrary(+4); break;
    case U'{': ResizeQueue(-4); break;
    case U'}': ResizeQueue(+4); break;
    case U'a': AddSelectedSongToQueue(); break;
    case U'c': player_->Clear(); break;
    case U'd': DeleteQueueItem(); break;
    case U'm': ToggleMouse(); break;
    case U'n': player_->Next(); break;
    case U'p': player_->Prev(); break;
    case U'q': app_->Stop(); break;
    case U'r':
      // Each reload has its own guard, so one still pending does not hold back the other.
      ReloadArtists();
      ReloadPlaylists();
      break;
    // Unused characters go on to the focused widget.
    default: return ev;
  }
  return std::nullopt;
}

void MainScreen::ToggleMouse() {
  mouse_enabled_ = !mouse_enabled_;
  app_->EnableMouse(mouse_enabled_);
  SetStatus(mouse_enabled_ ? "Mouse enabled" : "Mouse disabled");
}

void MainScreen::ShowHelp() {
  auto text = std::make_shared<tui::TextView>();
  // With tags off, square brackets in the help appear as written.
  text->SetDynamicColors(false);
  text->SetText(HelpText());
  text->SetBorder(true).SetTitle(" Help ");

  auto row = std::make_shared<tui::Flex>(tui::Flex::Direction::kHorizontal);
  row->AddItem(std::make_shared<tui::Spacer>(), 0, 1, false);
  row->AddItem(text, kHelpWidth, 0, true);
  row->AddItem(std::make_shared<tui::Spacer>(), 0, 1, false);

  // As tall as the text (up to the whole screen), so every line, the quit
  // key's among them, can be read; centred like the rest.
  auto column = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
  column->AddItem(std::make_shared<tui::Spacer>(), 0, 1, false);
  column->AddItem(row, 0, 1, true);
  column->AddItem(std::make_shared<tui::Spacer>(), 0, 1, false);
  // The column owns this hook, so a strong pointer to the column inside it would form a cycle and
  // the page would never be freed.
  std::weak_ptr<tui::Flex> weak_column = column;
  std::weak_ptr<tui::Flex> weak_row = row;
  std::weak_ptr<tui::TextView> weak_text = text;
  column->SetDrawHook([weak_column, weak_row, weak_text](int, int, int width, int height) {
    auto c = weak_column.lock();
    auto r = weak_row.lock();
    auto t = weak_text.lock();
    if (!c || !r || !t) return;
    // The border takes 2 columns: on a screen 100 wide, min(100, 64) - 2 gives 62 for the text.
    // The lower bound of 1 covers very narrow screens.
    int inner = std::max(1, std::min(width, kHelpWidth) - 2);
    int rows = std::min(height, t->LineCount(inner) + 2);
    // Replaces the share given in AddItem with a fixed height. 30 lines need 32 rows; on a 50-row
    // screen the spacers split the other 18, and on 24 rows the box takes all 24.
    c->ResizeItem(r, std::max(rows, 1), 0);
  });

  pages_->AddPage("help", column, true, true);
  help_shown_ = true;
}

void MainScreen::SeekBy(std::chrono::nanoseconds delta) {
  player::PlayerState st = player_->State();
  if (!st.song) return;
  // Converting to floating-point seconds keeps the fraction: 61.5 s plus 5 s asks for 66.5.
  SeekAsync(std::chrono::duration<double>(st.elapsed + delta).count());
}

void MainScreen::SeekToFraction(double fraction) {
  player::PlayerState st = player_->State();
  // Without a known length a fraction has no meaning. With 240 s, a click at 0.25 seeks to 60.
  if (st.duration.count() <= 0) return;
  SeekAsync(std::chrono::duration<double>(st.duration).count() * fraction);
}

void MainScreen::SeekAsync(double seconds) {
  // One seek at a time; requests meanwhile are dropped, not queued.
  if (seeking_) return;
  seeking_ = true;
  SetStatus("Seeking...");
  player::OutcomePtr done = player_->Seek(seconds);
  // The wait is done in a task, so the keys and the drawing go on meanwhile.
  runner_->Submit([this, done](const Context& ctx) -> std::function<void()> {
    Error err = done->Wait(ctx);
    if (ctx.Canceled()) return nullptr;
    return [this, err] {
      seeking_ = false;
      // A seek that a newer command replaced did not fail.
      if (err && !err.Is(player::ErrSuperseded)) {
        SetStatus("[red]Seek failed: " + TaggedLine(err.Text()) + "[-]");
      } else {
        Refresh();
      }
    };
  });
}

// ---------------------------------------------------------------- layout

std::pair<int, int> MainScreen::ApplyWidths(int total) {
  auto [l, q] = ApplyPaneWidths(widths_, total);
  // Without a usable width, as before the first draw, the layout is left alone but the pair is
  // still returned.
  if (total >= 1) {
    middle_->ResizeItem(left_, l, 0);
    middle_->ResizeItem(queue_, q, 0);
  }
  return {l, q};
}

void MainScreen::ResizeLibrary(int delta) {
  widths_.custom = true;
  // The wish is stored, while the status shows what ApplyWidths made of it, which may differ when
  // the terminal is too narrow.
  widths_.library = Bounded(widths_.library + delta);
  int shown = ApplyWidths(widths_.area).first;
  SetStatus(fmt::format("Library pane width: {}", shown));
}

void MainScreen::ResizeQueue(int delta) {
  widths_.custom = true;
  widths_.queue = Bounded(widths_.queue + delta);
  int shown = ApplyWidths(widths_.area).second;
  SetStatus(fmt::format("Queue pane width: {}", shown));
}

void MainScreen::UpdateLeftColumn() {
  if (!left_ || !tree_) return;
  // Asked before Clear, while the pane is still in the layout.
  bool had = playlists_ && playlists_->HasFocus();
  left_->Clear();
  left_->AddItem(tree_, 0, 1, true);
  if (playlists_shown_) left_->AddItem(playlists_, 8, 0, false);
  // Otherwise the keys would go on to a pane that is no longer drawn.
  if (had && !playlists_shown_) Focus(tree_);
}

void MainScreen::TogglePlaylists() {
  playlists_shown_ = !playlists_shown_;
  // The column is rebuilt first, so the pane is in the layout when it gets the focus.
  UpdateLeftColumn();
  if (playlists_shown_) {
    Focus(playlists_);
    // An empty list during a fetch is normal, so the hint waits until none is running.
    if (playlists_->GetItemCount() == 0 && !loading_playlists_) SetStatus("No playlists loaded (press r to retry)");
  } else {
    Focus(tree_);
  }
}

void MainScreen::CycleFocus(int step) {
  std::vector<std::shared_ptr<tui::Widget>> cycle{tree_};
  if (playlists_shown_) cycle.push_back(playlists_);
  cycle.push_back(songs_);
  cycle.push_back(queue_);
  cycle.push_back(search_);
  int n = static_cast<int>(cycle.size());
  auto f = app_->GetFocus();
  // A focus outside the cycle counts as the tree's position.
  int pos = 0;
  for (int i = 0; i < n; i++) {
    if (cycle[static_cast<size_t>(i)] == f) pos = i;
  }
  // Adding n keeps the remainder from going negative. With four panes, -1 from position 0 gives (4
  // - 1 + 0) % 4 = 3, the search field, and +1 from 3 gives 8 % 4 = 0, the tree.
  Focus(cycle[static_cast<size_t>(((n + step + pos) % n + n) % n)]);
}

Error Run(const Context& ctx, std::shared_ptr<const subsonic::Client> client, std::shared_ptr<player::Player> player,
          bool mouse) {
  // No screen is passed, so RunLoop or the application opens the terminal itself. The destructor
  // runs after the result is ready and ends whatever is left.
  MainScreen screen(ctx, std::move(client), std::move(player), mouse);
  return screen.Run();
}

}  // namespace bl::ui
