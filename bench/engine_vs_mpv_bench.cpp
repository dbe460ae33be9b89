// The playback engine side by side with mpv, in one run, on the same files
// and the same fake server over loopback: requests and time before the
// first sound at 0, 20 and 50 ms per request, and seeks at 10, 50 and 90 %
// of ten-minute files (MP3 constant and variable bitrate, FLAC with and
// without a seek table), at 20 ms per request and on a 20 Mbit/s link.
//
//   bash bench/setup-mpv.sh   # mpv is only needed here
//   build/bench/engine_vs_mpv_bench [--benchmark_filter=...]
//
// The engine's first sound is the first non-silent frame its audio player
// hands the mixer; mpv's is its "playback-restart" event (null audio
// output). A seek is timed until the new position plays: the engine's Seek
// outcome, mpv's next "playback-restart". Each seek starts from a freshly
// opened track, so neither side has the target in a cache.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "mpv_ipc.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "support/media_handler.h"
#include "support/stepped_tone.h"

namespace bl::player {
namespace {

using namespace std::chrono_literals;
using bl::testing::SteppedEncoding;

constexpr double kLong = 600;         // seconds
constexpr int64_t kLink = 2'500'000;  // 20 Mbit/s in bytes per second

struct Media {
  std::map<std::string, std::shared_ptr<const std::string>> files;
};

// Ten-minute stepped tones, made once and kept in the temporary directory
// across runs (encoding them takes a while).
const Media& GetMedia() {
  static Media m = [] {
    Media m;
    auto dir = std::filesystem::temp_directory_path() / "brassleaf-bench-media";
    std::filesystem::create_directories(dir);
    struct F {
      const char* id;
      SteppedEncoding enc;
      double seconds;
    } fs[] = {
        {"mp3cbr", SteppedEncoding::kMp3Cbr, kLong},
        {"mp3vbr", SteppedEncoding::kMp3Vbr, kLong},
        {"flactable", SteppedEncoding::kFlacSeekTable, kLong},
        {"flacplain", SteppedEncoding::kFlacNoSeekTable, kLong},
    };
    for (const auto& f : fs) {
      auto path = dir / (std::string(f.id) + ".bin");
      std::string why;
      if (!std::filesystem::exists(path) && !bl::testing::MakeSteppedFile(path, f.enc, 44100, f.seconds, &why)) {
        fprintf(stderr, "making %s: %s\n", f.id, why.c_str());
        std::exit(1);
      }
      m.files[f.id] = std::make_shared<const std::string>(bl::testing::ReadFile(path));
    }
    return m;
  }();
  return m;
}

struct Server {
  Server() {
    subsonic::Options o;
    o.base_url = server.URL();
    o.username = "u";
    o.password = "p";
    client = *subsonic::Client::New(o);
    Serve(0, 20ms);
  }
  // Serves every file with byte ranges, at bps (0: unlimited) and latency
  // per request.
  void Serve(int64_t bps, std::chrono::milliseconds latency) {
    std::lock_guard l(mu);
    handlers.clear();
    for (const auto& [id, body] : GetMedia().files) {
      bl::testing::MediaOptions opts;
      opts.bytes_per_second = bps;
      handlers[id] = bl::testing::MediaHandler(server, body, opts, stats);
    }
    server.Handle("/rest/stream", [this](const httplib::Request& req, httplib::Response& res) {
      FakeServer::Handler h;
      {
        std::lock_guard l(mu);
        auto it = handlers.find(req.get_param_value("id"));
        if (it == handlers.end()) {
          res.status = 404;
          return;
        }
        h = it->second;
      }
      h(req, res);
    });
    server.SetLatency(latency);
  }
  int64_t Requests() const { return stats->requests.load(); }

  using FakeServer = bl::testing::FakeServer;
  FakeServer server;
  std::shared_ptr<bl::testing::MediaStats> stats = std::make_shared<bl::testing::MediaStats>();
  std::mutex mu;
  std::map<std::string, FakeServer::Handler> handlers;
  std::shared_ptr<subsonic::Client> client;
};

Server& GetServer() {
  static Server* s = new Server();
  return *s;
}

// A device stand-in that pulls as fast as it can and notes when the first
// sound arrives.
struct Sink {
  Sink() : mixer(std::make_shared<audio::Mixer>()) {
    puller = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      while (!stop) {
        mixer->Mix(buf);
        if (!heard) {
          for (size_t i = 0; i < buf.size(); i += 4) {
            uint32_t f;
            std::memcpy(&f, buf.data() + i, 4);
            if (f != 0) {
              heard_at = std::chrono::steady_clock::now();
              heard = true;
              break;
            }
          }
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  ~Sink() {
    stop = true;
    puller.join();
  }
  Player::AudioFactory Factory() {
    return [m = mixer](std::shared_ptr<Reader> r) { return m->NewPlayer(std::move(r)); };
  }
  std::shared_ptr<audio::Mixer> mixer;
  std::atomic<bool> stop{false};
  std::atomic<bool> heard{false};
  std::chrono::steady_clock::time_point heard_at;
  std::thread puller;
};

bl::bench::Mpv& GetMpv(benchmark::State& state) {
  static bl::bench::Mpv* mpv = nullptr;
  static std::string why;
  if (!mpv) {
    mpv = new bl::bench::Mpv();
    if (!mpv->Start(&why)) state.SkipWithError(why.c_str());
  }
  return *mpv;
}

Song LongSong(const std::string& id) {
  return Song{id, id, "", "", std::chrono::seconds(static_cast<int64_t>(kLong))};
}

// --- first sound ---

void BM_FirstSound_brassleaf(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  s.Serve(0, std::chrono::milliseconds(state.range(0)));
  Context ctx;
  double requests = 0;
  for (auto _ : state) {
    Sink sink;
    auto p = Player::NewWithAudio(ctx, ClientSource(s.client), sink.Factory());
    p->SetQueue({LongSong(id)}, false);
    int64_t before = s.Requests();
    auto t0 = std::chrono::steady_clock::now();
    p->Play(0);
    while (!sink.heard && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(50us);
    state.SetIterationTime(std::chrono::duration<double>(sink.heard_at - t0).count());
    requests += static_cast<double>(s.Requests() - before);
    p->Close();
  }
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}

void BM_FirstSound_mpv(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  s.Serve(0, std::chrono::milliseconds(state.range(0)));
  auto& mpv = GetMpv(state);
  double requests = 0;
  for (auto _ : state) {
    mpv.Command("[\"stop\"]");
    std::this_thread::sleep_for(50ms);
    mpv.Drain();
    int64_t before = s.Requests();
    auto t0 = std::chrono::steady_clock::now();
    mpv.Command("[\"loadfile\",\"" + *s.client->StreamURL(id) + "\"]");
    if (!mpv.WaitEvent("playback-restart", 20s)) state.SkipWithError("mpv never started playing");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    requests += static_cast<double>(s.Requests() - before);
  }
  mpv.Command("[\"stop\"]");
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}

#define FIRST_SOUND(side, name, id)                 \
  BENCHMARK_CAPTURE(BM_FirstSound_##side, name, id) \
      ->ArgName("ms_per_request")                   \
      ->Arg(0)                                      \
      ->Arg(20)                                     \
      ->Arg(50)                                     \
      ->UseManualTime()                             \
      ->Unit(benchmark::kMillisecond)               \
      ->Iterations(5)
FIRST_SOUND(brassleaf, mp3, "mp3cbr");
FIRST_SOUND(mpv, mp3, "mp3cbr");
FIRST_SOUND(brassleaf, flac_table, "flactable");
FIRST_SOUND(mpv, flac_table, "flactable");
FIRST_SOUND(brassleaf, flac_no_table, "flacplain");
FIRST_SOUND(mpv, flac_no_table, "flacplain");

// --- seeks: range(0) is the target in percent, range(1) 1 for the 20 Mbit/s link ---

void BM_Seek_brassleaf(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  s.Serve(state.range(1) ? kLink : 0, 20ms);
  Context ctx;
  double target = kLong * static_cast<double>(state.range(0)) / 100;
  double requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sink sink;
    auto p = Player::NewWithAudio(ctx, ClientSource(s.client), sink.Factory());
    p->SetQueue({LongSong(id)}, false);
    (void)p->Play(0)->Wait(ctx);
    while (!sink.heard) std::this_thread::sleep_for(100us);
    int64_t before = s.Requests();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (Error e = p->Seek(target)->Wait(ctx)) state.SkipWithError(e.Text().c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    requests += static_cast<double>(s.Requests() - before);
    state.PauseTiming();
    p->Close();
    state.ResumeTiming();
  }
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}

void BM_Seek_mpv(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  s.Serve(state.range(1) ? kLink : 0, 20ms);
  auto& mpv = GetMpv(state);
  double target = kLong * static_cast<double>(state.range(0)) / 100;
  double requests = 0;
  for (auto _ : state) {
    mpv.Command("[\"stop\"]");
    std::this_thread::sleep_for(50ms);
    mpv.Drain();
    mpv.Command("[\"loadfile\",\"" + *s.client->StreamURL(id) + "\"]");
    if (!mpv.WaitEvent("playback-restart", 20s)) state.SkipWithError("mpv never started playing");
    std::this_thread::sleep_for(100ms);
    mpv.Drain();
    int64_t before = s.Requests();
    auto t0 = std::chrono::steady_clock::now();
    mpv.Command("[\"seek\"," + std::to_string(target) + ",\"absolute\"]");
    if (!mpv.WaitEvent("playback-restart", 60s)) state.SkipWithError("mpv never played after the seek");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    requests += static_cast<double>(s.Requests() - before);
  }
  mpv.Command("[\"stop\"]");
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}

#define SEEK(side, name, id)                  \
  BENCHMARK_CAPTURE(BM_Seek_##side, name, id) \
      ->ArgNames({"percent", "link20mbit"})   \
      ->ArgsProduct({{10, 50, 90}, {0, 1}})   \
      ->UseManualTime()                       \
      ->Unit(benchmark::kMillisecond)         \
      ->Iterations(3)
SEEK(brassleaf, mp3_cbr, "mp3cbr");
SEEK(mpv, mp3_cbr, "mp3cbr");
SEEK(brassleaf, mp3_vbr, "mp3vbr");
SEEK(mpv, mp3_vbr, "mp3vbr");
SEEK(brassleaf, flac_table, "flactable");
SEEK(mpv, flac_table, "flactable");
SEEK(brassleaf, flac_no_table, "flacplain");
SEEK(mpv, flac_no_table, "flacplain");

}  // namespace
}  // namespace bl::player

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
