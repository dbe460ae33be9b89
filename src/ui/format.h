// The texts the main screen shows, as pure functions of what they show: the
// times, the progress bar, the now-playing line, the queue's signature, the
// help page and the way outside text is made safe to draw.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "player/player.h"
#include "subsonic/records.h"

namespace bl::ui {

// The status line's first text: the keys a newcomer needs.
extern const char kKeyHints[];

// The line the now-playing bar shows with an empty queue.
extern const char kNothingPlaying[];

// "m:ss" with minutes unlimited; "0:00" for zero and negative durations.
std::string FormatDuration(std::chrono::nanoseconds d);

// "[", elapsed/total of 18 cells "█", the rest "░", "]": 20 cells always.
std::string ProgressBar(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds total);

// The volume in whole percent, as far as the 0.05 steps reached it: the
// fraction is dropped, but a value a hair under a whole percent (0.29 is
// 0.28999... in binary) counts as that percent.
int VolumePercent(double volume);

// The volume one step up (+1) or down (-1) from v: 0.05 apart, kept on
// whole hundredths so that repeated steps do not drift.
double StepVolume(double v, int direction);

// Outside text (titles, names, error texts) for a one-line plain view:
// control characters are replaced by visible stand-ins (the Unicode control
// pictures for C0 and DEL, U+FFFD for C1), so that none reaches the
// terminal or breaks the line.
std::string PlainLine(std::string_view s);

// Outside text for a view that interprets colour tags: PlainLine, escaped
// so that brackets show as typed.
std::string TaggedLine(std::string_view s);

// The now-playing bar's text for a player state (tags in it are the
// screen's own; every outside text is escaped).
std::string NowPlayingLine(const player::PlayerState& s);

// Each entry's ID followed by "|", in order: what the Queue pane last
// showed.
std::string QueueSignature(const std::vector<player::Song>& queue);

// The server's songs as queue entries, in order.
std::vector<player::Song> ToSongs(const std::vector<subsonic::Song>& songs);

// An album's entry in the Library tree: "Name (Year)", or the name alone
// when the year is 0.
std::string AlbumLabel(const subsonic::Album& a);

// The help page's text, line by line.
std::string HelpText();

}  // namespace bl::ui
