// Streams and reports against a real server (supysonic on loopback, serving
// the generated library): original files honour ranges, transcoded streams
// do not, and the reports reach the server with the right query.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/reader.h"
#include "subsonic/client.h"
#include "support/fixtures.h"
#include "support/library.h"
#include "support/supysonic.h"

namespace bl::subsonic {
namespace {

using bl::testing::Library;
using bl::testing::LibraryTrack;
using bl::testing::SupysonicServer;

class StreamReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    library_ = new Library();
    if (!bl::testing::EnsureLibrary(library_, &why)) {
      setup_error_ = new std::string("library: " + why);
      return;
    }
    server_ = bl::testing::StartSupysonic(&why).release();
    if (!server_) setup_error_ = new std::string("supysonic: " + why);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete library_;
    delete setup_error_;
    server_ = nullptr;
    library_ = nullptr;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    // A missing tool or server fails every test here; nothing is skipped.
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    ASSERT_NE(server_, nullptr);
  }

  std::shared_ptr<Client> NewClient(const std::string& format, int64_t bitrate) {
    Options o;
    o.base_url = server_->url();
    o.username = server_->user();
    o.password = server_->password();
    o.format = format;
    o.bitrate = bitrate;
    auto c = Client::New(o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  // The server's id of a library track, found by searching its title.
  std::string SongID(Client& client, const LibraryTrack& t) {
    auto found = client.Search3(Context(), t.title);
    EXPECT_TRUE(found.ok()) << found.error().Text();
    if (!found.ok()) return "";
    for (const auto& s : found->songs) {
      if (s.title == t.title && s.album == t.album) return s.id;
    }
    ADD_FAILURE() << "no song titled " << t.title;
    return "";
  }

  static Library* library_;
  static SupysonicServer* server_;
  static std::string* setup_error_;
};

Library* StreamReal::library_ = nullptr;
SupysonicServer* StreamReal::server_ = nullptr;
std::string* StreamReal::setup_error_ = nullptr;

TEST_F(StreamReal, OriginalFlacHonoursRanges) {
  auto client = NewClient("raw", 0);
  ASSERT_TRUE(client);
  const LibraryTrack& track = library_->Get("flac_seektable");
  const std::string file = bl::testing::ReadFile(track.path);
  ASSERT_GT(file.size(), 10000u);
  std::string id = SongID(*client, track);
  ASSERT_FALSE(id.empty());

  struct Case {
    int64_t offset;
    int status;
    bool partial;
  };
  const int64_t size = static_cast<int64_t>(file.size());
  for (const Case& c : {Case{0, 200, false}, Case{size / 2, 206, true}, Case{size - 1, 206, true}}) {
    SCOPED_TRACE(c.offset);
    auto res = client->Stream(id, c.offset);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body->Status(), c.status);
    EXPECT_EQ(res->partial, c.partial);
    if (c.partial) {
      EXPECT_EQ(res->body->Header("Content-Range"),
                "bytes " + std::to_string(c.offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    EXPECT_EQ(res->body->ContentLength(), size - c.offset);
    auto all = ReadAll(*res->body);
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_TRUE(*all == file.substr(static_cast<size_t>(c.offset))) << all->size();
  }

  auto past = client->Stream(id, size + 100);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Text().starts_with("stream failed: HTTP 416")) << past.error().Text();
}

TEST_F(StreamReal, TranscodedStreamIgnoresRangesAndHasNoLength) {
  // The server keeps a finished transcode and serves it again as a file,
  // ranges and all; each request here asks for a bitrate of its own so
  // that every answer is a transcode in progress.
  struct Case {
    int64_t offset;
    int64_t bitrate;
  };
  const std::vector<Case> cases = {{5000, 128}, {0, 96}};
  std::string id;
  server_->ClearRequestLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto client = NewClient("mp3", c.bitrate);
    ASSERT_TRUE(client);
    if (id.empty()) {
      id = SongID(*client, library_->Get("flac_noseek"));
      ASSERT_FALSE(id.empty());
    }
    auto res = client->Stream(id, c.offset);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body->Status(), 200);
    EXPECT_FALSE(res->partial);
    EXPECT_EQ(res->body->ContentLength(), -1);
    EXPECT_EQ(res->body->Header("Content-Range"), "");
    auto all = ReadAll(*res->body);
    ASSERT_TRUE(all.ok()) << all.error().Text();
    // Five seconds of MP3, from its first byte whatever offset was asked
    // for: an ID3 tag or an MPEG frame header.
    EXPECT_GT(all->size(), 30000u);
    ASSERT_GE(all->size(), 2u);
    bool id3 = all->starts_with("ID3");
    bool sync = static_cast<uint8_t>((*all)[0]) == 0xFF && (static_cast<uint8_t>((*all)[1]) & 0xE0) == 0xE0;
    EXPECT_TRUE(id3 || sync);
  }
  auto sent = server_->requests("stream");
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].Param("id"), id);
    EXPECT_EQ(sent[i].Param("format"), "mp3");
    EXPECT_EQ(sent[i].Param("maxBitRate"), std::to_string(cases[i].bitrate));
  }
}

TEST_F(StreamReal, ReportsCarrySubmissionAndMilliseconds) {
  auto client = NewClient("mp3", 0);
  ASSERT_TRUE(client);
  std::string id = SongID(*client, library_->Get("mp3_44k"));
  ASSERT_FALSE(id.empty());
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  server_->ClearRequestLog();
  EXPECT_FALSE(client->NowPlaying(Context(), id, t)) << "now playing";
  EXPECT_FALSE(client->Scrobble(Context(), id, t + std::chrono::seconds(2))) << "scrobble";
  auto sent = server_->requests("scrobble");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("submission"), "false");
  EXPECT_EQ(sent[0].Param("time"), "1700000000123");
  EXPECT_EQ(sent[1].Param("submission"), "true");
  EXPECT_EQ(sent[1].Param("time"), "1700000002123");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Param("id"), id);
    EXPECT_EQ(r.status, 200);
  }
}

}  // namespace
}  // namespace bl::subsonic
