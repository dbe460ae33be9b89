// Decode-to-PCM throughput of our chain (decoder, and the rate converter
// where the rate is not 44100 Hz) beside the reference command-line decoders
// on the same files. Five-minute files are generated once and cached in the
// temporary directory. The "x_realtime" counter is seconds of audio decoded
// per second of wall time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/reader.h"
#include "decode/decode.h"
#include "decode/resample.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Reference reports this figure directly as the audio length, since its command's output goes to
// /dev/null and is not counted; it therefore has to stay the same length that Ensure gives the
// generated tones.
constexpr double kSeconds = 300;

// The rate and bits feed the tone that Ensure encodes, and the flag picks both the encoder and the
// reference command, so one entry describes a file from generation to comparison.
struct BenchFile {
  const char* name;
  bool flac;
  int rate;
  int bits;
};

// Contents finds an entry's index from its address and the registered lambdas keep references to
// entries, so this must stay one array with static storage.
constexpr BenchFile kFiles[] = {
    {"mp3_44k_192.mp3", false, 44100, 16},
    {"mp3_48k_192.mp3", false, 48000, 16},
    {"flac_16_44k.flac", true, 44100, 16},
    {"flac_24_96k.flac", true, 96000, 24},
};

// A seekable reader over bytes it does not own: no copy of the file per
// iteration.
class ViewReader : public bl::ReadSeeker {
 public:
  // Only the view is stored: the bytes must outlive the reader. Ours passes a cached string and
  // ConvertOnly a local that lives through the whole loop.
  explicit ViewReader(std::string_view d) : d_(d) {}
  bl::IOResult Read(std::span<uint8_t> buf) override {
    // The end is reported by a separate read of 0 bytes, not together with the last data. The test
    // also catches a position that Seek put past the end, which would make the subtraction below
    // wrap around.
    if (off_ >= d_.size()) return {0, bl::ErrEOF};
    size_t n = std::min(buf.size(), d_.size() - off_);
    std::memcpy(buf.data(), d_.data() + off_, n);
    off_ += n;
    return {n, bl::Error()};
  }
  // With 1000 bytes, an offset of -100 from the end gives 900. A negative result is refused before
  // the cast to size_t could turn it into a huge position; one past the end is accepted, and the
  // next Read reports the end.
  bl::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == bl::kSeekStart     ? 0
                   : whence == bl::kSeekCurrent ? static_cast<int64_t>(off_)
                                                : static_cast<int64_t>(d_.size());
    if (base + offset < 0) return bl::Error::New("negative position");
    off_ = static_cast<size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string_view d_;
  size_t off_ = 0;
};

// A fresh private directory of this run's own (mkdtemp), removed at exit:
// a fixed name under /tmp could be planted by anyone.
const fs::path& Dir() {
  static const bl::testing::TempDir kDir;
  return kDir.path();
}

// Makes the files once; a lock keeps two bench runs from racing.
bool Ensure(std::string* why) {
  // The outcome is kept for the process, so files are attempted once and after a failure each
  // later benchmark is skipped with the same reason.
  static int state = 0;  // 0 unknown, 1 ready, -1 failed
  static std::string err;
  if (state != 0) {
    *why = err;
    return state > 0;
  }
  fs::create_directories(Dir());
  int lock = ::open((Dir() / ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  bool ok = true;
  for (const auto& f : kFiles) {
    fs::path p = Dir() / f.name;
    if (fs::exists(p)) continue;
    // The encoder writes to "name.part" and the rename comes only after success, so a file found
    // under its final name is complete. The existence check above relies on this.
    fs::path tmp = p;
    tmp += ".part";
    bl::testing::ToneSpec tone{f.rate, 2, f.bits, kSeconds, true};
    ok = f.flac ? bl::testing::MakeFLAC(tmp, tone, {true, 0}, &err) : bl::testing::MakeMP3(tmp, tone, 192, &err);
    if (!ok) break;
    fs::rename(tmp, p);
  }
  if (lock >= 0) ::close(lock);
  state = ok ? 1 : -1;
  *why = err;
  return ok;
}

// Takes an element of kFiles itself, not a copy, because the index is a pointer difference. The
// file is read on first use and kept; Ours calls this before its loop, so disk reads stay out of
// the timing.
const std::string& Contents(const BenchFile& f) {
  static std::vector<std::unique_ptr<std::string>> cache(std::size(kFiles));
  size_t i = static_cast<size_t>(&f - kFiles);
  if (!cache[i]) cache[i] = std::make_unique<std::string>(bl::testing::ReadFile(Dir() / f.name));
  return *cache[i];
}

// Each iteration opens a new decoder and drains it, so opening is part of the measured time. The
// converter pulls from the decoder by reference; being declared after it, it is destroyed first.
void Ours(benchmark::State& state, const BenchFile& f, bool convert) {
  std::string why;
  if (!Ensure(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string& data = Contents(f);
  std::vector<uint8_t> buf(16384);  // about what the audio output asks for at a time
  int64_t pcm_bytes = 0;
  for (auto _ : state) {
    ViewReader src(data);
    auto dec = bl::decode::NewPCMDecoderFromSeeker(src);
    if (!dec) {
      state.SkipWithError(dec.error().Text().c_str());
      return;
    }
    bl::Reader* r = dec->get();
    std::unique_ptr<bl::decode::ResampleReader> conv;
    if (convert) {
      conv = bl::decode::NewResampleReader(**dec, (*dec)->SampleRate(), 44100, 2);
      r = conv.get();
    }
    // Reset for each pass, because the counter at the end wants the bytes of one pass and the
    // library multiplies by the iterations itself.
    pcm_bytes = 0;
    while (true) {
      bl::IOResult res = r->Read(buf);
      pcm_bytes += static_cast<int64_t>(res.n);
      // The bytes are added before this test, so data that arrives along with an error still
      // counts.
      if (res.err) break;
    }
    benchmark::DoNotOptimize(pcm_bytes);
  }
  double out_rate = convert ? 44100 : f.rate;
  // Four bytes make one frame, two channels of 16 bits. At 44100 Hz, 52,920,000 bytes are
  // 13,230,000 frames, or 300 seconds.
  double audio = static_cast<double>(pcm_bytes) / 4 / out_rate;
  // The flag multiplies by the iterations and divides by the elapsed time: 300 seconds of audio,
  // 10 iterations in 3 seconds, gives 1000.
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
}

// Times a whole command, process start and file reading included. The work happens in a child
// process, so the real-time setting made in Register is what makes the rate meaningful.
void Reference(benchmark::State& state, const BenchFile& f) {
  std::string why;
  if (!Ensure(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string path = (Dir() / f.name).string();
  std::string cmd =
      f.flac ? fmt::format("flac -s -d -c --force-raw-format --endian=little --sign=signed '{}' >/dev/null", path)
             : fmt::format("mpg123 -q -s --stereo -e s16 '{}' >/dev/null", path);
  for (auto _ : state) {
    if (bl::testing::Run(cmd) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The converter alone, over five minutes of 48 kHz PCM already in memory.
void ConvertOnly(benchmark::State& state) {
  std::string pcm(static_cast<size_t>(48000 * kSeconds) * 4, '\0');
  // A fixed seed gives the same noise in each run. The product wraps at 32 bits, and the top byte
  // is taken because the low bits of such a generator repeat after short periods.
  uint32_t x = 1;
  for (size_t i = 0; i < pcm.size(); i++) {
    x = x * 1664525 + 1013904223;
    pcm[i] = static_cast<char>(x >> 24);
  }
  std::vector<uint8_t> buf(16384);
  int64_t out = 0;
  for (auto _ : state) {
    ViewReader src(pcm);
    auto conv = bl::decode::NewResampleReader(src, 48000, 44100, 2);
    out = 0;
    while (true) {
      bl::IOResult res = conv->Read(buf);
      out += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(out) / 4 / 44100, benchmark::Counter::kIsIterationInvariantRate);
  // Inverted, the rate becomes time per output frame: 13,230,000 frames in 0.1323 seconds is 10 ns
  // each.
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(out) / 4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Register() {
  benchmark::RegisterBenchmark("convert only/48k pcm", ConvertOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const auto& f : kFiles) {
    std::string base(f.name);
    benchmark::RegisterBenchmark(("ours/" + base).c_str(), [&f](benchmark::State& s) { Ours(s, f, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Only files at another rate get a row with conversion; the plain row above still shows the
    // decoder alone.
    if (f.rate != 44100) {
      benchmark::RegisterBenchmark(("ours+convert/" + base).c_str(), [&f](benchmark::State& s) { Ours(s, f, true); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(((f.flac ? "flac -d/" : "mpg123 -s/") + base).c_str(),
                                 [&f](benchmark::State& s) { Reference(s, f); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

// Registration has to come before the run, which only sees benchmarks already registered.
int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
