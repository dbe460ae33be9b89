// The player's queue entry and the reporter it tells about listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace bl::player {

// A queue entry. The queue holds copies; nothing outside the player can
// change an entry once queued.
struct Song {
  std::string ID;
  std::string Title;
  std::string Artist;
  std::string Album;
  int64_t Duration = 0;  // nanoseconds; 0 when the server gave none

  friend bool operator==(const Song&, const Song&) = default;
};

// Receives the now-playing and scrobble reports. The server client fulfils
// it (see clientScrobbler in player/stream_source.h).
class Scrobbler {
 public:
  virtual ~Scrobbler() = default;
  virtual bl::Error NowPlaying(const bl::Context& ctx, std::string_view id,
                               std::chrono::system_clock::time_point t) const = 0;
  virtual bl::Error Scrobble(const bl::Context& ctx, std::string_view id,
                             std::chrono::system_clock::time_point t) const = 0;
};

}  // namespace bl::player
