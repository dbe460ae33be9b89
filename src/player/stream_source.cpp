#include "player/stream_source.h"

namespace bl::player {

namespace {

class clientStream final : public streamSource {
 public:
  explicit clientStream(std::shared_ptr<const subsonic::Client> c) : c_(std::move(c)) {}
  bl::Result<StreamResult> Stream(std::string_view id, int64_t offset) const override { return c_->Stream(id, offset); }

 private:
  std::shared_ptr<const subsonic::Client> c_;
};

class clientReporter final : public Scrobbler {
 public:
  explicit clientReporter(std::shared_ptr<const subsonic::Client> c) : c_(std::move(c)) {}
  bl::Error NowPlaying(const bl::Context& ctx, std::string_view id,
                       std::chrono::system_clock::time_point t) const override {
    return c_->NowPlaying(ctx, id, t);
  }
  bl::Error Scrobble(const bl::Context& ctx, std::string_view id,
                     std::chrono::system_clock::time_point t) const override {
    return c_->Scrobble(ctx, id, t);
  }

 private:
  std::shared_ptr<const subsonic::Client> c_;
};

}  // namespace

std::shared_ptr<const streamSource> clientSource(std::shared_ptr<const subsonic::Client> client) {
  return std::make_shared<clientStream>(std::move(client));
}

std::shared_ptr<const Scrobbler> clientScrobbler(std::shared_ptr<const subsonic::Client> client) {
  return std::make_shared<clientReporter>(std::move(client));
}

}  // namespace bl::player
