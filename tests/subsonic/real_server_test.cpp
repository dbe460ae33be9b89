// Against a real Subsonic server: supysonic 0.7.2 serving the generated
// library on 127.0.0.1, behind the token middleware of the test harness.
// The first group pins down what this server really answers (so the fake
// server tests elsewhere stay honest) and what the harness guarantees; the
// second drives bl::subsonic::Client against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/reader.h"
#include "subsonic/client.h"
#include "support/fixtures.h"
#include "support/library.h"
#include "support/supysonic.h"

namespace bl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Md5Hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string Escape(const std::string& s) {
  return httplib::detail::encode_query_param(s);
}

bool IsUUID(const std::string& s) {
  static const std::regex kRe("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s, kRe);
}

// A process that no longer exists, or a zombie nobody reaped yet (in a
// container without an init that reaps, orphans may linger as zombies).
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class RealServer : public ::testing::Test {
 public:
  static void StopServer() {
    delete server_;
    server_ = nullptr;
  }

 protected:
  // One server for both suites of this program (starting one takes a
  // couple of seconds); the environment below stops it at the end.
  static void SetUpTestSuite() {
    if (server_ || !why_.empty()) return;
    if (!EnsureLibrary(&lib_, &why_)) return;
    server_ = StartSupysonic(&why_).release();
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << why_; }

  static const SupysonicServer& server() { return *server_; }
  static const Library& lib() { return lib_; }

  // "u=..&t=..&s=..&v=..&c=..&f=json" for the given user and password.
  static std::string Auth(const std::string& user, const std::string& password, const std::string& salt = "c0ffee42") {
    return "u=" + Escape(user) + "&t=" + Md5Hex(password + salt) + "&s=" + salt + "&v=1.16.1&c=brassleaf-test&f=json";
  }
  static std::string Auth() { return Auth(server_->user(), server_->password()); }

  static httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client c(server_->url());
    c.set_read_timeout(30, 0);
    return c.Get(target, headers);
  }

  // The "subsonic-response" object of a JSON body; fails the test otherwise.
  static simdjson::dom::element Envelope(simdjson::dom::parser& p, const std::string& body) {
    auto doc = p.parse(body);
    EXPECT_FALSE(doc.error()) << body;
    simdjson::dom::element env;
    EXPECT_FALSE(doc["subsonic-response"].get(env)) << body;
    return env;
  }

  // The server's id of a generated track, as the harness reports it.
  static std::string SongID(const std::string& key) { return server_->SongIdOf(lib_.Get(key).path); }

  static Library lib_;
  static SupysonicServer* server_;
  static std::string why_;
};

Library RealServer::lib_;
SupysonicServer* RealServer::server_ = nullptr;
std::string RealServer::why_;

struct StopSharedServer : ::testing::Environment {
  void TearDown() override { RealServer::StopServer(); }
};
[[maybe_unused]] ::testing::Environment* const kStopSharedServer =
    ::testing::AddGlobalTestEnvironment(new StopSharedServer);

// --- What the harness and the server do, over plain HTTP -----------------

TEST_F(RealServer, TokenMiddlewareAcceptsOnlyTheRightCredential) {
  struct Case {
    const char* name;
    std::string query;
    int want_code;  // 0: success
  };
  const std::string pw = server().password();
  const std::vector<Case> cases = {
      {"right token", Auth(), 0},
      {"other user's own token", Auth(server().other_user(), server().other_password()), 0},
      {"wrong password", Auth(server().user(), pw + "x"), 40},
      {"unknown user", Auth("mallory", pw), 40},
      {"token for another salt", "u=" + server().user() + "&t=" + Md5Hex(pw + "aaaa") + "&s=bbbb&v=1.16.1&c=x&f=json",
       40},
      {"token without salt", "u=" + server().user() + "&t=" + Md5Hex(pw) + "&v=1.16.1&c=x&f=json", 40},
      {"known API key", "apiKey=" + Escape(server().api_key()) + "&v=1.16.1&c=x&f=json", 0},
      {"unknown API key", "apiKey=nope&v=1.16.1&c=x&f=json", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get("/rest/ping?" + c.query);
    ASSERT_TRUE(res);
    // Subsonic servers answer failures with HTTP 200 and an error envelope.
    EXPECT_EQ(res->status, 200);
    simdjson::dom::parser p;
    auto env = Envelope(p, res->body);
    std::string_view status, version;
    ASSERT_FALSE(env["status"].get(status));
    ASSERT_FALSE(env["version"].get(version));
    EXPECT_EQ(version, "1.10.2");
    if (c.want_code == 0) {
      EXPECT_EQ(status, "ok") << res->body;
    } else {
      EXPECT_EQ(status, "failed");
      int64_t code = -1;
      EXPECT_FALSE(env["error"]["code"].get(code));
      EXPECT_EQ(code, c.want_code) << res->body;
    }
  }

  // Without f=json the rejection is XML, like the server's own answers.
  auto xml = Get("/rest/ping?u=" + server().user() + "&t=00&s=11&v=1.16.1&c=x");
  ASSERT_TRUE(xml);
  EXPECT_THAT(xml->body, HasSubstr("<error code=\"40\""));
}

TEST_F(RealServer, AnswersAsMeasured) {
  simdjson::dom::parser p;

  // No OpenSubsonic: the extensions probe is an HTTP 404 with an envelope.
  auto ext = Get("/rest/getOpenSubsonicExtensions?" + Auth());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->status, 404);
  {
    auto env = Envelope(p, ext->body);
    std::string_view status;
    EXPECT_FALSE(env["status"].get(status));
    EXPECT_EQ(status, "failed");
  }

  // Empty lists are left out rather than sent as [].
  auto none = Get("/rest/search3?" + Auth() + "&query=nothing-matches-this");
  ASSERT_TRUE(none);
  EXPECT_THAT(none->body, HasSubstr("\"searchResult3\":{}"));

  // Ids are UUID strings; bitRate is in bit/s (a 128 kbit/s MP3 says 128000).
  auto artists = Get("/rest/getArtists?" + Auth());
  ASSERT_TRUE(artists);
  auto env = Envelope(p, artists->body);
  std::vector<std::string> names;
  for (auto idx : env["artists"]["index"].get_array()) {
    for (auto a : idx["artist"].get_array()) {
      EXPECT_TRUE(IsUUID(std::string(a["id"].get_string().value()))) << a;
      names.emplace_back(a["name"].get_string().value());
    }
  }
  EXPECT_EQ(names, lib().Artists());

  // The harness knows every generated track's id, and the server agrees.
  for (const auto& t : lib().tracks) {
    SCOPED_TRACE(t.key);
    std::string id = SongID(t.key);
    ASSERT_TRUE(IsUUID(id)) << id;
    auto song = Get("/rest/getSong?" + Auth() + "&id=" + id);
    ASSERT_TRUE(song);
    auto s = Envelope(p, song->body)["song"];
    EXPECT_EQ(s["title"].get_string().value(), t.title);
    EXPECT_EQ(s["duration"].get_int64().value(), static_cast<int64_t>(t.seconds));
    if (!t.flac) {
      EXPECT_EQ(s["bitRate"].get_int64().value(), 128000) << song->body;
    }
  }

  // Another user's public playlist is listed (its name prefixed with the
  // owner); private ones of other users are not.
  auto lists = Get("/rest/getPlaylists?" + Auth());
  ASSERT_TRUE(lists);
  EXPECT_THAT(lists->body, HasSubstr(server().public_playlist_id()));
  EXPECT_THAT(lists->body, HasSubstr(server().own_playlist_id()));
  EXPECT_THAT(lists->body, HasSubstr("\"name\":\"" + server().public_playlist_name() + "\""));
  EXPECT_THAT(lists->body, Not(HasSubstr("Bob private")));
}

TEST_F(RealServer, OriginalFilesHonourRange) {
  const LibraryTrack& t = lib().Get("flac_seektable");
  const std::string file = ReadFile(t.path);
  ASSERT_GT(file.size(), 10000u);
  const std::string target = "/rest/stream?" + Auth() + "&id=" + SongID(t.key) + "&format=flac";

  auto whole = Get(target);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(file.size()));
  EXPECT_TRUE(whole->body == file) << "whole file differs";

  const size_t mid = file.size() / 2;
  auto part = Get(target, {{"Range", "bytes=" + std::to_string(mid) + "-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes " + std::to_string(mid) + "-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size()));
  EXPECT_TRUE(part->body == file.substr(mid)) << "range differs";

  auto past = Get(target, {{"Range", "bytes=" + std::to_string(file.size() + 10) + "-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
}

TEST_F(RealServer, TranscodingInProgressIgnoresRange) {
  // A bitrate no other test asks for: once a transcode is cached the server
  // serves the cached file, which honours Range again.
  const std::string target = "/rest/stream?" + Auth() + "&id=" + SongID("flac_24_96") + "&format=mp3&maxBitRate=96";
  auto res = Get(target, {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
  // From byte 0: an MP3 frame sync, about 5 s at 96 kbit/s.
  ASSERT_GT(res->body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(res->body[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(res->body[1]) & 0xE0, 0xE0);
  EXPECT_GT(res->body.size(), 50000u);
  EXPECT_LT(res->body.size(), 80000u);
}

TEST_F(RealServer, RequestLogShowsParametersButNoSecrets) {
  server().ClearRequestLog();
  const std::string id = SongID("mp3_mono");
  server().ClearRequestLog();
  auto res = Get("/rest/scrobble.view?" + Auth() + "&id=" + id + "&time=1797536257123&submission=false");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("\"status\":\"ok\""));

  auto log = server().requests("scrobble");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].Param("id"), id);
  EXPECT_EQ(log[0].Param("time"), "1797536257123");
  EXPECT_EQ(log[0].Param("submission"), "false");
  EXPECT_EQ(log[0].Param("u"), server().user());
  EXPECT_EQ(log[0].Param("t"), "redacted");
  EXPECT_EQ(log[0].Param("s"), "redacted");
  EXPECT_EQ(log[0].status, 200);

  auto ranged = Get("/rest/stream?" + Auth() + "&id=" + id + "&format=raw", {{"Range", "bytes=10-"}});
  ASSERT_TRUE(ranged);
  auto streams = server().requests("stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].range, "bytes=10-");
  EXPECT_EQ(streams[0].status, 206);

  EXPECT_THAT(ReadFile(server().state_dir() / "requests.tsv"),
              Not(HasSubstr(Md5Hex(server().password() + "c0ffee42"))));
  // Nor does the server's own output: no token, no salt.
  EXPECT_THAT(server().ServerLog(), Not(HasSubstr(Md5Hex(server().password() + "c0ffee42"))));
  EXPECT_THAT(server().ServerLog(), Not(HasSubstr("c0ffee42")));
}

// --- bl::subsonic::Client against the real server ------------------------

std::shared_ptr<subsonic::Client> NewClient(const SupysonicServer& s, const std::string& password,
                                            const std::string& format = "", int64_t bitrate = 0) {
  subsonic::Options o;
  o.base_url = s.url();
  o.username = s.user();
  o.password = password;
  o.format = format;
  o.bitrate = bitrate;
  auto c = subsonic::Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? c.value() : nullptr;
}

class RealServerClient : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    client_ = NewClient(server(), server().password());
    ASSERT_NE(client_, nullptr);
  }
  std::shared_ptr<subsonic::Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(RealServerClient, PingSignsWithATokenAndAWrongPasswordIsErrorForty) {
  server().ClearRequestLog();
  EXPECT_FALSE(client_->Ping(ctx_)) << client_->Ping(ctx_).Text();

  auto pings = server().requests("ping");
  ASSERT_FALSE(pings.empty());
  for (const auto& r : pings) {
    EXPECT_FALSE(r.Has("p")) << "the password itself went out: " << r.query;
    EXPECT_EQ(r.Param("t"), "redacted");
    EXPECT_EQ(r.Param("s"), "redacted");
    EXPECT_EQ(r.Param("u"), server().user());
    EXPECT_EQ(r.Param("c"), "brassleaf");
    EXPECT_EQ(r.Param("v"), "1.16.1");
    EXPECT_EQ(r.Param("f"), "json");
  }

  auto wrong = NewClient(server(), server().password() + "-not");
  ASSERT_NE(wrong, nullptr);
  Error err = wrong->Ping(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "subsonic error 40: Wrong username or password.");
  const auto* se = err.As<subsonic::Error>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code(), 40);
}

TEST_F(RealServerClient, BrowsesIndexArtistAlbumAndSongs) {
  auto index = client_->GetArtists(ctx_);
  ASSERT_TRUE(index.ok()) << index.error().Text();
  EXPECT_EQ(index->ignored_articles, "El La Le Las Les Los The");

  std::vector<std::string> names;
  for (const auto& group : index->index) {
    for (const auto& a : group.artist) {
      names.push_back(a.name);
      EXPECT_TRUE(IsUUID(a.id)) << a.id;
      EXPECT_EQ(a.album_count, 1) << a.name;
      EXPECT_EQ(group.name, a.name.substr(0, 1));

      auto artist = client_->GetArtist(ctx_, a.id);
      ASSERT_TRUE(artist.ok()) << artist.error().Text();
      EXPECT_EQ(artist->name, a.name);
      ASSERT_EQ(artist->albums.size(), 1u);
      const subsonic::Album& summary = artist->albums[0];
      EXPECT_TRUE(summary.songs.empty()) << "an artist's albums come without songs";

      auto album = client_->GetAlbum(ctx_, summary.id);
      ASSERT_TRUE(album.ok()) << album.error().Text();
      const auto& al = *album;
      EXPECT_EQ(al.name, summary.name);
      EXPECT_EQ(al.artist_id, a.id);

      // Same titles, track numbers and order as the generated files: the
      // non-BMP title arrives intact although the server sends it as
      // surrogate pairs.
      auto want = lib().AlbumTracks(al.name);
      ASSERT_EQ(al.songs.size(), want.size()) << al.name;
      EXPECT_EQ(al.song_count, static_cast<int64_t>(want.size()));
      for (size_t i = 0; i < want.size(); ++i) {
        const subsonic::Song& s = al.songs[i];
        EXPECT_EQ(s.title, want[i].title);
        EXPECT_EQ(s.track, want[i].track);
        EXPECT_EQ(s.artist, a.name);
        EXPECT_EQ(s.album_id, al.id);
        EXPECT_EQ(s.duration, static_cast<int64_t>(want[i].seconds));
        EXPECT_TRUE(IsUUID(s.id)) << s.id;
        // The server's "bitRate" fills Bitrate (keys match regardless of
        // case), and it is in bit/s, not kbit/s.
        if (!want[i].flac) {
          EXPECT_EQ(s.bitrate, 128000) << s.title;
        }
      }
    }
  }
  EXPECT_EQ(names, lib().Artists());
}

TEST_F(RealServerClient, SearchFindsSongsByTitle) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // expected song titles, in any order
  };
  const std::vector<Case> cases = {
      {"Sine", {lib().Get("mp3_44k").title, lib().Get("mp3_48k").title, lib().Get("mp3_mono").title}},
      {"[Take 2]", {lib().Get("brackets").title}},
      {"🎵", {lib().Get("nonbmp").title}},
      {"nothing & \"matches\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = client_->Search3(ctx_, c.query);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    std::vector<std::string> titles;
    for (const auto& s : res->songs) titles.push_back(s.title);
    EXPECT_THAT(titles, ::testing::UnorderedElementsAreArray(c.titles));
    EXPECT_TRUE(res->artist.empty());
  }
  auto sent = server().requests("search3");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Param("query"), "nothing & \"matches\"");
  EXPECT_EQ(sent.back().Param("songCount"), "100");
}

TEST_F(RealServerClient, ListsOwnAndOthersPublicPlaylists) {
  auto lists = client_->GetPlaylists(ctx_);
  ASSERT_TRUE(lists.ok()) << lists.error().Text();
  std::vector<std::string> names;
  for (const auto& p : *lists) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(server().own_playlist_name(), server().public_playlist_name()));

  for (const auto& p : *lists) {
    SCOPED_TRACE(p.name);
    const bool own = p.id == server().own_playlist_id();
    EXPECT_EQ(p.owner, own ? server().user() : server().other_user());
    EXPECT_EQ(p.Public, !own);
    EXPECT_FALSE(p.created.empty());
    EXPECT_TRUE(p.entry.empty()) << "the list comes without entries";

    auto full = client_->GetPlaylist(ctx_, p.id);
    ASSERT_TRUE(full.ok()) << full.error().Text();
    EXPECT_EQ(full->id, p.id);
    EXPECT_EQ(static_cast<int64_t>(full->entry.size()), p.song_count);
    EXPECT_EQ(p.song_count, own ? 3 : 2);
    int64_t total = 0;
    for (const auto& e : full->entry) total += e.duration;
    EXPECT_EQ(total, p.duration);
  }

  // An unknown id is the server's own error, not a missing payload.
  auto missing = client_->GetPlaylist(ctx_, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing.ok());
  const auto* se = missing.error().As<subsonic::Error>();
  ASSERT_NE(se, nullptr) << missing.error().Text();
  EXPECT_EQ(se->Code(), 70);
}

TEST_F(RealServerClient, APIKeyProbeFailsWithTheServersNotFound) {
  auto res = client_->SupportsAPIKeyAuth(ctx_);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Text(), ::testing::StartsWith("getOpenSubsonicExtensions: HTTP 404 NOT FOUND: {"));
  EXPECT_THAT(res.error().Text(), HasSubstr("Unknown method"));
}

TEST_F(RealServerClient, StreamsAnOriginalFlacFromStartAndMiddle) {
  auto flac = NewClient(server(), server().password(), "flac");
  ASSERT_NE(flac, nullptr);
  const LibraryTrack& t = lib().Get("flac_noseek");
  const std::string file = ReadFile(t.path);
  const std::string id = SongID(t.key);
  server().ClearRequestLog();

  for (int64_t offset : {int64_t{0}, static_cast<int64_t>(file.size() / 3)}) {
    SCOPED_TRACE(offset);
    auto res = flac->Stream(id, offset);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->partial, offset > 0);
    EXPECT_EQ(res->body->Status(), offset > 0 ? 206 : 200);
    EXPECT_EQ(res->body->ContentLength(), static_cast<int64_t>(file.size()) - offset);
    if (offset > 0) {
      EXPECT_EQ(res->body->Header("Content-Range"), "bytes " + std::to_string(offset) + "-" +
                                                        std::to_string(file.size() - 1) + "/" +
                                                        std::to_string(file.size()));
    }
    auto body = ReadAll(*res->body);
    ASSERT_TRUE(body.ok()) << body.error().Text();
    EXPECT_TRUE(*body == file.substr(static_cast<size_t>(offset))) << "bytes differ from the file";
    EXPECT_FALSE(res->body->Close());
  }

  auto sent = server().requests("stream");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].range, "");
  EXPECT_EQ(sent[1].range, "bytes=" + std::to_string(file.size() / 3) + "-");
  EXPECT_EQ(sent[0].Param("format"), "flac");
  EXPECT_FALSE(sent[0].Has("maxBitRate"));
}

TEST_F(RealServerClient, StreamsATranscodedMp3ToTheEnd) {
  // 112 kbit/s is asked for by no other test, so this transcode is not cached
  // yet and arrives as it is made: 200, chunked, no length.
  auto mp3 = NewClient(server(), server().password(), "mp3", 112);
  ASSERT_NE(mp3, nullptr);
  server().ClearRequestLog();
  auto res = mp3->Stream(SongID("flac_id3"), 0);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_FALSE(res->partial);
  EXPECT_EQ(res->body->Status(), 200);
  EXPECT_EQ(res->body->ContentLength(), -1);
  auto body = ReadAll(*res->body);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  // About 5 s at 112 kbit/s, starting with an MP3 frame.
  EXPECT_GT(body->size(), 60000u);
  EXPECT_LT(body->size(), 90000u);
  ASSERT_GE(body->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*body)[0]), 0xFF);

  auto sent = server().requests("stream");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("format"), "mp3");
  EXPECT_EQ(sent[0].Param("maxBitRate"), "112");
}

TEST_F(RealServerClient, ReportsCarrySubmissionAndMillisecondTime) {
  // A track no test of this program streams: supysonic's play history knows
  // only streams, so it must not learn of this one from the reports.
  const std::string id = SongID("nonbmp");
  auto recent_before = Get("/rest/getAlbumList2?" + Auth() + "&type=recent");
  ASSERT_TRUE(recent_before);

  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797536257123));
  server().ClearRequestLog();
  EXPECT_FALSE(client_->NowPlaying(ctx_, id, when));
  EXPECT_FALSE(client_->Scrobble(ctx_, id, when + std::chrono::seconds(3)));

  auto sent = server().requests("scrobble");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("submission"), "false");
  EXPECT_EQ(sent[0].Param("time"), "1797536257123");
  EXPECT_EQ(sent[1].Param("submission"), "true");
  EXPECT_EQ(sent[1].Param("time"), "1797536260123");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Param("id"), id);
    EXPECT_EQ(r.status, 200);
  }

  // supysonic answers "ok" but keeps nothing of either report (it only
  // forwards them to Last.fm when that is configured): neither its
  // now-playing list nor its recent albums change. The request log above is
  // the only place a test can see reports arrive.
  auto playing = Get("/rest/getNowPlaying?" + Auth());
  ASSERT_TRUE(playing);
  EXPECT_THAT(playing->body, Not(HasSubstr(id)));
  auto recent_after = Get("/rest/getAlbumList2?" + Auth() + "&type=recent");
  ASSERT_TRUE(recent_after);
  EXPECT_EQ(recent_after->body, recent_before->body);
}

// The generated library is what other tests rely on it to be: the formats,
// rates and tag shapes the manifest promises.
TEST(GeneratedLibrary, FilesAreWhatTheManifestSays) {
  BL_REQUIRE_TOOL("soxi");
  BL_REQUIRE_TOOL("metaflac");
  Library lib;
  std::string why;
  ASSERT_TRUE(EnsureLibrary(&lib, &why)) << why;
  ASSERT_EQ(lib.tracks.size(), 11u);
  for (const auto& t : lib.tracks) {
    SCOPED_TRACE(t.key);
    const std::string q = "'" + t.path.string() + "'";
    EXPECT_EQ(Output("soxi -r " + q), std::to_string(t.sample_rate) + "\n");
    EXPECT_EQ(Output("soxi -c " + q), std::to_string(t.channels) + "\n");
    EXPECT_NEAR(std::atof(Output("soxi -D " + q).c_str()), t.seconds, 0.01);
    const std::string head = ReadFile(t.path).substr(0, 4);
    if (!t.flac) {
      EXPECT_EQ(head.substr(0, 3), "ID3");  // lame's ID3v2 tag carries the title
      continue;
    }
    EXPECT_EQ(Output("soxi -b " + q), std::to_string(t.bits_per_sample) + "\n");
    EXPECT_EQ(head, t.id3_in_front ? std::string("ID3\x03") : std::string("fLaC"));
    if (t.id3_in_front) continue;  // metaflac refuses files that do not start with fLaC
    const std::string blocks = Output("metaflac --list --block-type=SEEKTABLE " + q);
    EXPECT_EQ(blocks.find("SEEKTABLE") != std::string::npos, t.seek_table);
    EXPECT_EQ(Output("LC_ALL=C.UTF-8 metaflac --show-tag=TITLE " + q), "TITLE=" + t.title + "\n");
  }
  EXPECT_EQ(lib.Get("mp3_44k").frequency, 440);
  EXPECT_EQ(lib.Get("nonbmp").title, "Note \xF0\x9F\x8E\xB5 and \xF0\x9D\x84\x9E clef");
  EXPECT_EQ(lib.Get("brackets").title, "Live [Take 2] (edit)");
}

TEST(GeneratedLibrary, ParallelProgramsGenerateItOnce) {
  TempDir cache;
  constexpr int kProcs = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("BL_TESTDATA_DIR", cache.path().c_str(), 1);
      Library lib;
      std::string why;
      bool ok = EnsureLibrary(&lib, &why) && lib.tracks.size() == 11 && std::filesystem::exists(lib.Get("nonbmp").path);
      if (!ok) std::fprintf(stderr, "child %d: %s\n", i, why.c_str());
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int libraries = 0;
  for (const auto& e : std::filesystem::directory_iterator(cache.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.rfind("partial-", 0), std::string::npos) << "left behind: " << name;
    if (name.rfind("library-", 0) == 0) ++libraries;
  }
  EXPECT_EQ(libraries, 1);
}

TEST(SupysonicHarness, StopsEverythingItStarted) {
  std::string why;
  auto s = StartSupysonic(&why);
  ASSERT_NE(s, nullptr) << why;
  const pid_t pid = s->pid();
  const auto state = s->state_dir();
  const std::string url = s->url();
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_TRUE(std::filesystem::exists(state));
  // Nothing of it lives in the places a system-wide supysonic would use.
  EXPECT_THAT(ReadFile(state / "state/supysonic.conf"), Not(HasSubstr("/tmp/supysonic")));
  s.reset();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(std::filesystem::exists(state));
  httplib::Client c(url);
  c.set_connection_timeout(1, 0);
  EXPECT_FALSE(c.Get("/"));
}

TEST(SupysonicHarness, ServerEndsWhenItsTestProcessDies) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process that is killed before its destructors run.
    close(fds[0]);
    std::string why;
    auto s = StartSupysonic(&why);
    pid_t server = s ? s->pid() : -1;
    if (write(fds[1], &server, sizeof server) != sizeof server) _exit(2);
    raise(SIGKILL);
  }
  close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(server, 0) << "the child could not start a server";
  EXPECT_TRUE(WaitGone(server, std::chrono::seconds(10))) << "supysonic " << server << " outlived its parent";
  if (!ProcessGone(server)) kill(-server, SIGKILL);
}

}  // namespace
}  // namespace bl::testing
