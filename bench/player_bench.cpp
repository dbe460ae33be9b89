// The playback engine's costs: requests and wall time from Play to the
// first PCM handed to the device, seek latency in place and by reopening,
// and CPU time per minute of paced playback.
//
//   build/bench/player_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio/audio.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/audio_fixtures.h"
#include "support/fake_server.h"
#include "support/fixtures.h"

namespace bl::player {
namespace {

using namespace std::chrono_literals;

// Whole encoded files held as bytes, so that the fake server answers from memory and no disk
// access falls into a measurement.
struct Files {
  std::string mp3, flac_seek, flac_plain;  // 3 s
  std::string mp3_long, flac_long;         // 10 minutes
  std::string mp3_min, flac48_min;         // 1 minute, for CPU time
};

// The first call encodes all seven files. The temporary directory lives only inside the lambda, so
// every file is read into a string before the return removes it.
const Files& GetFiles() {
  static Files f = [] {
    Files f;
    bl::testing::TempDir dir;
    std::string why;
    // The encoder call is the argument, so it has already filled in the reason, captured by
    // reference, when the body runs. A failure ends the process, as the benchmarks have nothing to
    // play without the files.
    auto must = [&](bool ok) {
      if (!ok) {
        fprintf(stderr, "making audio: %s\n", why.c_str());
        std::exit(1);
      }
    };
    must(bl::testing::MakeMP3(dir / "a.mp3", {44100, 2, 16, 3}, 128, &why));
    must(bl::testing::MakeFLAC(dir / "s.flac", {44100, 2, 16, 3}, {true, 0}, &why));
    must(bl::testing::MakeFLAC(dir / "p.flac", {44100, 2, 16, 3}, {false, 0}, &why));
    must(bl::testing::MakeMP3(dir / "long.mp3", {44100, 2, 16, 600}, 128, &why));
    must(bl::testing::MakeFLAC(dir / "long.flac", {44100, 2, 16, 600}, {true, 0}, &why));
    must(bl::testing::MakeMP3(dir / "min.mp3", {44100, 2, 16, 60}, 192, &why));
    must(bl::testing::MakeFLAC(dir / "min48.flac", {48000, 2, 16, 60}, {false, 0}, &why));
    f.mp3 = bl::testing::ReadFile(dir / "a.mp3");
    f.flac_seek = bl::testing::ReadFile(dir / "s.flac");
    f.flac_plain = bl::testing::ReadFile(dir / "p.flac");
    f.mp3_long = bl::testing::ReadFile(dir / "long.mp3");
    f.flac_long = bl::testing::ReadFile(dir / "long.flac");
    f.mp3_min = bl::testing::ReadFile(dir / "min.mp3");
    f.flac48_min = bl::testing::ReadFile(dir / "min48.flac");
    return f;
  }();
  return f;
}

// The fake server on loopback, answering ranges, 20 ms per request.
struct Server {
  // Fetching the files here puts the slow encoding into the first GetServer call, which the
  // benchmarks make before their timed loops.
  Server() {
    const Files& f = GetFiles();
    files = {{"mp3", f.mp3},
             {"flac", f.flac_seek},
             {"flacplain", f.flac_plain},
             {"mp3long", f.mp3_long},
             {"flaclong", f.flac_long},
             {"mp3min", f.mp3_min},
             {"flac48min", f.flac48_min}};
    // The handler keeps a pointer to this object, which must therefore stay where it is. The map
    // is not changed after the constructor fills it, so the lookup takes no lock.
    server.Handle("/rest/stream", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files.find(req.get_param_value("id"));
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      // The whole body is handed over; for a request with a Range header httplib itself cuts out
      // the part asked for.
      res.set_content(it->second, "application/octet-stream");
    });
    server.SetLatency(20ms);
    subsonic::Options o;
    o.base_url = server.URL();
    // Built first and moved in: g++ 12 at -O3 warns falsely on assigning a
    // short literal.
    o.username = std::string("u");
    o.password = std::string("p");
    client = *subsonic::Client::New(o);
  }
  // Counts the stream requests since the server started. Callers take the difference of two calls,
  // because the log is shared by all benchmarks.
  size_t Streams() { return server.RequestsTo("/rest/stream").size(); }

  bl::testing::FakeServer server;
  std::map<std::string, std::string> files;
  std::shared_ptr<subsonic::Client> client;
};

// Made on first use and never deleted, so the benchmarks share one server with its latency setting
// and request log, and nothing tears it down at exit while its threads may still run.
Server& GetServer() {
  static Server* s = new Server();
  return *s;
}

// A device stand-in that pulls as fast as it can and notes when the first
// sound arrives.
struct Sink {
  // The thread starts in the constructor's body, when the mixer and both flags are already
  // initialized, so it can use them at once.
  Sink() : mixer(std::make_shared<audio::Mixer>()) {
    puller = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      while (!stop) {
        mixer->Mix(buf);
        // Looks at the output in 4-byte words, 1024 to a buffer; one word that is not all zero
        // bits counts as sound.
        for (size_t i = 0; i < buf.size(); i += 4) {
          uint32_t f;
          std::memcpy(&f, buf.data() + i, 4);
          // The time is stored before the flag is set, so a thread that sees the flag through the
          // atomic also sees the finished time. Testing the flag keeps later sound from
          // overwriting the first time.
          if (f != 0 && !heard) {
            heard_at = std::chrono::steady_clock::now();
            heard = true;
            break;
          }
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // The thread uses this object's members, so it must be stopped and joined before they go;
  // destroying a joinable std::thread would also terminate the process.
  ~Sink() {
    stop = true;
    puller.join();
  }
  // The factory holds its own shared reference to the mixer and does not depend on the Sink's
  // lifetime.
  Player::AudioFactory Factory() {
    return [m = mixer](std::shared_ptr<Reader> r) { return m->NewPlayer(std::move(r)); };
  }
  std::shared_ptr<audio::Mixer> mixer;
  std::atomic<bool> stop{false};
  std::atomic<bool> heard{false};
  std::chrono::steady_clock::time_point heard_at;
  std::thread puller;
};

// Each iteration gets a new sink and player, so the flag starts cleared and nothing is left from
// the run before. Creating them lies outside the reported time, which runs from just before Play.
void BM_PlayToFirstSound(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  Context ctx;
  double requests = 0;
  for (auto _ : state) {
    Sink sink;
    auto p = Player::NewWithAudio(ctx, ClientSource(s.client), sink.Factory());
    p->SetQueue({Song{id, id, "", "", std::chrono::seconds(3)}}, false);
    size_t before = s.Streams();
    auto t0 = std::chrono::steady_clock::now();
    if (Error e = p->Play(0)->Wait(ctx)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    while (!sink.heard && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(50us);
    // Uses the moment noted by the puller thread, not the present one, so the wait for Play's
    // outcome and the polling interval above add nothing.
    state.SetIterationTime(std::chrono::duration<double>(sink.heard_at - t0).count());
    requests += static_cast<double>(s.Streams() - before);
    p->Close();
  }
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}
// Manual time makes the library use the value given to SetIterationTime in place of its own clock.
BENCHMARK_CAPTURE(BM_PlayToFirstSound, mp3, "mp3")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_PlayToFirstSound, flac_seektable, "flac")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_PlayToFirstSound, flac_no_seektable, "flacplain")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Seek through the player: in place for FLAC with a seek table, by
// reopening for MP3.
void BM_Seek(benchmark::State& state, const char* id) {
  // One player serves all iterations. After each timed seek it goes back to 0 with the timer
  // paused, so the timed seeks start from the same position.
  Server& s = GetServer();
  Context ctx;
  Sink sink;
  auto p = Player::NewWithAudio(ctx, ClientSource(s.client), sink.Factory());
  p->SetQueue({Song{id, id, "", "", std::chrono::seconds(600)}}, false);
  if (Error e = p->Play(0)->Wait(ctx)) state.SkipWithError(e.Text().c_str());
  // The argument is a percentage of the ten minutes: 50 gives 300 seconds.
  double target = 600.0 * static_cast<double>(state.range(0)) / 100;
  double requests = 0;
  for (auto _ : state) {
    size_t before = s.Streams();
    if (Error e = p->Seek(target)->Wait(ctx)) state.SkipWithError(e.Text().c_str());
    // Read before the rewind, so the requests that going back to 0 makes are not counted.
    requests += static_cast<double>(s.Streams() - before);
    state.PauseTiming();
    (void)p->Seek(0)->Wait(ctx);
    state.ResumeTiming();
  }
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
  p->Close();
}
BENCHMARK_CAPTURE(BM_Seek, mp3_reopen, "mp3long")
    ->Arg(10)
    ->Arg(50)
    ->Arg(90)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Seek, flac_in_place, "flaclong")
    ->Arg(10)
    ->Arg(50)
    ->Arg(90)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// FLAC by reopening: what the player does when the in-place seek fails.
void BM_SeekFlacByReopen(benchmark::State& state) {
  // Calls OpenStream directly, with no player or audio output, so the time is that of opening a
  // stream at the target and nothing else.
  Server& s = GetServer();
  double target = 600.0 * static_cast<double>(state.range(0)) / 100;
  auto src = ClientSource(s.client);
  Song song{"flaclong", "flaclong", "", "", std::chrono::seconds(600)};
  double requests = 0;
  for (auto _ : state) {
    size_t before = s.Streams();
    auto t = OpenStream(Context(), src, target, song);
    if (!t.ok()) state.SkipWithError(t.error().Text().c_str());
    requests += static_cast<double>(s.Streams() - before);
    state.PauseTiming();
    // Closing is left out of the time, and a failed result has no stream to close.
    if (t.ok()) (*t)->CloseBody();
    state.ResumeTiming();
  }
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SeekFlacByReopen)->Arg(10)->Arg(50)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(5);

// User plus system time of all threads in the process, so the fake server's work is included. The
// microseconds are scaled to seconds: 1 s and 250,000 µs give 1.25.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Paced playback on SDL's dummy driver: the process's CPU time per minute
// of sound (decode, convert, mix), measured over ten seconds.
void BM_CPUPerMinute(benchmark::State& state, const char* id) {
  Server& s = GetServer();
  // The server is shared, so the zero latency set here would carry over to later benchmarks; the
  // last line puts the usual 20 ms back.
  s.server.SetLatency(0ms);
  Context ctx;
  // Unlike the other benchmarks, which pass in a Sink, this lets the player open its own audio
  // output, so playback runs at the device's pace.
  auto p = Player::New(ctx, s.client);
  if (!p.ok()) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  constexpr double kSeconds = 10;
  for (auto _ : state) {
    (*p)->SetQueue({Song{id, id, "", "", std::chrono::seconds(60)}}, false);
    // Taken before Play, so the cost of opening the stream is part of the figure.
    double c0 = CPUSeconds();
    (void)(*p)->Play(0)->Wait(ctx);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double used = CPUSeconds() - c0;
    // A check on the measurement: a value far from 10 means the CPU time does not stand for ten
    // seconds of sound. It is read before Clear, while the song is still queued.
    state.counters["played_s"] = std::chrono::duration<double>((*p)->State().elapsed).count();
    (*p)->Clear();
    // Scales to milliseconds per minute: 0.05 CPU seconds over 10 seconds is 0.05 * 1000 * 60 / 10
    // = 300.
    state.counters["cpu_ms_per_min"] = used * 1000 * 60 / kSeconds;
  }
  (*p)->Close();
  s.server.SetLatency(20ms);
}
// One iteration already lasts over ten seconds, and the counters are assigned, not summed, so they
// describe a single run.
BENCHMARK_CAPTURE(BM_CPUPerMinute, mp3_44k, "mp3min")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CPUPerMinute, flac_48k_converted, "flac48min")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bl::player

// The driver must be chosen before a player opens the audio output. The final 0 leaves a value
// already in the environment in force, so another driver can be picked from outside.
int main(int argc, char** argv) {
  // Paced and silent: the dummy driver consumes at the real rate.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
