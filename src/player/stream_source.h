// Where the track pipeline gets a song's bytes from: the server client's
// stream call, or a stand-in in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "player/song.h"
#include "subsonic/client.h"
#include "subsonic/stream_http.h"

namespace bl::player {

using StreamResult = subsonic::Client::StreamResult;

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The song's bytes from offset on: with Partial set the body starts at
  // offset, otherwise at byte 0. The caller closes the body. Cancelling ctx
  // ends the wait for the answer; it has no hold on the body once returned.
  virtual bl::Result<StreamResult> Stream(const bl::Context& ctx, std::string_view id, int64_t offset) const = 0;
  // The stream as the server makes it from seconds into the song on, for a
  // server that transcodes ("timeOffset"); answered like Stream.
  virtual bl::Result<StreamResult> StreamAt(const bl::Context& ctx, std::string_view id, int64_t seconds) const {
    (void)seconds;
    return Stream(ctx, id, 0);
  }
  // Whether StreamAt starts part-way (the server advertises
  // "transcodeOffset"); asked once and remembered by the source.
  virtual bool SupportsTimeOffset(const bl::Context&) const { return false; }
};

// The server client as a stream source.
std::shared_ptr<const StreamSource> ClientSource(std::shared_ptr<const subsonic::Client> client);

// The server client as the player's reporter.
std::shared_ptr<const Scrobbler> ClientScrobbler(std::shared_ptr<const subsonic::Client> client);

}  // namespace bl::player
