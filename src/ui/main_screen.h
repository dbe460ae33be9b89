// The main screen: the Library tree, the Playlists pane, the Songs table and
// the Queue pane between the now-playing bar and the search field and status
// line; the keys that drive them; and the tasks that fetch from the server
// without ever holding up the screen.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task_runner.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "term/screen.h"
#include "tui/application.h"
#include "tui/flex.h"
#include "tui/input_field.h"
#include "tui/pages.h"
#include "tui/text_view.h"
#include "ui/mouse.h"
#include "ui/pane_widths.h"

namespace bl::ui {

// What an artist or album entry of the Library tree stands for.
struct NodeRef {
  std::string kind;    // "artist" or "album"
  std::string id;      // the artist's or album's ID
  std::string name;    // its name (an album's without the year)
  std::string artist;  // an album's artist; empty for an artist
};

// The panes that can hold the focus.
enum class Pane { kLibrary, kPlaylists, kSongs, kQueue, kSearch, kOther };

class MainScreen {
 public:
  // Builds every widget and starts the first fetches (artists, playlists).
  // screen: what to draw on; empty: the terminal, behind the X10 mouse
  // translator when the mouse flag is on.
  MainScreen(const Context& ctx, std::shared_ptr<const subsonic::Client> client, std::shared_ptr<player::Player> player,
             bool mouse, std::shared_ptr<term::Screen> screen = nullptr);
  // Ends every task first, so nothing they deliver touches a widget.
  ~MainScreen();
  MainScreen(const MainScreen&) = delete;
  MainScreen& operator=(const MainScreen&) = delete;

  // Runs until the user quits (no error) or the terminal fails (its error,
  // also when it cannot be opened). Tasks still waiting on the server are
  // cancelled on the way out.
  Error Run();

  tui::Application& app() { return *app_; }

  // For tests, on the event loop: which pane has the focus, the pane
  // widths, and the widgets.
  Pane FocusedPane() const;
  const PaneWidths& widths() const { return widths_; }
  const std::vector<player::Song>& SongRows() const { return song_rows_; }
  WheelTree& tree() { return *tree_; }
  WheelList& playlists() { return *playlists_; }
  WheelTable& songs() { return *songs_; }
  WheelList& queue() { return *queue_; }
  tui::InputField& search() { return *search_; }
  bool PlaylistsShown() const { return playlists_shown_; }
  // The texts of the status line and the now-playing bar, tags included.
  const std::string& status_text() const { return footer_->GetText(); }
  const std::string& NowText() const { return now_->GetText(); }
  const std::string& mode() const { return mode_; }

 private:
  struct Redraw;

  void Build();
  Error RunLoop();
  void SetStatus(std::string text);
  // Brings the now-playing bar and the Queue pane up to the player's state.
  void Refresh();
  void UpdateQueuePane(const player::PlayerState& st);

  // The Library tree.
  void ReloadArtists();
  void ApplyArtists(const Result<subsonic::Artists>& r);
  void OnTreeSelected(const std::shared_ptr<tui::TreeNode>& node);
  void MoveTreeSelection(int step);

  // The Playlists pane.
  void ReloadPlaylists();
  void ApplyPlaylists(const Result<std::vector<subsonic::Playlist>>& r);
  void OpenPlaylist(int index);
  void MovePlaylistSelection(int step);

  // The Songs table, search and the queue.
  void SetSongs(std::vector<player::Song> songs);
  void MoveSongSelection(int step);
  void PlayRow(int row);
  void DoSearch(const std::string& query);
  void AddSongToQueue(const player::Song* song);
  void AddSelectedSongToQueue();
  void AddSongRowToQueue(int row);
  void AddPaneToQueue();
  void DeleteQueueItem();
  void PlayQueueEntry(int index);
  void MoveQueueSelection(int step);

  // Keys, help and seeking.
  std::optional<term::KeyEvent> GlobalKeys(const term::KeyEvent& ev);
  void ShowHelp();
  void SeekBy(std::chrono::nanoseconds delta);
  void SeekAsync(double seconds);
  void SeekToFraction(double fraction);
  void ToggleMouse();

  // Pane widths, the Playlists pane and the focus cycle.
  std::pair<int, int> ApplyWidths(int total);
  void ResizeLibrary(int delta);
  void ResizeQueue(int delta);
  void UpdateLeftColumn();
  void TogglePlaylists();
  void CycleFocus(int step);
  void Focus(const std::shared_ptr<tui::Widget>& w);

  Context ctx_;
  std::shared_ptr<const subsonic::Client> client_;
  std::shared_ptr<player::Player> player_;
  std::unique_ptr<tui::Application> app_;
  bool own_screen_ = false;  // no screen was given: Run opens the terminal
  std::shared_ptr<Redraw> redraw_;

  std::shared_ptr<tui::Pages> pages_;
  std::shared_ptr<tui::Flex> main_;
  std::shared_ptr<tui::Flex> middle_;
  std::shared_ptr<tui::Flex> left_;
  std::shared_ptr<WheelTree> tree_;
  std::shared_ptr<WheelList> playlists_;
  std::shared_ptr<WheelTable> songs_;
  std::shared_ptr<WheelList> queue_;
  std::shared_ptr<tui::InputField> search_;
  std::shared_ptr<SeekBar> now_;
  std::shared_ptr<tui::TextView> footer_;

  PaneWidths widths_;
  bool playlists_shown_ = false;
  bool loading_playlists_ = false;
  std::string loading_playlist_;
  std::vector<subsonic::Playlist> playlist_rows_;
  std::vector<player::Song> song_rows_;
  std::set<std::string> loaded_;
  std::map<std::string, bool> loading_;
  bool loading_artists_ = false;
  std::string mode_;
  bool help_shown_ = false;
  bool mouse_enabled_ = false;
  bool seeking_ = false;
  MouseHookState mouse_hook_;
  std::string queue_sig_;
  int queue_index_ = 0;
  // The queue's version at the last look: the queue is copied only when it
  // changed.
  std::optional<uint64_t> queue_version_;

  // Declared last: destroyed first, so no task outlives the widgets.
  std::unique_ptr<TaskRunner> runner_;
};

// Runs the main screen on the terminal until the user quits.
Error Run(const Context& ctx, std::shared_ptr<const subsonic::Client> client, std::shared_ptr<player::Player> player,
          bool mouse);

}  // namespace bl::ui
