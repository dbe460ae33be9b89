// Serving a song's bytes from the fake server the ways real servers do: a
// file server honouring byte ranges, one that ignores them, and a server
// that transcodes on the fly (200, "Accept-Ranges: none", chunked, no
// length, Range ignored, and "timeOffset" honoured or not). A bandwidth
// limit plays a slow link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_server.h"

namespace bl::testing {

struct MediaOptions {
  enum class Ranges { kHonour, kIgnore, kTranscode };
  Ranges ranges = Ranges::kHonour;
  // Bytes per second on the wire (0: as fast as it goes). 20 Mbit/s is 2,500,000.
  int64_t bytes_per_second = 0;
  // Transcoding only: the stream from a whole second on, for "timeOffset";
  // empty to ignore the parameter.
  std::function<std::string(int64_t seconds)> from_seconds;
  std::string content_type = "audio/mpeg";
};

// What the handler has been asked, for tests that count.
struct MediaStats {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> ranged{0};       // requests with a Range header
  std::atomic<int64_t> time_offset{0};  // requests with a timeOffset above 0
  std::atomic<int64_t> bytes_sent{0};
};

// A handler for the stream endpoint serving body as opts say. stats, when
// given, counts what it was asked. server is used to end stalls when it stops.
FakeServer::Handler MediaHandler(const FakeServer& server, std::shared_ptr<const std::string> body, MediaOptions opts,
                                 std::shared_ptr<MediaStats> stats = nullptr);

}  // namespace bl::testing
