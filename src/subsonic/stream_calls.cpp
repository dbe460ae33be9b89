// The stream endpoint, with byte ranges, and the now-playing and scrobble
// reports.
#include <fmt/format.h>

#include <utility>

#include "subsonic/client.h"
#include "subsonic/url.h"

namespace bl::subsonic {

std::string Client::StreamURL(std::string_view id) const {
  return StreamURL(id, 0);
}

std::string Client::StreamURL(std::string_view id, int64_t seconds) const {
  Params params;
  if (seconds > 0) params["timeOffset"] = {std::to_string(seconds)};
  params["id"] = {std::string(id)};
  params["format"] = {opts_.Format};
  // Only MP3 is transcoded to a chosen bitrate; raw and FLAC come as they are.
  if (opts_.Format == "mp3" && opts_.Bitrate > 0) params["maxBitRate"] = {std::to_string(opts_.Bitrate)};
  // A fresh salt per URL: no two stream requests carry the same token.
  return base_ + "/rest/stream?" + encodeQuery(sign(std::move(params)));
}

namespace {

bl::Result<Client::StreamResult> Answer(bl::Result<std::unique_ptr<StreamResponse>> resp) {
  if (!resp.ok()) return bl::Error::Wrap("stream", cleanURLError(resp.error()));
  std::unique_ptr<StreamResponse> body = std::move(resp).value();
  switch (body->Status()) {
    case 200: return Client::StreamResult{std::move(body), false};
    case 206: return Client::StreamResult{std::move(body), true};
    default: {
      std::string status = body->StatusText();
      body->Close();
      return bl::Errorf("stream failed: HTTP {}", status);
    }
  }
}

}  // namespace

bl::Result<Client::StreamResult> Client::StreamAt(std::string_view id, int64_t seconds) const {
  return Answer(stream_.Get(StreamURL(id, seconds), {}));
}

bl::Result<Client::StreamResult> Client::Stream(std::string_view id, int64_t offset) const {
  std::string url = StreamURL(id);
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
  // Deliberately not bound to any context: a track's stream lives until
  // its reader closes it, however long the song.
  auto resp = stream_.Get(url, headers);
  if (!resp.ok()) return bl::Error::Wrap("stream", cleanURLError(resp.error()));
  std::unique_ptr<StreamResponse> body = std::move(resp).value();
  switch (body->Status()) {
    case 200: return StreamResult{std::move(body), false};
    case 206: return StreamResult{std::move(body), true};
    default: {
      std::string status = body->StatusText();
      body->Close();
      return bl::Errorf("stream failed: HTTP {}", status);
    }
  }
}

bl::Error Client::scrobble(const bl::Context& ctx, std::string_view id, std::chrono::system_clock::time_point t,
                           bool submission) const {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  Params params;
  params["id"] = {std::string(id)};
  params["time"] = {std::to_string(ms)};
  params["submission"] = {submission ? "true" : "false"};
  return call(ctx, "scrobble", std::move(params), nullptr);
}

bl::Error Client::NowPlaying(const bl::Context& ctx, std::string_view id,
                             std::chrono::system_clock::time_point t) const {
  return scrobble(ctx, id, t, false);
}

bl::Error Client::Scrobble(const bl::Context& ctx, std::string_view id, std::chrono::system_clock::time_point t) const {
  return scrobble(ctx, id, t, true);
}

}  // namespace bl::subsonic
