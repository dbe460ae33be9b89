/*
 * Turns player state and server records into display strings, keeping nothing between calls.
 * NowPlayingLine is the meeting point: it joins the time, bar and volume helpers and sends titles,
 * names and errors through TaggedLine, which replaces control characters before escaping tags. The
 * remaining functions build labels, the help page and a comparable string for the queue.
 */
#include "ui/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/utf8_decode.h"
#include "tui/tags.h"

namespace bl::ui {

const char kKeyHints[] =
    " Enter play · Space pause · n/p next/prev · / search · a add song · A add pane · d remove · +/- volume · P "
    "playlists · []/{} panes · r reload · ? help · q quit";

// Contains colour tags of its own, so it must reach a tag-reading view unescaped.
const char kNothingPlaying[] = "[gray]Nothing playing — browse the library and press Enter on a song[-]";

std::string FormatDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "0:00";
  // Part seconds are dropped, so 59.9 s shows as 0:59; 3725 s shows as 62:05, as there is no hours
  // field.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string ProgressBar(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds total) {
  constexpr int kCells = 18;
  int n = 0;
  // A zero or negative total leaves the bar empty and avoids dividing by zero.
  if (total.count() > 0) {
    // 90 s of 240 s gives 6.75, so 6 cells are filled; a cell fills only once it is fully reached.
    double f = static_cast<double>(elapsed.count()) / static_cast<double>(total.count()) * kCells;
    // Clamp before converting: a huge ratio must not overflow the int.
    n = static_cast<int>(std::clamp(f, 0.0, static_cast<double>(kCells)));
  }
  std::string out = "[";
  // Each block takes three bytes in UTF-8, so the result is 20 cells wide but 56 bytes long.
  for (int i = 0; i < kCells; i++) out += i < n ? "█" : "░";
  out += "]";
  return out;
}

int VolumePercent(double volume) {
  // Steps of 0.05 leave errors far below a millionth of a percent; anything
  // that close to the next whole percent is that percent.
  double p = volume * 100 + 1e-6;
  // Written as a negation so that NaN also gives 0, since converting NaN to int is undefined.
  if (!(p > 0)) return 0;
  return static_cast<int>(p);
}

double StepVolume(double v, int direction) {
  double next = v + 0.05 * direction;
  // 0.1 + 0.05 is slightly above 0.15 in binary and is rounded back to 0.15. No limit is applied:
  // a step up from 1.0 gives 1.05.
  return std::round(next * 100) / 100;
}

std::string PlainLine(std::string_view s) {
  bool clean = true;
  for (unsigned char c : s) {
    // 0xc2 is the UTF-8 lead byte of U+0080 to U+00BF, which includes the C1 controls. It only
    // sends the text to the slower loop, where a harmless character such as © is copied unchanged.
    if (c < 0x20 || c == 0x7f || c == 0xc2) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Without this a rune of length 0 would never shorten s and the loop would not end.
    if (n == 0) break;
    if (r < 0x20) {
      // The pictures lie in the same order as the controls, so a newline (0x0a) becomes U+240A.
      AppendRune(out, 0x2400 + r);
    } else if (r == 0x7f) {
      AppendRune(out, 0x2421);
    } else if (r >= 0x80 && r < 0xa0) {
      AppendRune(out, 0xfffd);
    } else {
      // Copies the original bytes instead of encoding the rune again.
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string TaggedLine(std::string_view s) {
  return tui::Escape(PlainLine(s));
}

std::string NowPlayingLine(const player::PlayerState& s) {
  std::string line;
  if (!s.song) {
    line = kNothingPlaying;
  } else {
    // The tags stand in the format string and only the outside text is escaped, so a title "[red]"
    // is shown as those characters.
    line = fmt::format(" {} [white::b]{}[-::-]  [gray]{} — {}[-]  {} {}/{}  vol {}%  ({} queued)",
                       s.playing ? "▶" : "❚❚", TaggedLine(s.song->title), TaggedLine(s.song->artist),
                       TaggedLine(s.song->album), ProgressBar(s.elapsed, s.duration), FormatDuration(s.elapsed),
                       FormatDuration(s.duration), VolumePercent(s.volume), s.queue_length);
  }
  // Added in both cases, so an error is visible even when no song is playing.
  if (s.err) line += "   [red]ERROR: " + TaggedLine(s.err.Text()) + "[-]";
  return line;
}

std::string QueueSignature(const std::vector<player::Song>& queue) {
  std::string sig;
  for (const auto& s : queue) {
    sig += s.id;
    // The separator keeps IDs "1", "23" apart from "12", "3". An empty queue gives an empty
    // string.
    sig += '|';
  }
  return sig;
}

std::vector<player::Song> ToSongs(const std::vector<subsonic::Song>& songs) {
  std::vector<player::Song> out;
  out.reserve(songs.size());
  for (const auto& s : songs) out.push_back(player::SongFromServer(s));
  return out;
}

std::string AlbumLabel(const subsonic::Album& a) {
  if (a.year == 0) return a.name;
  return fmt::format("{} ({})", a.name, a.year);
}

std::string HelpText() {
  struct Row {
    const char* key;
    const char* what;
  };
  static const Row kRows[] = {
      {"Up/Down, j/k", "Move selection"},
      {"Enter", "Play selected song / expand artist"},
      {"Space", "Pause or resume"},
      {"← / →", "Seek back / forward 5 seconds"},
      {"Click bar", "Seek to that position (mouse mode only)"},
      {"Click song", "Play that song (mouse mode only)"},
      {"Ctrl/right-click", "Add only that song to the queue"},
      {"Mouse wheel", "Scroll the pane under the cursor (moves selection)"},
      {"m", "Toggle mouse mode (on by default)"},
      {"P", "Show/hide the Playlists pane"},
      {"r", "Retry loading artists and playlists after an error"},
      {"n / p", "Next / previous track"},
      {"+/-", "Volume"},
      {"[ / ]", "Resize Library pane"},
      {"{ / }", "Resize Queue pane"},
      {"/", "Focus search, Enter to search"},
      {"a", "Add the selected song to the queue"},
      {"A", "Add all songs in the pane to the queue"},
      {"d", "Remove the selected queue entry"},
      {"c", "Clear the queue"},
      {"Tab", "Switch pane (works from search too)"},
      {"Esc", "Return to the Library pane"},
      {"?", "Toggle this help"},
      {"q / Ctrl+C", "Quit"},
  };
  std::string out = "KEYBINDINGS\n\n";
  for (const Row& r : kRows) {
    // Padded by characters, not bytes: the arrows are one character each.
    std::string key = r.key;
    int chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes: "← / →" has 9 bytes but 5
    // characters, so it gets 10 spaces.
    for (unsigned char c : key) chars += (c & 0xc0) != 0x80;
    out += "  " + key;
    // A key of 15 characters or more still gets one space, as "Ctrl/right-click" with its 16 does;
    // its text then starts two columns further right.
    out.append(static_cast<size_t>(chars < 15 ? 15 - chars : 1), ' ');
    out += r.what;
    out += '\n';
  }
  out += "\n";
  out += "  Artists are loaded lazily: press Enter on an artist to show albums,\n";
  out += "  then Enter on an album to load its tracks. Press P for the server\n";
  out += "  playlists pane; Enter on a playlist loads its tracks into Songs.";
  return out;
}

}  // namespace bl::ui
