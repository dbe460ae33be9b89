// The client's memory of the server's extensions: asked once, kept for the
// client's life.
#pragma once

#include <mutex>
#include <optional>

namespace bl::subsonic {

struct Client::Extensions {
  std::mutex mu;  // held while asking, so that two callers ask once
  std::optional<bool> transcode_offset;
};

}  // namespace bl::subsonic
