/*
 * Adapts the server client to the two interfaces the player works against, StreamSource for bytes
 * and Scrobbler for reports. The adapters only forward calls, and each shares ownership of the
 * client, so it lives as long as the source or reporter does. Callers never see the classes, only
 * const interface pointers from the factory functions.
 */
#include "player/stream_source.h"

#include "subsonic/records.h"

namespace bl::player {

Song SongFromServer(const subsonic::Song& s) {
  // Filled by position, so the order here must follow the fields of Song. A duration of 215
  // seconds is stored as 215,000,000,000 ns.
  return Song{s.id, s.title, s.artist, s.album, std::chrono::seconds(s.duration)};
}

namespace {

class ClientStream final : public StreamSource {
 public:
  explicit ClientStream(std::shared_ptr<const subsonic::Client> c) : c_(std::move(c)) {}
  bl::Result<StreamResult> Stream(const bl::Context& ctx, std::string_view id, int64_t offset) const override {
    return c_->Stream(ctx, id, offset);
  }
  // Replaces the base version, which ignores the seconds and streams from byte 0.
  bl::Result<StreamResult> StreamAt(const bl::Context& ctx, std::string_view id, int64_t seconds) const override {
    return c_->StreamAt(ctx, id, seconds);
  }
  bool SupportsTimeOffset(const bl::Context& ctx) const override { return c_->SupportsTranscodeOffset(ctx); }

 private:
  std::shared_ptr<const subsonic::Client> c_;
};

class ClientReporter final : public Scrobbler {
 public:
  explicit ClientReporter(std::shared_ptr<const subsonic::Client> c) : c_(std::move(c)) {}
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

std::shared_ptr<const StreamSource> ClientSource(std::shared_ptr<const subsonic::Client> client) {
  return std::make_shared<ClientStream>(std::move(client));
}

std::shared_ptr<const Scrobbler> ClientScrobbler(std::shared_ptr<const subsonic::Client> client) {
  return std::make_shared<ClientReporter>(std::move(client));
}

}  // namespace bl::player
