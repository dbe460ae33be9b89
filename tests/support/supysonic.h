// A real Subsonic server for end-to-end tests: supysonic, serving the
// generated library on a free loopback port, behind a small middleware that
// understands salted tokens (supysonic itself only knows the plain password).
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
  // An OpenSubsonic-style API key the middleware maps to the user. supysonic
  // itself does not announce the extension, so clients should not expect it
  // to be accepted in the normal flow; it exists for tests that need it.
  const std::string& apiKey() const { return apiKey_; }
  // The second user, owner of the public playlist.
  const std::string& otherUser() const { return otherUser_; }
  const std::string& otherPassword() const { return otherPassword_; }

  // The scanned music folder (the generated library).
  const std::filesystem::path& libraryDir() const { return libraryDir_; }
  // Everything the server keeps (config, database, cache, logs).
  const std::filesystem::path& stateDir() const { return stateDir_; }

  // Playlists seeded at start: one owned by user(), one public playlist
  // owned by otherUser(). Ids as the server reports them (UUID strings).
  const std::string& ownPlaylistId() const { return ownPlaylistId_; }
  const std::string& ownPlaylistName() const { return ownPlaylistName_; }
  const std::string& publicPlaylistId() const { return publicPlaylistId_; }
  const std::string& publicPlaylistName() const { return publicPlaylistName_; }

  // The server's id of a file of the library, by its path relative to
  // libraryDir() (LibraryTrack::path made relative); empty when unknown.
  std::string songIdByPath(const std::filesystem::path& relative) const;
  // The same for an absolute path inside libraryDir().
  std::string songIdOf(const std::filesystem::path& absolute) const;

  // The requests the middleware has seen so far, oldest first.
  std::vector<LoggedRequest> requestLog() const;
  // Only those for one endpoint ("stream", "scrobble", ...).
  std::vector<LoggedRequest> requests(const std::string& endpoint) const;
  // Forgets the requests seen so far.
  void clearRequestLog() const;

  // The server's standard error so far (useful in failure messages).
  std::string serverLog() const;

  pid_t pid() const { return pid_; }

 private:
  friend std::unique_ptr<SupysonicServer> StartSupysonic(std::string* why);
  SupysonicServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_, user_, password_, apiKey_, otherUser_, otherPassword_;
  std::filesystem::path libraryDir_, stateDir_, requestLogPath_, serverLogPath_;
  std::string ownPlaylistId_, ownPlaylistName_, publicPlaylistId_, publicPlaylistName_;
  std::map<std::string, std::string> songIds_;  // relative path -> id
  bool ownsStateDir_ = true;
};

// Starts a fresh server: own temporary directory for config, database and
// cache (nothing under $HOME, /etc or /tmp/supysonic), the generated library
// scanned, two users and their playlists, on a free 127.0.0.1 port. Blocks
// until it answers. On failure returns null and sets *why; tests then FAIL
// (ASSERT_NE(server, nullptr) << why), never skip.
std::unique_ptr<SupysonicServer> StartSupysonic(std::string* why);

}  // namespace bl::testing
