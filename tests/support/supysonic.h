// A real Subsonic server for end-to-end tests: supysonic, serving the
// generated library on a free loopback port, behind a small middleware that
// understands salted tokens (supysonic itself only knows the plain password).
//
// What this server answers, as measured (tests may rely on it):
// - API version "1.10.2"; no OpenSubsonic: getOpenSubsonicExtensions is an
//   HTTP 404 ("404 NOT FOUND") with an error envelope, code 0.
// - A wrong token: HTTP 200, error 40 "Wrong username or password."; an
//   unknown API key: error 44 "Invalid API key" (both from the middleware).
// - Empty lists are left out, never sent as []; ids are UUID strings; a song's
//   "bitRate" (that spelling) is in bit/s; non-BMP characters come as JSON
//   surrogate pairs.
// - getPlaylists lists another user's public playlist, named "[owner] name".
// - Original files (format "raw", or the file's own format without a lower
//   maxBitRate) honour Range: 206 with Content-Range, 416 past the end.
// - The first transcode of a song at a bitrate streams as it is made: 200,
//   chunked, no Content-Length, Range ignored. Later requests for the same
//   song and bitrate are served from the server's cache and honour Range,
//   so a test that needs the live transcode picks a bitrate no other test of
//   the same server uses.
// - scrobble answers "ok" for both submission values and keeps nothing; the
//   request log is where a test sees reports arrive.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bl::testing {

// One request as the token middleware saw it. The query keeps every
// parameter the client sent except the secrets (t, s, p and apiKey show as
// "redacted"), so tests can check ids, times and submission flags.
struct LoggedRequest {
  std::string method;
  std::string path;   // e.g. "/rest/scrobble" or "/rest/scrobble.view"
  std::string query;  // raw query string with secrets redacted
  std::string range;  // the Range header, if any
  int status = 0;     // the status the client was answered with

  // The value of the first parameter named name (percent-decoded), or
  // empty. Has reports whether it is present at all.
  std::string Param(const std::string& name) const;
  bool Has(const std::string& name) const;
  // All values of parameter name, in order.
  std::vector<std::string> Params(const std::string& name) const;
  // The endpoint without "/rest/" and without ".view": "scrobble".
  std::string Endpoint() const;
};

class SupysonicServer {
 public:
  ~SupysonicServer();  // stops the server (and its process group) by PID
  SupysonicServer(const SupysonicServer&) = delete;
  SupysonicServer& operator=(const SupysonicServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // An API key the middleware accepts for user() (sent as "apiKey"); any
  // other key is answered with error 44. supysonic does not announce the
  // extension, so a client's probe still says it is unsupported.
  const std::string& api_key() const { return api_key_; }
  // The second user, owner of the public playlist.
  const std::string& other_user() const { return other_user_; }
  const std::string& other_password() const { return other_password_; }

  // The scanned music folder (the generated library).
  const std::filesystem::path& library_dir() const { return library_dir_; }
  // Everything the server keeps (config, database, cache, logs).
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // Playlists seeded at start: one owned by user(), one public playlist
  // owned by other_user(). Ids as the server reports them (UUID strings).
  const std::string& own_playlist_id() const { return own_playlist_id_; }
  const std::string& own_playlist_name() const { return own_playlist_name_; }
  const std::string& public_playlist_id() const { return public_playlist_id_; }
  const std::string& public_playlist_name() const { return public_playlist_name_; }

  // The server's id of a file of the library, by its path relative to
  // library_dir() (LibraryTrack::path made relative); empty when unknown.
  std::string SongIdByPath(const std::filesystem::path& relative) const;
  // The same for an absolute path inside library_dir().
  std::string SongIdOf(const std::filesystem::path& absolute) const;

  // The requests the middleware has seen so far, oldest first.
  std::vector<LoggedRequest> RequestLog() const;
  // Only those for one endpoint ("stream", "scrobble", ...).
  std::vector<LoggedRequest> requests(const std::string& endpoint) const;
  // Forgets the requests seen so far.
  void ClearRequestLog() const;

  // The server's standard error so far (useful in failure messages).
  std::string ServerLog() const;

  pid_t pid() const { return pid_; }

 private:
  friend std::unique_ptr<SupysonicServer> StartSupysonic(std::string* why);
  SupysonicServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_, user_, password_, api_key_, other_user_, other_password_;
  std::filesystem::path library_dir_, state_dir_, request_log_path_, server_log_path_;
  std::string own_playlist_id_, own_playlist_name_, public_playlist_id_, public_playlist_name_;
  std::map<std::string, std::string> song_ids_;  // relative path -> id
  bool owns_state_dir_ = true;
};

// Starts a fresh server: own temporary directory for config, database and
// cache (nothing under $HOME, /etc or /tmp/supysonic), the generated library
// scanned, two users and their playlists, on a free 127.0.0.1 port. Blocks
// until it answers. On failure returns null and sets *why; tests then FAIL
// (ASSERT_NE(server, nullptr) << why), never skip.
std::unique_ptr<SupysonicServer> StartSupysonic(std::string* why);

}  // namespace bl::testing
