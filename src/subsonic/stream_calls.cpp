// The stream endpoint, with byte ranges, and the now-playing and scrobble
// reports.
#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <optional>
#include <utility>

#include "core/sanitize.h"
#include "subsonic/client.h"
#include "subsonic/decode.h"
#include "subsonic/url.h"

namespace bl::subsonic {

namespace {

// An error document is small; audio is not read this way at all.
constexpr int64_t kMaxErrorDocument = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The media type of a Content-Type value, lower case, parameters dropped.
std::string MediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return Lower(v);
}

std::string XMLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The value of attribute name inside one XML start tag, or nullopt.
std::optional<std::string> XMLAttribute(std::string_view tag, std::string_view name) {
  for (size_t at = 0; (at = tag.find(name, at)) != std::string_view::npos; at += name.size()) {
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r')) continue;
    size_t p = at + name.size();
    while (p < tag.size() && tag[p] == ' ') p++;
    if (p >= tag.size() || tag[p] != '=') continue;
    p++;
    while (p < tag.size() && tag[p] == ' ') p++;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    char quote = tag[p++];
    size_t end = tag.find(quote, p);
    if (end == std::string_view::npos) return std::nullopt;
    return XMLUnescape(tag.substr(p, end - p));
  }
  return std::nullopt;
}

// The server's error out of an XML envelope, when it holds one.
bl::Error XMLEnvelopeError(std::string_view doc) {
  size_t at = doc.find("<error");
  if (at == std::string_view::npos) return bl::Error();
  size_t end = doc.find('>', at);
  std::string_view tag = doc.substr(at + 6, end == std::string_view::npos ? std::string_view::npos : end - at - 6);
  auto code = XMLAttribute(tag, "code");
  if (!code) return bl::Error();
  int64_t n = 0;
  auto [end_of_code, ec] = std::from_chars(code->data(), code->data() + code->size(), n);
  if (ec != std::errc() || end_of_code != code->data() + code->size()) return bl::Error();
  return bl::Error::Make<Error>(n, XMLAttribute(tag, "message").value_or(""));
}

// The server's error out of a JSON envelope, when it holds one.
bl::Error JSONEnvelopeError(std::string doc) {
  doc.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
  json::Response r = json::DecodeResponse(doc.data(), doc.size(), nullptr);
  if (r.kind == json::Response::kFailed && r.envelope.error) {
    return bl::Error::Make<Error>(r.envelope.error->code, r.envelope.error->message);
  }
  return bl::Error();
}

}  // namespace

bl::Result<std::string> Client::StreamURL(std::string_view id) const {
  return StreamURL(id, 0);
}

bl::Result<std::string> Client::StreamURL(std::string_view id, int64_t seconds) const {
  Params params;
  if (seconds > 0) params["timeOffset"] = {std::to_string(seconds)};
  params["id"] = {std::string(id)};
  params["format"] = {opts_.format};
  // Only MP3 is transcoded to a chosen bitrate; raw and FLAC come as they are.
  if (opts_.format == "mp3" && opts_.bitrate > 0) params["maxBitRate"] = {std::to_string(opts_.bitrate)};
  // A fresh salt per URL: no two stream requests carry the same token.
  auto signed_params = sign(std::move(params));
  if (!signed_params.ok()) return signed_params.error();
  return base_ + "/rest/stream?" + EncodeQuery(*signed_params);
}

namespace {

// A response as the stream calls return it: the status decides, and an
// error envelope in place of audio is the server's error.
bl::Result<Client::StreamResult> Answer(const bl::Context& ctx, bl::Result<std::unique_ptr<StreamResponse>> resp) {
  if (!resp.ok()) return bl::Error::Wrap("stream", CleanURLError(resp.error()));
  std::unique_ptr<StreamResponse> body = std::move(resp).value();
  int status = body->Status();
  if (status != 200 && status != 206) {
    std::string text = SanitizeServerText(body->StatusText());
    (void)body->Close();
    return bl::Errorf("stream failed: HTTP {}", text);
  }
  // Servers answer a stream they cannot serve (a missing file, say) with
  // their error envelope and a success status; audio never comes as a
  // JSON or XML document.
  std::string type = MediaType(body->Header("Content-Type"));
  bool is_json = type == "application/json" || type == "text/json";
  bool is_xml = type == "application/xml" || type == "text/xml";
  if (is_json || is_xml) {
    auto doc = [&] {
      StreamResponse* raw = body.get();
      bl::OnCancelScope abort(ctx, [raw] { (void)raw->Close(); });
      return ReadAll(*body, kMaxErrorDocument);
    }();
    (void)body->Close();
    if (!doc.ok()) return bl::Error::Wrap("stream", doc.error());
    bl::Error server = is_json ? JSONEnvelopeError(*doc) : XMLEnvelopeError(*doc);
    if (server) return bl::Error::Wrap("stream", server);
    return bl::Errorf("stream: the server sent {} instead of audio", type);
  }
  return Client::StreamResult{std::move(body), status == 206};
}

}  // namespace

bl::Result<Client::StreamResult> Client::StreamAt(std::string_view id, int64_t seconds) const {
  return StreamAt(bl::Context::Background(), id, seconds);
}

bl::Result<Client::StreamResult> Client::StreamAt(const bl::Context& ctx, std::string_view id, int64_t seconds) const {
  auto url = StreamURL(id, seconds);
  if (!url.ok()) return bl::Error::Wrap("stream", url.error());
  return Answer(ctx, stream_.Get(ctx, *url, {}));
}

bl::Result<Client::StreamResult> Client::Stream(std::string_view id, int64_t offset) const {
  return Stream(bl::Context::Background(), id, offset);
}

bl::Result<Client::StreamResult> Client::Stream(const bl::Context& ctx, std::string_view id, int64_t offset) const {
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
  // The context only bounds the wait for the answer: a track's stream lives
  // until its reader closes it, however long the song.
  auto url = StreamURL(id);
  if (!url.ok()) return bl::Error::Wrap("stream", url.error());
  return Answer(ctx, stream_.Get(ctx, *url, headers));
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
