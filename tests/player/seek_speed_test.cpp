// Seeking the way each stream allows, against the fake server playing real
// servers: a file server with byte ranges, one that ignores them, and one
// that transcodes (no ranges, no length, "timeOffset" honoured when it
// advertises "transcodeOffset"). The sound is a stepped tone, so the
// position the player reports is checked against the one heard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "support/media_handler.h"
#include "support/stepped_tone.h"

namespace bl::player {
namespace {

using namespace std::chrono_literals;
using bl::testing::MediaOptions;
using bl::testing::SteppedEncoding;

constexpr double kSeconds = 40;
constexpr int kRate = 44100;
constexpr double kFrame = 1152.0 / kRate;

// Generated once: the stepped tone in every encoding, and the transcoder's
// output from any whole second on.
class Media {
 public:
  static Media& Get() {
    static Media* m = new Media();
    return *m;
  }
  bool ok = true;
  std::string why;
  std::map<SteppedEncoding, std::shared_ptr<const std::string>> files;

  // What a transcoding server sends for the stream from second s on:
  // constant bitrate MP3 without a header frame.
  std::string TranscodedFrom(int64_t s) {
    std::lock_guard l(mu_);
    auto& slot = transcoded_[s];
    if (slot.empty()) {
      auto path = dir_ / ("t" + std::to_string(s) + ".mp3");
      std::string why;
      if (bl::testing::MakeSteppedFile(path, SteppedEncoding::kMp3CbrBare, kRate, kSeconds - static_cast<double>(s),
                                       &why, static_cast<double>(s))) {
        slot = bl::testing::ReadFile(path);
      }
    }
    return slot;
  }

 private:
  Media() {
    for (auto enc :
         {SteppedEncoding::kMp3Cbr, SteppedEncoding::kMp3CbrBare, SteppedEncoding::kMp3Vbr,
          SteppedEncoding::kMp3VbrBare, SteppedEncoding::kFlacSeekTable, SteppedEncoding::kFlacNoSeekTable}) {
      auto path = dir_ / fmt::format("f{}", static_cast<int>(enc));
      if (!bl::testing::MakeSteppedFile(path, enc, kRate, kSeconds, &why)) {
        ok = false;
        return;
      }
      files[enc] = std::make_shared<const std::string>(bl::testing::ReadFile(path));
    }
  }
  bl::testing::TempDir dir_;
  std::mutex mu_;
  std::map<int64_t, std::string> transcoded_;
};

// A device stand-in pulled by the test: nothing is played until Capture,
// so the position read before it is where the captured sound begins.
class Sink {
 public:
  Player::AudioFactory Factory() {
    return [this](std::shared_ptr<Reader> r) {
      auto p = mixer_->NewPlayer(std::move(r));
      latest_ = p.get();
      return p;
    };
  }
  // bytes of sound, pulled only as fast as the audio player has it ready.
  std::string Capture(size_t bytes) {
    std::string out;
    std::vector<uint8_t> buf(4096);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (out.size() < bytes && std::chrono::steady_clock::now() < end) {
      if (!latest_ || latest_.load()->BufferedSize() < static_cast<int64_t>(buf.size())) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      mixer_->Mix(buf);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    return out;
  }

 private:
  std::shared_ptr<audio::Mixer> mixer_ = std::make_shared<audio::Mixer>();
  std::atomic<audio::Player*> latest_{nullptr};
};

struct Rig {
  explicit Rig(std::shared_ptr<const std::string> body, MediaOptions opts, bool transcode_offset = false) {
    server.Handle("/rest/stream", bl::testing::MediaHandler(server, std::move(body), std::move(opts), stats));
    server.ReplyOK("/rest/getOpenSubsonicExtensions",
                   transcode_offset ? R"("openSubsonicExtensions":[{"name":"transcodeOffset","versions":[1]}])"
                                    : R"("openSubsonicExtensions":[])");
    subsonic::Options o;
    o.base_url = server.URL();
    o.username = "u";
    o.password = "p";
    client = *subsonic::Client::New(o);
    player = Player::NewWithAudio(ctx, ClientSource(client), sink.Factory());
    player->SetQueue({Song{"s", "Stepped", "", "", std::chrono::seconds(static_cast<int64_t>(kSeconds))}}, false);
  }
  ~Rig() { player->Close(); }

  // Plays from the start; the requests it took before the first sound.
  int64_t Start() {
    int64_t before = stats->requests;
    EXPECT_FALSE(player->Play(0)->Wait(ctx));
    std::string first = sink.Capture(static_cast<size_t>(kRate * 4 * 1.3));
    EXPECT_NEAR(bl::testing::SteppedPosition(first, kRate, 0), 0, 0.03) << "from the start";
    return stats->requests - before;
  }

  struct Landing {
    double reported = 0, heard = 0;
    int64_t requests = 0;
  };
  Landing SeekTo(double target) {
    Landing l;
    int64_t before = stats->requests;
    bl::Error err = player->Seek(target)->Wait(ctx);
    EXPECT_FALSE(err) << err.Text();
    l.requests = stats->requests - before;
    l.reported = std::chrono::duration<double>(player->State().elapsed).count();
    std::string pcm = sink.Capture(static_cast<size_t>(kRate * 4 * 1.3));
    l.heard = bl::testing::SteppedPosition(pcm, kRate, l.reported);
    return l;
  }

  bl::testing::FakeServer server;
  std::shared_ptr<bl::testing::MediaStats> stats = std::make_shared<bl::testing::MediaStats>();
  std::shared_ptr<subsonic::Client> client;
  Context ctx;
  Sink sink;
  std::shared_ptr<Player> player;
};

class SeekSpeed : public ::testing::Test {
 protected:
  void SetUp() override {
    BL_REQUIRE_TOOL("lame");
    BL_REQUIRE_TOOL("flac");
    ASSERT_TRUE(Media::Get().ok) << Media::Get().why;
  }
};

TEST_F(SeekSpeed, OneRequestBeforeTheFirstSampleAndSeeksThatLandWhereTheySay) {
  struct Case {
    const char* name;
    SteppedEncoding enc;
    double tolerance;      // reported against heard, seconds
    int64_t max_requests;  // per seek
    bool direct;           // goes near the target's byte instead of decoding from the start
  } cases[] = {
      {"MP3 constant bitrate", SteppedEncoding::kMp3Cbr, kFrame, 1, true},
      // No LAME header: the stream itself carries the encoder's delay.
      {"MP3 constant bitrate, no header", SteppedEncoding::kMp3CbrBare, kFrame, 1, true},
      {"MP3 variable bitrate with table", SteppedEncoding::kMp3Vbr, 0.5, 1, true},
      // Nothing tells where a time lies: decoded from the start.
      {"MP3 variable bitrate, no table", SteppedEncoding::kMp3VbrBare, kFrame, 1, false},
      {"FLAC with seek table", SteppedEncoding::kFlacSeekTable, 0.01, 4, true},
      {"FLAC without seek table", SteppedEncoding::kFlacNoSeekTable, 0.01, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Media::Get().files[c.enc], MediaOptions{});
    EXPECT_EQ(rig.Start(), 1);
    for (double target : {4.0, 20.3, 36.0, 12.5}) {
      SCOPED_TRACE(target);
      auto l = rig.SeekTo(target);
      EXPECT_NEAR(l.reported, target, c.tolerance);
      EXPECT_NEAR(l.heard, l.reported, c.tolerance);
      EXPECT_LE(l.requests, c.max_requests);
      EXPECT_GE(l.requests, 1);
      // Where the last request began: near the target's share of the bytes,
      // or at the start for a stream decoded up to the target.
      std::string range = rig.server.RequestsTo("/rest/stream").back().Header("Range");
      int64_t from = range.empty() ? 0 : std::atoll(range.c_str() + 6);
      auto size = static_cast<double>(Media::Get().files[c.enc]->size());
      if (c.direct) {
        // (FLAC packs some seconds of the tone tighter than others.)
        bool flac = c.enc == SteppedEncoding::kFlacSeekTable || c.enc == SteppedEncoding::kFlacNoSeekTable;
        EXPECT_NEAR(static_cast<double>(from) / size, target / kSeconds, flac ? 0.12 : 0.03) << range;
      } else {
        EXPECT_EQ(from, 0) << range;
      }
    }
  }
}

TEST_F(SeekSpeed, ServerIgnoringRangesDownloadsThePrefixOnce) {
  // 200 and the whole file to every ranged request (and no Accept-Ranges):
  // each seek is one request whose prefix is skipped once, and the position
  // is still right. FLAC without a table is not bisected there (every probe
  // would fetch the prefix again) but decoded up to the target.
  struct Case {
    const char* name;
    SteppedEncoding enc;
    double tolerance;
  } cases[] = {
      {"MP3 constant bitrate", SteppedEncoding::kMp3Cbr, kFrame},
      {"FLAC without seek table", SteppedEncoding::kFlacNoSeekTable, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaOptions opts;
    opts.ranges = MediaOptions::Ranges::kIgnore;
    auto body = Media::Get().files[c.enc];
    Rig rig(body, opts);
    EXPECT_EQ(rig.Start(), 1);
    for (double target : {20.0, 30.5, 8.0}) {
      SCOPED_TRACE(target);
      auto l = rig.SeekTo(target);
      EXPECT_EQ(l.requests, 1);
      EXPECT_NEAR(l.heard, l.reported, c.tolerance);
      EXPECT_NEAR(l.reported, target, c.tolerance);
    }
  }
}

TEST_F(SeekSpeed, TranscodedStreamsSeekByTime) {
  for (bool advertised : {true, false}) {
    SCOPED_TRACE(advertised ? "transcodeOffset advertised" : "not advertised");
    MediaOptions opts;
    opts.ranges = MediaOptions::Ranges::kTranscode;
    opts.from_seconds = [](int64_t s) { return Media::Get().TranscodedFrom(s); };
    Rig rig(std::make_shared<const std::string>(Media::Get().TranscodedFrom(0)), opts, advertised);
    EXPECT_EQ(rig.Start(), 1);
    for (double target : {20.6, 7.25, 33.0}) {
      SCOPED_TRACE(target);
      int64_t offsets = rig.stats->time_offset;
      auto l = rig.SeekTo(target);
      EXPECT_EQ(l.requests, 1);
      EXPECT_EQ(rig.stats->time_offset - offsets, advertised ? 1 : 0);
      EXPECT_EQ(rig.stats->ranged, 0);
      if (advertised) {
        auto last = rig.server.RequestsTo("/rest/stream").back();
        EXPECT_EQ(last.Param("timeOffset"), std::to_string(static_cast<int64_t>(target)));
      }
      EXPECT_NEAR(l.reported, target, kFrame);
      // The transcoder's own delay is in every stream it makes.
      EXPECT_NEAR(l.heard, l.reported, kFrame);
    }
    // The extension list is asked once for the whole run.
    EXPECT_LE(rig.server.RequestsTo("/rest/getOpenSubsonicExtensions").size(), 1u);
  }
}

}  // namespace
}  // namespace bl::player
