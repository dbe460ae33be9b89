// The server client: authenticated Subsonic REST calls (salted token or
// OpenSubsonic API key), the response envelope, and the library, stream and
// scrobble calls built on it. A Client is immutable after New and is shared
// by every thread of the program.
//
// Inside this namespace Error is the server's error; plain error values are
// written bl::Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "subsonic/records.h"
#include "subsonic/stream_http.h"

namespace simdjson::dom {
class element;
}

namespace bl::subsonic {

// What a client is built from.
struct Options {
  std::string base_url;  // the server address as the user typed it
  std::string username;  // sent as "u" with the token scheme
  std::string password;  // never sent; only hashed into the token
  std::string api_key;   // when set, replaces user name and password
  std::string client;    // sent as "c"; empty means "brassleaf"
  int64_t bitrate = 0;   // kbit/s for MP3 streaming
  std::string format;    // "mp3", "raw" or "flac"; empty means "mp3"

  // Limits of the two HTTP clients; tests shorten them.
  std::chrono::milliseconds api_timeout{20000};  // whole REST exchange
  StreamTimeouts stream{};
};

// A failure reported by the server inside the envelope:
// "subsonic error <code>: <message>". The message is kept in its
// terminal-safe form (SanitizeServerText): it is the server's own text.
class Error : public bl::ErrorNode {
 public:
  Error(int64_t code, std::string message);
  int64_t Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int64_t code_;
  std::string message_;
};

// True when err is, or wraps, the server's Error with code 44 (an API key
// the server does not accept).
bool IsInvalidAPIKey(const bl::Error& err);

// Query parameters: a name and its values.
using Params = std::map<std::string, std::vector<std::string>>;

// Form-style escaping: space as "+", every byte outside letters, digits,
// "-", "_", "." and "~" as %XX.
std::string QueryEscape(std::string_view s);
// "name=value" pairs, names in ascending byte order, joined with "&".
std::string EncodeQuery(const Params& params);
// Where salts come from: fills buf with n secure random bytes, returns 1 on
// success (OpenSSL's RAND_bytes; tests pass a failing one).
using RandomBytes = int (*)(unsigned char* buf, int n);
// 16 lower-case hexadecimal digits from the secure random source. The
// source failing is an error: there is no weaker fallback.
bl::Result<std::string> RandomSalt(RandomBytes source = nullptr);

// Where call puts a successful answer. Decode receives the whole
// "subsonic-response" object and takes the payload keys it knows.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual bl::Error Decode(const simdjson::dom::element& response) = 0;
};

class Client {
 public:
  // Validates and normalises the options; no network traffic.
  static bl::Result<std::shared_ptr<Client>> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bl::Error Ping(const bl::Context& ctx) const;

  // Library calls. An empty record when the server leaves the payload key
  // out (an empty index, an artist without albums, an album without songs,
  // a search that found nothing); every failure is call's error.
  bl::Result<Artists> GetArtists(const bl::Context& ctx) const;
  bl::Result<Artist> GetArtist(const bl::Context& ctx, std::string_view id) const;
  bl::Result<Album> GetAlbum(const bl::Context& ctx, std::string_view id) const;
  bl::Result<SearchResult3> Search3(const bl::Context& ctx, std::string_view query) const;
  // An empty list when the server leaves the key out.
  bl::Result<std::vector<Playlist>> GetPlaylists(const bl::Context& ctx) const;
  // A missing payload is the error "getPlaylist: no playlist returned for %q".
  bl::Result<Playlist> GetPlaylist(const bl::Context& ctx, std::string_view id) const;
  // Whether the server advertises "apiKeyAuthentication"; a failed call is
  // its error (and means false).
  bl::Result<bool> SupportsAPIKeyAuth(const bl::Context& ctx) const;
  // The OpenSubsonic extensions the server advertises, in its order.
  bl::Result<std::vector<OpenSubsonicExtension>> GetOpenSubsonicExtensions(const bl::Context& ctx) const;
  // Whether the server advertises "transcodeOffset" (a transcoded stream
  // can start at a time: StreamAt). Asked once per client; the answer is
  // remembered, a server without the extensions counting as no. A call that
  // never got an answer (network, cancelled) is not remembered and is false.
  bool SupportsTranscodeOffset(const bl::Context& ctx) const;

  // Streaming and reports.
  struct StreamResult {
    std::unique_ptr<StreamResponse> body;
    bool partial = false;  // true on 206: the body starts at the offset asked for
  };
  // The complete signed stream URL; it carries the credential, never print it.
  // Fails only when no salt can be drawn.
  bl::Result<std::string> StreamURL(std::string_view id) const;
  // The same with "timeOffset" set to seconds (above 0).
  bl::Result<std::string> StreamURL(std::string_view id, int64_t seconds) const;
  // Not bound to any context: ends when the body is closed, the connection
  // fails or the streaming timeouts run out.
  bl::Result<StreamResult> Stream(std::string_view id, int64_t offset) const;
  // The stream the server transcodes from seconds into the song on
  // ("timeOffset"; no Range header). Answered like Stream.
  bl::Result<StreamResult> StreamAt(std::string_view id, int64_t seconds) const;
  bl::Result<StreamResult> StreamAt(const bl::Context& ctx, std::string_view id, int64_t seconds) const;
  // As above; cancelling ctx ends the wait for the answer at once. A 200 or
  // 206 that carries the server's error envelope (JSON or XML) instead of
  // audio is that error.
  bl::Result<StreamResult> Stream(const bl::Context& ctx, std::string_view id, int64_t offset) const;
  bl::Error NowPlaying(const bl::Context& ctx, std::string_view id, std::chrono::system_clock::time_point t) const;
  bl::Error Scrobble(const bl::Context& ctx, std::string_view id, std::chrono::system_clock::time_point t) const;
  bl::Error scrobble(const bl::Context& ctx, std::string_view id, std::chrono::system_clock::time_point t,
                     bool submission) const;

  // One REST call: signs params, sends GET <base>/rest/<endpoint>?<query>,
  // checks the envelope and, on success, decodes it into dest (when given).
  bl::Error call(const bl::Context& ctx, std::string_view endpoint, Params params, Payload* dest) const;
  // params with the authentication and protocol parameters set; fails only
  // when no salt can be drawn.
  bl::Result<Params> sign(Params params = {}) const;

  // The normalised options (client name defaulted, format normalised).
  const Options& opts() const { return opts_; }
  // The normalised base URL, to which "/rest/<endpoint>" is appended.
  const std::string& base() const { return base_; }
  const StreamHttpClient& StreamClient() const { return stream_; }

 private:
  struct Http;
  Client(Options opts, std::string base);

  Options opts_;
  std::string base_;
  std::unique_ptr<Http> http_;
  StreamHttpClient stream_;
  struct Extensions;  // what the server answered about its extensions, once
  std::unique_ptr<Extensions> extensions_;
};

}  // namespace bl::subsonic
