// Decoding of large server answers: the client's decoding layer beside a
// bare simdjson DOM parse of the same bytes, with time per body and the peak
// memory of one decode (resident pages touched, and bytes allocated).
//
// Bodies: getArtists with 50 000 artists (~16 MiB), getAlbum and search3
// with 5 000 songs each, shaped like a Navidrome answer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "subsonic/record_fields.h"

// Counting allocator: current and peak heap bytes, by usable block size.
// (g++ sees the malloc behind the inlined operator new and the free behind
// operator delete and calls them mismatched; they are a matched pair.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Atomic because any thread may allocate. The constant initializer makes both counters ready
// before dynamic initialization, during which other globals may already call operator new.
std::atomic<int64_t> g_heap{0};
// Only rises as blocks are counted; MeasurePeak sets it back to the current level before a
// measured run.
std::atomic<int64_t> g_peak{0};

// Adds the block's usable size, not the size asked for, so that Uncount can later read the same
// number from the pointer alone. Null is passed through uncounted, which lets callers test for
// failure afterwards.
void* Counted(void* p) {
  if (p) {
    int64_t now = g_heap += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    // A failed exchange reloads the peak, so the loop ends either when this value is stored or
    // when another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
// Must run before the block is freed, since the size is read from the block itself.
void Uncount(void* p) {
  if (p) g_heap -= static_cast<int64_t>(malloc_usable_size(p));
}
}  // namespace

// Replaces the global operator, so ordinary new expressions and standard containers are counted,
// while direct malloc calls are not. A request for 0 bytes becomes 1, because malloc(0) may return
// null and that would be taken for a failure.
void* operator new(size_t n) {
  void* p = Counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
// Returns null on failure in place of throwing, as callers of the nothrow form expect.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n ? n : 1));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n ? n : 1));
}
void operator delete(void* p) noexcept {
  Uncount(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size passed in is ignored: it may be smaller than the usable size that was added, and
// subtracting it would let the counter drift.
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace {

using namespace bl::subsonic;

// The multiplications wrap at 64 bits and scatter neighbouring numbers. The first value fills the
// first 16 hex digits and the second the other 16. The same number gives the same id, so bodies
// are identical between runs and songs of one album share its id.
std::string Uuid(uint64_t n) {
  uint64_t a = n * 0x9E3779B97F4A7C15ull, b = (n + 7) * 0xC2B2AE3D27D4EB4Full;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffull);
}

// Twelve songs share an album and 120 an artist: song 250 lies on album 20 by artist 2 as track
// 11. The offsets of a million and more keep album, artist and recording ids apart from song ids.
// Doubled braces are literal ones to fmt.
std::string SongJSON(uint64_t i) {
  return fmt::format(
      R"({{"id":"{0}","parent":"{1}","isDir":false,"title":"Song title number {2} [live]","album":"Album {3}",)"
      R"("artist":"Artist {4}","track":{5},"year":{6},"genre":"Electronic","coverArt":"mf-{0}_0","size":{7},)"
      R"("contentType":"audio/mpeg","suffix":"mp3","duration":{8},"bitRate":320,"path":"Artist {4}/Album {3}/{5:02} - Song {2}.mp3",)"
      R"("playCount":3,"discNumber":1,"created":"2024-05-06T07:08:09.123456789Z","albumId":"{1}","artistId":"{9}",)"
      R"("type":"music","isVideo":false,"bpm":0,"comment":"","sortName":"song title number {2}","mediaType":"song",)"
      R"("musicBrainzId":"{10}","genres":[{{"name":"Electronic"}}],"replayGain":{{"trackGain":-7.1,"albumGain":-6.9,"trackPeak":1,"albumPeak":1}},)"
      R"("channelCount":2,"samplingRate":44100}})",
      Uuid(i), Uuid(i / 12 + 1000000), i, i / 12, i / 120, i % 12 + 1, 1970 + i % 50, 4000000 + i * 31, 120 + i % 300,
      Uuid(i / 120 + 2000000), Uuid(i + 3000000));
}

std::string ArtistsBody(int n) {
  std::string out =
      R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome",)"
      R"("serverVersion":"0.52.5","openSubsonic":true,"artists":{"ignoredArticles":"The El La Los Las Le Les",)"
      R"("index":[)";
  // Rounds up so that 26 groups hold all artists: for 50,000 it is 1924, which fills 25 groups and
  // leaves 1900 for the last. The second condition of the inner loop stops there.
  int per = (n + 25) / 26;
  for (int g = 0; g < 26; ++g) {
    if (g) out += ',';
    out += fmt::format(R"({{"name":"{}","artist":[)", char('A' + g));
    for (int j = 0; j < per && g * per + j < n; ++j) {
      uint64_t i = static_cast<uint64_t>(g * per + j);
      if (j) out += ',';
      out += fmt::format(R"({{"id":"{0}","name":"{1}rtist name {2}","coverArt":"ar-{0}_0","albumCount":{3},)"
                         R"("artistImageUrl":"https://music.example.org/share/img/eyJhbGciOiJIUzI1NiJ9.{0}?size=600",)"
                         R"("roles":["artist","albumartist"],)"
                         R"("starred":"2023-11-12T10:09:08Z","userRating":4}})",
                         Uuid(i), char('A' + g), i, i % 20 + 1);
    }
    out += "]}";
  }
  out += "]}}}";
  return out;
}

// The fixed header text states 5000 songs, the number Album passes; another count would need that
// text changed too.
std::string AlbumBody(int songs) {
  std::string out =
      R"({"subsonic-response":{"status":"ok","version":"1.16.1","album":{"id":"al-1","name":"Big Box",)"
      R"("artist":"Various","artistId":"ar-1","year":2001,"songCount":5000,"duration":1000000,"genre":"Mixed","song":[)";
  for (int i = 0; i < songs; ++i) {
    if (i) out += ',';
    out += SongJSON(static_cast<uint64_t>(i));
  }
  out += "]}}}";
  return out;
}

// Twenty artists and twenty albums come before the songs. The shifts of 50 and 777 give each kind
// its own range of numbers for ids.
std::string SearchBody(int songs) {
  std::string out = R"({"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"artist":[)";
  for (int i = 0; i < 20; ++i)
    out += fmt::format(R"({}{{"id":"{}","name":"Rain {}","albumCount":3}})", i ? "," : "", Uuid(i), i);
  out += R"(],"album":[)";
  for (int i = 0; i < 20; ++i)
    out += fmt::format(R"({}{{"id":"{}","name":"Rain album {}","year":1999}})", i ? "," : "", Uuid(i + 50), i);
  out += R"(],"song":[)";
  for (int i = 0; i < songs; ++i) {
    if (i) out += ',';
    out += SongJSON(static_cast<uint64_t>(i) + 777);
  }
  out += "]}}}";
  return out;
}

// A body with simdjson's padding readable past its end.
struct Body {
  std::string bytes;
  // The parser is told not to copy its input, yet may read a few bytes past the end, so the spare
  // capacity is required. A copied string need not keep its capacity, so a Body should be built in
  // place, as the functions below do.
  explicit Body(std::string s) : bytes(std::move(s)) { bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING); }
};

// Built on first use; as an argument to Run it is ready before the timed loop starts.
const Body& Artists() {
  static Body b(ArtistsBody(50000));
  return b;
}
const Body& Album() {
  static Body b(AlbumBody(5000));
  return b;
}
const Body& Search() {
  static Body b(SearchBody(5000));
  return b;
}

// A new parser for each call, so its buffers are allocated again and count towards both time and
// peak memory.
bool BareParse(const Body& b) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(b.bytes.data(), b.bytes.size(), false).get(root) == simdjson::SUCCESS;
}

// The same parse with one parser kept across runs: how much of the bare
// figure is the parser's allocation and first touch of its buffers.
bool BareParseReused(const Body& b) {
  // One parser for all calls of this function, so the artists and album benchmarks share it, and
  // buffers grown for one body are there for the next.
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(b.bytes.data(), b.bytes.size(), false).get(root) == simdjson::SUCCESS;
}

// Success needs both the OK kind and no error, so a body that parses but does not decode as the
// payload type fails the benchmark.
template <class P>
bool Decode(const Body& b) {
  json::PayloadOf<P> payload;
  json::Response r = json::DecodeResponse(b.bytes.data(), b.bytes.size(), &payload);
  benchmark::DoNotOptimize(payload.value);
  return r.kind == json::Response::kOK && !r.err;
}

template <class P>
bool DecodeReused(const Body& b) {
  // As a static in a template, there is one parser for each payload type, unlike BareParseReused,
  // where different bodies share one.
  static simdjson::dom::parser parser;
  json::PayloadOf<P> payload;
  json::Response r = json::DecodeResponse(parser, b.bytes.data(), b.bytes.size(), &payload);
  benchmark::DoNotOptimize(payload.value);
  return r.kind == json::Response::kOK && !r.err;
}

// Finds the line that begins with the key, which must include the colon, and reads the number
// after it: "VmRSS:   1234 kB" gives 1234, as atoll skips the blanks and stops at the unit.
// Returns -1 if there is no such line.
int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Peak memory of one run of fn beyond what was held before it: resident
// pages (the kernel's high-water mark, reset first) and heap bytes.
template <class Fn>
void MeasurePeak(benchmark::State& state, const Body& b, Fn fn) {
  // Hands free heap pages back to the kernel. Pages kept from earlier iterations would already be
  // in the starting figure, and touching them again would not show as growth.
  malloc_trim(0);
  {
    // The block closes the stream, and so flushes the write, before the first figure is read.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the resident high-water mark
  }
  int64_t rss_before = StatusKiB("VmRSS:");
  int64_t heap_before = g_heap.load();
  // Starting from the present level means that only what the run adds shows up; buffers held by a
  // reused parser are in the baseline.
  g_peak = heap_before;
  if (!fn(b)) state.SkipWithError("decode failed");
  int64_t rss_peak = StatusKiB("VmHWM:");
  double size = static_cast<double>(b.bytes.size());
  state.counters["body_MiB"] = size / (1 << 20);
  // Totals include the body itself, which the caller holds while decoding.
  state.counters["peak_rss_x_body"] = (size + (rss_peak - rss_before) * 1024.0) / size;
  // In multiples of the body's size: a 16 MiB body whose decoding adds 48 MiB at its highest gives
  // (16 + 48) / 16 = 4.
  state.counters["peak_heap_x_body"] = (size + static_cast<double>(g_peak.load() - heap_before)) / size;
}

template <class Fn>
void Run(benchmark::State& state, const Body& b, Fn fn) {
  for (auto _ : state) {
    if (!fn(b)) state.SkipWithError("decode failed");
  }
  // Total bytes over all iterations, from which the library prints a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes.size()));
  // One extra run after the timed loop, so the memory probing costs no measured time and a reused
  // parser has already grown its buffers.
  MeasurePeak(state, b, fn);
}

void BM_Artists_BareParse(benchmark::State& s) {
  Run(s, Artists(), BareParse);
}
void BM_Artists_Decode(benchmark::State& s) {
  Run(s, Artists(), Decode<json::ArtistsPayload>);
}
void BM_Artists_BareParseReusedParser(benchmark::State& s) {
  Run(s, Artists(), BareParseReused);
}
void BM_Artists_DecodeReusedParser(benchmark::State& s) {
  Run(s, Artists(), DecodeReused<json::ArtistsPayload>);
}
void BM_Album_BareParseReusedParser(benchmark::State& s) {
  Run(s, Album(), BareParseReused);
}
void BM_Album_DecodeReusedParser(benchmark::State& s) {
  Run(s, Album(), DecodeReused<json::AlbumPayload>);
}
void BM_Album_BareParse(benchmark::State& s) {
  Run(s, Album(), BareParse);
}
void BM_Album_Decode(benchmark::State& s) {
  Run(s, Album(), Decode<json::AlbumPayload>);
}
void BM_Search_BareParse(benchmark::State& s) {
  Run(s, Search(), BareParse);
}
void BM_Search_Decode(benchmark::State& s) {
  Run(s, Search(), Decode<json::SearchPayload>);
}

BENCHMARK(BM_Artists_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Artists_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Artists_BareParseReusedParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Artists_DecodeReusedParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Album_BareParseReusedParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Album_DecodeReusedParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Album_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Album_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

// Allocations made before this point are counted too, but MeasurePeak works with differences, so
// they do not distort its figures.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
