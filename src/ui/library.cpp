// The main screen's content: the Library tree with its lazy loading, the
// Playlists pane, the Songs table, search, and the queue commands.
#include <fmt/format.h>

#include "core/quote.h"
#include "tui/tags.h"
#include "ui/format.h"
#include "ui/main_screen.h"

namespace bl::ui {

namespace {

// Only the error text goes through TaggedLine. The prefix is inserted as it stands, so callers
// must pass fixed text in which a square bracket cannot be taken for a colour tag.
std::string Failed(std::string_view prefix, const Error& err) {
  return fmt::format("[red]{}{}[-]", prefix, TaggedLine(err.Text()));
}

// The nodes shown below node when it is expanded, in display order.
void VisibleTreeNodes(const std::shared_ptr<tui::TreeNode>& node, std::vector<std::shared_ptr<tui::TreeNode>>& out) {
  for (const auto& child : node->GetChildren()) {
    out.push_back(child);
    // A collapsed child is listed itself but its own children are not, which keeps an artist's
    // "..." child out of the result.
    if (child->IsExpanded()) VisibleTreeNodes(child, out);
  }
}

// The pointer form of any_cast gives null instead of throwing when a node carries no NodeRef, as
// with the root, the group headings and the placeholder. Callers use that null to tell headings
// from artists and albums. The result points into the node, so copy what must outlive it.
const NodeRef* RefOf(const std::shared_ptr<tui::TreeNode>& node) {
  return std::any_cast<NodeRef>(&node->GetReference());
}

}  // namespace

// ---------------------------------------------------------------- tree

void MainScreen::ReloadArtists() {
  // Pressing r again while an answer is pending starts no second fetch. ApplyArtists lifts the
  // guard on success and on failure.
  if (loading_artists_) return;
  loading_artists_ = true;
  SetStatus("Loading artists...");
  auto client = client_;
  // The outer lambda does the slow call and uses only its own client and ctx. The closure it
  // returns goes back through app_->Post, and only there are widgets and members touched. The
  // other fetches follow the same split.
  runner_->Submit([this, client](const Context& ctx) -> std::function<void()> {
    auto r = client->GetArtists(ctx);
    return [this, r = std::move(r)] { ApplyArtists(r); };
  });
}

void MainScreen::ApplyArtists(const Result<subsonic::Artists>& r) {
  // Cleared before the error check, or a failed load would block every retry.
  loading_artists_ = false;
  if (!r.ok()) {
    SetStatus(Failed("Could not load artists (press r to retry): ", r.error()));
    return;
  }
  const subsonic::Artists& artists = *r;
  auto root = tree_->GetRoot();
  root->ClearChildren();
  root->SetText("Artists");
  // The new entries hold only the placeholder, so no artist counts as loaded any more. With an old
  // ID left here, Enter would open the entry on "..." instead of fetching its albums.
  loaded_.clear();
  std::shared_ptr<tui::TreeNode> first;
  // Every artist's stand-in child until its albums come. It is never shown
  // (the artist stays collapsed until then) and never changed, so one entry
  // serves them all: a library of many thousand artists keeps one instead
  // of one each.
  auto placeholder = tui::TreeNode::New("...");
  placeholder->SetSelectable(false);
  for (const auto& group : artists.index) {
    auto g = tui::TreeNode::New(PlainLine(group.name));
    g->SetSelectable(false).SetExpanded(true);
    for (const auto& a : group.artist) {
      auto n = tui::TreeNode::New(PlainLine(a.name));
      // The reference keeps the raw name, while the entry shows the PlainLine form. Whoever prints
      // the name later must convert it for its own target, as the status texts do with TaggedLine.
      n->SetReference(NodeRef{"artist", a.id, a.name, ""});
      n->SetSelectable(true).SetExpanded(false);
      n->AddChild(placeholder);
      g->AddChild(n);
      if (!first) first = n;
    }
    root->AddChild(g);
  }
  // The entry that was current belonged to the old tree, so the selection moves to the first
  // artist. With no artists at all it is not set here.
  if (first) tree_->SetCurrentNode(first);
}

// Three cases: an entry without a NodeRef just folds or unfolds, an album fetches its songs into
// the table, and an artist fetches its albums the first time and folds or unfolds after that.
void MainScreen::OnTreeSelected(const std::shared_ptr<tui::TreeNode>& node) {
  const NodeRef* ref = RefOf(node);
  if (!ref) {
    node->Toggle();
    return;
  }
  auto client = client_;
  if (ref->kind == "album") {
    SetStatus("Loading " + TaggedLine(ref->name) + "...");
    // Copied because the tree may be rebuilt before the answer comes, and ref points into the
    // node.
    NodeRef album = *ref;
    runner_->Submit([this, client, album](const Context& ctx) -> std::function<void()> {
      auto r = client->GetAlbum(ctx, album.id);
      return [this, album, r = std::move(r)] {
        if (!r.ok()) {
          SetStatus(Failed("Could not load album: ", r.error()));
          return;
        }
        // An answer without the album (an empty record) reads as the album
        // the entry names, without songs. The answer is read where it is: an
        // album of thousands of songs is not worth a copy.
        subsonic::Album named;
        bool missing = *r == subsonic::Album{};
        if (missing) {
          named.name = album.name;
          named.artist = album.artist;
        }
        // Both operands are lvalues of the same class, so the conditional yields a reference and
        // copies neither. The fallback is declared outside the if so that it lives as long as this
        // reference.
        const subsonic::Album& a = missing ? named : *r;
        // The table is replaced only after a successful answer; a failed fetch leaves the earlier
        // songs in place.
        SetSongs(ToSongs(a.songs));
        mode_ = "album";
        SetStatus(fmt::format("{} — {} ({} tracks)", TaggedLine(a.name), TaggedLine(a.artist), a.songs.size()));
        Focus(songs_);
      };
    });
    return;
  }
  if (ref->kind != "artist") return;
  std::string id = ref->id;
  if (loaded_.count(id)) {
    node->Toggle();
    return;
  }
  // operator[] adds a false entry for an ID not seen before, so the first request passes.
  if (loading_[id]) return;  // its albums are on their way
  loading_[id] = true;
  SetStatus("Loading " + TaggedLine(ref->name) + "...");
  // The answer goes to this entry, wherever it is by then.
  std::weak_ptr<tui::TreeNode> weak = node;
  runner_->Submit([this, client, id, weak](const Context& ctx) -> std::function<void()> {
    auto r = client->GetArtist(ctx, id);
    return [this, id, weak, r = std::move(r)] {
      loading_[id] = false;
      if (!r.ok()) {
        SetStatus(Failed("Could not load artist (press Enter to retry): ", r.error()));
        return;
      }
      // Null when a reload has dropped the entry meanwhile. The albums are then discarded and the
      // ID is not marked as loaded, so the new entry can fetch them itself.
      auto n = weak.lock();
      if (!n) return;
      // This detaches the shared placeholder from this artist only; the others keep it.
      n->ClearChildren();
      for (const auto& a : r->albums) {
        auto album = tui::TreeNode::New(PlainLine(AlbumLabel(a)));
        album->SetReference(NodeRef{"album", a.id, a.name, a.artist});
        album->SetSelectable(true).SetExpanded(true);
        n->AddChild(album);
      }
      // Marked once the albums are attached. An artist without albums is marked too, so it is not
      // fetched again until the artists are reloaded.
      loaded_.insert(id);
      n->Expand();
    };
  });
}

// Flattens the visible tree and walks from the current entry in strides of step until it meets an
// artist or album. With heading, a1, a2, heading, b1 and a2 current, +1 skips index 3 and selects
// b1. From a1, -1 meets the heading, runs off the start and changes nothing.
void MainScreen::MoveTreeSelection(int step) {
  std::vector<std::shared_ptr<tui::TreeNode>> nodes;
  VisibleTreeNodes(tree_->GetRoot(), nodes);
  int n = static_cast<int>(nodes.size());
  // Stays 0 when the current node is not in the list, as with the root, so the walk then begins at
  // the top.
  int p = 0;
  auto current = tree_->GetCurrentNode();
  for (int i = 0; i < n; i++) {
    if (nodes[static_cast<size_t>(i)] == current) {
      p = i;
      break;
    }
  }
  // A step of 0 would keep the loop below on one heading for ever.
  if (step == 0) return;
  for (int i = p + step; i >= 0 && i < n; i += step) {
    if (RefOf(nodes[static_cast<size_t>(i)])) {
      tree_->SetCurrentNode(nodes[static_cast<size_t>(i)]);
      return;
    }
  }
}

// ---------------------------------------------------------------- playlists

void MainScreen::ReloadPlaylists() {
  if (loading_playlists_) return;
  loading_playlists_ = true;
  SetStatus("Loading playlists...");
  auto client = client_;
  runner_->Submit([this, client](const Context& ctx) -> std::function<void()> {
    auto r = client->GetPlaylists(ctx);
    return [this, r = std::move(r)] { ApplyPlaylists(r); };
  });
}

void MainScreen::ApplyPlaylists(const Result<std::vector<subsonic::Playlist>>& r) {
  loading_playlists_ = false;
  if (!r.ok()) {
    SetStatus(Failed("Could not load playlists (press r to retry): ", r.error()));
    return;
  }
  // Rows and list items are filled in the same order, so the index the list reports is also the
  // index OpenPlaylist uses here.
  playlist_rows_ = *r;
  playlists_->Clear();
  for (const auto& p : playlist_rows_) {
    playlists_->AddItem(PlainLine(p.name), fmt::format("{} songs", p.song_count));
  }
  SetStatus(fmt::format("{} playlists", playlist_rows_.size()));
}

void MainScreen::OpenPlaylist(int index) {
  if (index < 0 || index >= static_cast<int>(playlist_rows_.size())) return;
  const subsonic::Playlist& p = playlist_rows_[static_cast<size_t>(index)];
  // Holds back only a repeat of the playlist requested last; choosing another one starts its own
  // fetch.
  if (p.id == loading_playlist_) return;  // already on its way
  loading_playlist_ = p.id;
  SetStatus("Loading " + TaggedLine(p.name) + "...");
  auto client = client_;
  // Copied because p points into playlist_rows_, which a reload replaces.
  std::string id = p.id;
  runner_->Submit([this, client, id](const Context& ctx) -> std::function<void()> {
    auto r = client->GetPlaylist(ctx, id);
    return [this, r = std::move(r)] {
      loading_playlist_.clear();
      if (!r.ok()) {
        SetStatus(Failed("Could not load playlist (press Enter to retry): ", r.error()));
        return;
      }
      SetSongs(ToSongs(r->entry));
      mode_ = "playlist";
      SetStatus(fmt::format("{}: {} songs", TaggedLine(r->name), r->entry.size()));
      Focus(songs_);
    };
  });
}

void MainScreen::MovePlaylistSelection(int step) {
  int i = playlists_->GetCurrentItem() + step;
  // A move past either end is ignored, not clamped or wrapped.
  if (i >= 0 && i < playlists_->GetItemCount()) playlists_->SetCurrentItem(i);
}

// ---------------------------------------------------------------- songs

void MainScreen::SetSongs(std::vector<player::Song> songs) {
  song_rows_ = std::move(songs);
  songs_->Clear();
  static const char* const kHeaders[] = {"#", "Title", "Artist", "Album", "Time"};
  for (int c = 0; c < 5; c++) {
    tui::TableCell cell(kHeaders[c]);
    cell.selectable = false;
    cell.style = term::Style{}.Bold();
    songs_->SetCell(0, c, std::move(cell));
  }
  for (size_t i = 0; i < song_rows_.size(); i++) {
    const player::Song& s = song_rows_[i];
    int r = static_cast<int>(i) + 1;
    std::string texts[5] = {std::to_string(r), PlainLine(s.title), PlainLine(s.artist), PlainLine(s.album),
                            FormatDuration(s.duration)};
    for (int c = 0; c < 5; c++) {
      tui::TableCell cell(std::move(texts[c]));
      cell.selectable = c >= 1 && c <= 3;
      // A click plays the row and lets the table select the cell as well.
      cell.clicked = [this, r] {
        PlayRow(r);
        return false;
      };
      songs_->SetCell(r, c, std::move(cell));
    }
  }
  // Row 1 is the first song; an empty list has no such row.
  if (!song_rows_.empty()) songs_->Select(1, 1);
}

void MainScreen::MoveSongSelection(int step) {
  int r = songs_->GetSelection().first + step;
  // The row count includes the headings: three songs make 4 rows, of which 1 to 3 may be selected.
  // Row 0 and row 4 are refused.
  if (r <= 0 || r >= songs_->GetRowCount()) return;
  songs_->Select(r, 0);
}

void MainScreen::PlayRow(int row) {
  int i = row - 1;
  if (i < 0 || i >= static_cast<int>(song_rows_.size())) return;
  // The whole table becomes the queue, not just the chosen song, and it must be set before Play,
  // whose index counts in it. Row 3 starts index 2.
  player_->SetQueue(song_rows_, false);
  player::OutcomePtr started = player_->Play(i);
  // Only a failure is shown here; the player's change callback shows the
  // rest. A newer start makes the wait for an older one pointless.
  runner_->SubmitInSlot("play", [this, started](const Context& ctx) -> std::function<void()> {
    Error err = started->Wait(ctx);
    // Returning no closure leaves the status line alone.
    if (!err || err.Is(player::ErrSuperseded) || ctx.Canceled()) return nullptr;
    return [this, err] { SetStatus(Failed("Play failed: ", err)); };
  });
}

void MainScreen::DoSearch(const std::string& query) {
  SetStatus("Searching for " + TaggedLine(query) + "...");
  auto client = client_;
  runner_->Submit([this, client, query](const Context& ctx) -> std::function<void()> {
    auto r = client->Search3(ctx, query);
    return [this, query, r = std::move(r)] {
      if (!r.ok()) {
        SetStatus(Failed("Search failed: ", r.error()));
        return;
      }
      const subsonic::SearchResult3& found = *r;
      // Only the songs found go into the table; albums and artists appear as counts in the status
      // line.
      SetSongs(ToSongs(found.songs));
      mode_ = "search";
      // Escape comes after Quote, so brackets typed in the query show as text and not as colour
      // tags.
      SetStatus(fmt::format("Search {}: {} songs, {} albums, {} artists", tui::Escape(Quote(query)), found.songs.size(),
                            found.album.size(), found.artist.size()));
      Focus(songs_);
    };
  });
}

// Null stands for "no song selected". The song is copied into the argument, so the pointer need
// only be valid during the call.
void MainScreen::AddSongToQueue(const player::Song* song) {
  if (!song) {
    SetStatus("Nothing to add");
    return;
  }
  player_->Add({*song});
  SetStatus(fmt::format("Added {} to queue", tui::Escape(Quote(song->title))));
}

void MainScreen::AddSelectedSongToQueue() {
  int i = songs_->GetSelection().first - 1;
  // The heading row gives -1 and becomes null here, before the vector is indexed.
  AddSongToQueue(i >= 0 && i < static_cast<int>(song_rows_.size()) ? &song_rows_[static_cast<size_t>(i)] : nullptr);
}

void MainScreen::AddSongRowToQueue(int row) {
  int i = row - 1;
  if (i < 0 || i >= static_cast<int>(song_rows_.size())) {
    SetStatus("Nothing to add");
    return;
  }
  AddSongToQueue(&song_rows_[static_cast<size_t>(i)]);
}

void MainScreen::AddPaneToQueue() {
  if (song_rows_.empty()) {
    SetStatus("Nothing to add");
    return;
  }
  // Appends to the queue, where PlayRow replaces it.
  player_->Add(song_rows_);
  SetStatus(fmt::format("Added {} songs from the pane to queue", song_rows_.size()));
}

void MainScreen::DeleteQueueItem() {
  // The pane lists the queue in the player's order, so its item index is the queue index. The pane
  // itself is rebuilt by a later Refresh.
  player_->Remove(queue_->GetCurrentItem());
}

void MainScreen::PlayQueueEntry(int index) {
  // Returns at once; a failure shows in the now-playing bar, where the
  // player reports it.
  player_->Play(index);
}

void MainScreen::MoveQueueSelection(int step) {
  int i = queue_->GetCurrentItem() + step;
  if (i >= 0 && i < queue_->GetItemCount()) queue_->SetCurrentItem(i);
}

}  // namespace bl::ui
