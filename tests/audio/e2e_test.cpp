// One track from a real Subsonic server (supysonic, generated library)
// through the whole player to a private PulseAudio server's null sink,
// recorded from the sink's monitor: the tone heard has the track's
// frequency, and the scrobble reaches the server once half the track has
// played.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/fixtures.h"
#include "support/library.h"
#include "support/sound.h"
#include "support/supysonic.h"

// The audio device lives until the process ends, so the sound server
// library's connection state is never freed; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: the sanitizer runtime looks it up by this name
  return "leak:libpulse.so\n";
}

namespace bl::player {
namespace {

using namespace std::chrono_literals;

// A child process started by this test and stopped by it, by its id.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* o = freopen(out.c_str(), "w", stdout);
      FILE* e = freopen(err.c_str(), "w", stderr);
      (void)o;
      (void)e;
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

using bl::testing::WaitUntil;

// The frequency of the left channel over one second from the middle of the
// sound (silence before and after left out).
double ToneFrequency(const std::string& pcm, double* sound_seconds) {
  std::string_view sound = bl::testing::SoundOf(pcm);
  const size_t second = bl::testing::kCaptureRate * bl::testing::kCaptureFrameBytes;
  *sound_seconds = static_cast<double>(sound.size()) / static_cast<double>(second);
  if (sound.size() < second) return 0;
  const size_t from =
      (sound.size() / bl::testing::kCaptureFrameBytes / 2) * bl::testing::kCaptureFrameBytes - second / 2;
  return bl::testing::ToneFrequency(sound.substr(from, second));
}

TEST(EndToEnd, ToneFromTheServerReachesThePulseAudioSinkAndIsScrobbled) {
  BL_REQUIRE_TOOL("pulseaudio");
  BL_REQUIRE_TOOL("parec");
  bl::testing::Library lib;
  std::string why;
  ASSERT_TRUE(bl::testing::EnsureLibrary(&lib, &why)) << why;
  const bl::testing::LibraryTrack& tone = lib.Get("mp3_44k");
  auto server = bl::testing::StartSupysonic(&why);
  ASSERT_NE(server, nullptr) << why;

  // A private sound server: its own home and runtime directory, a null
  // sink without rewinds, and nothing else.
  bl::testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  std::string socket = (dir / "run" / "pulse" / "native").string();
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  Child pulse({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
               "--disable-shm", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
               "module-null-sink sink_name=brassleaf_test norewinds=1"},
              dir / "pulse.out", dir / "pulse.err");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, 10s))
      << bl::testing::ReadFile(dir / "pulse.err");
  Child rec({"parec", "--latency-msec=20", "-d", "brassleaf_test.monitor", "--format=s16le", "--rate=44100",
             "--channels=2", "--raw"},
            dir / "rec.raw", dir / "rec.err");

  subsonic::Options o;
  o.base_url = server->url();
  o.username = server->user();
  o.password = server->password();
  o.format = "raw";
  auto client = subsonic::Client::New(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Context ctx;
  auto found = (*client)->Search3(ctx, "440");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  std::string id;
  int64_t seconds = 0;
  for (auto& s : found->songs) {
    if (s.title == tone.title) {
      id = s.id;
      seconds = s.duration;
    }
  }
  ASSERT_FALSE(id.empty()) << "the server does not list " << tone.title;
  if (seconds <= 0) seconds = static_cast<int64_t>(tone.seconds);

  auto p = Player::New(ctx, *client);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::shared_ptr<Player> player = *p;
  player->SetScrobbler(std::shared_ptr<const subsonic::Client>(*client));
  server->ClearRequestLog();
  player->SetQueue({Song{id, tone.title, tone.artist, tone.album, seconds * std::chrono::seconds(1)},
                    Song{"no-such-song", "missing", "", "", {}}},
                   false);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(player->Play(0)->Wait(ctx).ok());
  auto scrobbled = [&] {
    for (auto& r : server->requests("scrobble")) {
      if (r.Param("submission") == "true") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(scrobbled, std::chrono::seconds(seconds + 10))) << "no scrobble reached the server";
  auto scrobble_after = std::chrono::steady_clock::now() - start;
  player->Close();
  std::this_thread::sleep_for(200ms);
  rec.Stop();
  pulse.Stop();

  auto reports = server->requests("scrobble");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].Param("submission"), "false") << "now-playing first";
  EXPECT_EQ(reports[0].Param("id"), id);
  bool saw_scrobble = false;
  for (auto& r : reports) {
    if (r.Param("submission") != "true") continue;
    saw_scrobble = true;
    EXPECT_EQ(r.Param("id"), id);
    EXPECT_EQ(r.Param("time"), reports[0].Param("time")) << "the scrobble names the moment playback began";
  }
  EXPECT_TRUE(saw_scrobble);
  EXPECT_GE(scrobble_after, std::chrono::milliseconds(seconds * 1000 / 2)) << "scrobbled before half the track";

  double heard = 0;
  double f = ToneFrequency(bl::testing::ReadFile(dir / "rec.raw"), &heard);
  EXPECT_NEAR(f, tone.frequency, tone.frequency * 0.01) << "heard " << heard << " s of sound";
  EXPECT_GT(heard, tone.seconds * 0.8);
}

}  // namespace
}  // namespace bl::player
