// Whole-chain playback through SDL's disk driver, unpaced: the server's
// bytes from an in-process HTTP server, the real client, the decoders, the
// converter, the mixer and the device. The driver writes exactly the PCM
// the device played, which must be the reference decode; gaps where the
// reading thread was behind the unpaced device are all-zero frames and are
// left out of the comparison on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio/audio.h"
#include "decode/resample.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/audio_fixtures.h"
#include "support/fake_server.h"
#include "support/fixtures.h"

namespace bl::player {
namespace {

using namespace std::chrono_literals;

// In a fresh private directory (mkdtemp): a fixed or PID-derived name
// under /tmp could be planted by anyone.
const std::filesystem::path& CapturePath() {
  static const bl::testing::TempDir kDir;
  static const std::filesystem::path kP = kDir / "disk.raw";
  return kP;
}

// The driver is chosen when the device is first opened, so the environment
// is set before any test runs.
class DiskDriver : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", CapturePath().c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    // Closed soon after playing stops, so that little silence is written
    // and the capture is flushed.
    audio::Device::SetIdleClose(100ms);
  }
  void TearDown() override { std::filesystem::remove(CapturePath()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DiskDriver);

using bl::testing::WaitUntil;

std::vector<uint32_t> SoundFrames(const std::string& pcm) {
  std::vector<uint32_t> out;
  out.reserve(pcm.size() / 4);
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    uint32_t f;
    std::memcpy(&f, pcm.data() + i, 4);
    if (f != 0) out.push_back(f);
  }
  return out;
}

std::string Decode(const std::string& file) {
  BytesReader br(file);
  auto d = decode::NewPCMDecoderFromSeeker(br);
  EXPECT_TRUE(d.ok()) << d.error().Text();
  if (!d.ok()) return "";
  if ((*d)->SampleRate() != 44100) {
    auto conv = decode::NewResampleReader(**d, (*d)->SampleRate(), 44100, 2);
    auto all = ReadAll(*conv);
    return all.ok() ? *all : "";
  }
  auto all = ReadAll(**d);
  return all.ok() ? *all : "";
}

// Serves files at the stream endpoint; the HTTP library answers ranges.
struct Rig {
  Rig() {
    server.Handle("/rest/stream", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      auto it = files.find(req.get_param_value("id"));
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    subsonic::Options o;
    o.base_url = server.URL();
    // Built first and moved in: g++ 12 at -O3 warns falsely on assigning a
    // short literal.
    o.username = std::string("u");
    o.password = std::string("p");
    auto c = subsonic::Client::New(o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    client = *c;
    auto p = Player::New(ctx, client);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (p.ok()) player = *p;
  }
  ~Rig() {
    if (player) player->Close();
  }

  // Plays id to its end (the queue then moves on to an entry that cannot
  // start, so nothing replays) and returns the captured sound.
  std::vector<uint32_t> PlayToEnd(const std::string& id, std::function<void()> while_playing = {}) {
    player->SetQueue({Song{id, id, "", "", std::chrono::seconds(30)}, Song{"missing", "missing", "", "", {}}}, false);
    EXPECT_TRUE(player->Play(0)->Wait(ctx).ok());
    if (while_playing) while_playing();
    EXPECT_TRUE(WaitUntil([&] { return player->State().index == 1; }, 60s)) << "the track never ended";
    // The idle device is closed, which flushes the capture; while it is
    // open the unpaced driver keeps the file growing.
    auto size = [] {
      std::error_code ec;
      return std::filesystem::file_size(CapturePath(), ec);
    };
    for (int i = 0; i < 50; i++) {
      auto before = size();
      std::this_thread::sleep_for(200ms);
      if (size() == before) break;
    }
    return SoundFrames(bl::testing::ReadFile(CapturePath()));
  }

  bl::testing::FakeServer server;
  std::mutex mu;
  std::map<std::string, std::string> files;
  Context ctx;
  std::shared_ptr<subsonic::Client> client;
  std::shared_ptr<Player> player;
};

TEST(DiskPlayback, WholeTracksSoundExactlyLikeTheReferenceDecode) {
  bl::testing::TempDir dir;
  std::string why;
  ASSERT_TRUE(bl::testing::MakeMP3(dir / "a.mp3", {44100, 2, 16, 3}, 128, &why)) << why;
  ASSERT_TRUE(bl::testing::MakeMP3(dir / "b.mp3", {48000, 2, 16, 3}, 128, &why)) << why;
  ASSERT_TRUE(bl::testing::MakeFLAC(dir / "c.flac", {44100, 2, 16, 3}, {true, 0}, &why)) << why;
  ASSERT_TRUE(bl::testing::MakeFLAC(dir / "d.flac", {48000, 2, 16, 3}, {false, 0}, &why)) << why;
  Rig r;
  ASSERT_TRUE(r.player);
  for (const char* name : {"a.mp3", "b.mp3", "c.flac", "d.flac"}) {
    SCOPED_TRACE(name);
    std::string file = bl::testing::ReadFile(dir / name);
    {
      std::lock_guard l(r.mu);
      r.files[name] = file;
    }
    auto want = SoundFrames(Decode(file));
    ASSERT_GT(want.size(), 100000u);
    auto got = r.PlayToEnd(name);
    ASSERT_GE(got.size(), want.size());
    size_t diff = 0;
    while (diff < want.size() && got[diff] == want[diff]) diff++;
    EXPECT_EQ(diff, want.size()) << "captured sound differs from the reference at sound frame " << diff;
    EXPECT_EQ(got.size(), want.size()) << "more sound than the track holds";
  }
}

TEST(DiskPlayback, ASeekInTheMiddleContinuesWithTheRightSamples) {
  // Early enough that the unpaced device has not played past it by the
  // time the seek is done.
  constexpr double kTarget = 5.3;
  bl::testing::TempDir dir;
  std::string why;
  ASSERT_TRUE(bl::testing::MakeMP3(dir / "long.mp3", {44100, 2, 16, 20}, 128, &why)) << why;
  ASSERT_TRUE(bl::testing::MakeFLAC(dir / "long.flac", {44100, 2, 16, 20}, {true, 0}, &why)) << why;
  Rig r;
  ASSERT_TRUE(r.player);
  for (const char* name : {"long.mp3", "long.flac"}) {
    SCOPED_TRACE(name);
    std::string file = bl::testing::ReadFile(dir / name);
    {
      std::lock_guard l(r.mu);
      r.files[name] = file;
    }
    std::string ref = Decode(file);
    auto got = r.PlayToEnd(name, [&] {
      Error e = r.player->Seek(kTarget)->Wait(r.ctx);
      ASSERT_TRUE(e.ok()) << e.Text();
    });
    // Where the seek lands: the target for MP3, the start of the frame
    // holding it for FLAC with a seek table.
    size_t frame = static_cast<size_t>(kTarget * 44100);
    if (std::string(name).ends_with(".flac")) {
      BytesReader br(file);
      auto d = decode::NewSeekableFLACDecoder(br);
      ASSERT_TRUE(d.ok());
      auto at = (*d)->seek(kTarget);
      ASSERT_TRUE(at.ok());
      frame = static_cast<size_t>(*at / 1000 * 44100 / 1'000'000);
      ASSERT_LE(frame, static_cast<size_t>(kTarget * 44100));
    }
    auto tail = SoundFrames(ref.substr(frame * 4));
    ASSERT_GT(tail.size(), 44100u);
    ASSERT_GE(got.size(), tail.size());
    if (std::string(name).ends_with(".mp3")) {
      // An MP3 seek enters the stream at the byte of the frame holding the
      // target, so the decoder's first output after it may differ from a
      // decode from the start while its overlap and bit reservoir fill. From
      // there on the capture must be the reference, and where it joins must
      // lie within one MP3 frame of the target.
      constexpr size_t kMP3Frame = 1152;
      auto full = SoundFrames(ref);
      // A stretch from the middle of what played after the seek, found in
      // the reference, gives the shift between capture and reference; going
      // back from it while the two agree finds where the seek joined.
      const size_t window = 4410;
      const size_t mid = got.size() - tail.size() / 2;
      auto hit = std::search(full.begin(), full.end(), got.begin() + static_cast<std::ptrdiff_t>(mid),
                             got.begin() + static_cast<std::ptrdiff_t>(mid + window));
      ASSERT_NE(hit, full.end()) << "what played after the seek is not in the reference";
      const size_t at = static_cast<size_t>(hit - full.begin());
      size_t back = 0;
      while (back < mid && back < at && got[mid - back - 1] == full[at - back - 1]) back++;
      const size_t joined = at - back;
      const size_t target = full.size() - tail.size();
      EXPECT_GE(joined + kMP3Frame, target) << "the seek landed more than a frame before the target";
      EXPECT_LE(joined, target + 2 * kMP3Frame) << "the reference resumes too late after the seek";
      continue;
    }
    // The capture ends with exactly the reference from the seek target on.
    size_t off = got.size() - tail.size();
    size_t diff = 0;
    while (diff < tail.size() && got[off + diff] == tail[diff]) diff++;
    EXPECT_EQ(diff, tail.size()) << "differs " << diff << " sound frames after the seek";
  }
}

}  // namespace
}  // namespace bl::player
