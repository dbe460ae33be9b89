// The player's queue entry, the one conversion from the server's song
// record, and the reporter the player tells about listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace bl::subsonic {
struct Song;
}

namespace bl::player {

// A queue entry. The queue holds copies; nothing outside the player can
// change an entry once queued.
struct Song {
  std::string id;
  std::string title;
  std::string artist;
  std::string album;
  std::chrono::nanoseconds duration{0};  // 0 when the server gave none

  friend bool operator==(const Song&, const Song&) = default;
};

// The server's record as a queue entry: the server counts whole seconds.
Song SongFromServer(const subsonic::Song& s);

// Receives the now-playing and scrobble reports. The server client fulfils
// it (see ClientScrobbler in player/stream_source.h).
class Scrobbler {
 public:
  virtual ~Scrobbler() = default;
  virtual bl::Error NowPlaying(const bl::Context& ctx, std::string_view id,
                               std::chrono::system_clock::time_point t) const = 0;
  virtual bl::Error Scrobble(const bl::Context& ctx, std::string_view id,
                             std::chrono::system_clock::time_point t) const = 0;
};

}  // namespace bl::player
