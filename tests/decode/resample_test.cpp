// The linear-interpolation rate converter: values, rounding, the step for
// common rates, destination sizes, the end of the source and its failures.
#include "decode/resample.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace bl::decode {
namespace {

std::string Frames(const std::vector<std::pair<int16_t, int16_t>>& frames) {
  std::string out;
  for (auto [l, r] : frames) {
    for (int16_t v : {l, r}) {
      auto u = static_cast<uint16_t>(v);
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
  }
  return out;
}

std::vector<std::pair<int16_t, int16_t>> Parse(const std::string& pcm) {
  std::vector<std::pair<int16_t, int16_t>> out;
  auto at = [&](size_t i) {
    return static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8));
  };
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4) out.emplace_back(at(i), at(i + 2));
  return out;
}

// PCM from memory that records the reads asked of it, ends or fails after
// its bytes, and may hand out less than asked.
class Source : public bl::Reader {
 public:
  explicit Source(std::string data, Error end = ErrEOF) : data_(std::move(data)), end_(std::move(end)) {}
  IOResult Read(std::span<uint8_t> buf) override {
    requests.push_back(buf.size());
    if (off_ >= data_.size()) return {0, end_};
    size_t n = std::min({buf.size(), data_.size() - off_, chunk});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, Error()};
  }
  size_t offset() const { return off_; }
  std::vector<size_t> requests;
  size_t chunk = SIZE_MAX;

 private:
  std::string data_;
  size_t off_ = 0;
  Error end_;
};

struct Out {
  std::string pcm;
  Error err;
  int calls = 0;
};

Out Drain(bl::Reader& r, size_t dst, size_t frame_bytes = 4) {
  Out o;
  std::vector<uint8_t> buf(dst);
  while (o.calls < 1000000) {
    o.calls++;
    IOResult res = r.Read(buf);
    EXPECT_EQ(res.n % frame_bytes, 0u);
    o.pcm.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      o.err = res.err;
      return o;
    }
  }
  ADD_FAILURE() << "no end";
  return o;
}

TEST(Resample, SmallTable) {
  using F = std::vector<std::pair<int16_t, int16_t>>;
  struct Case {
    const char* name;
    int src_rate, dst_rate;
    F in, want;
  } cases[] = {
      {"22050 to 44100", 22050, 44100, {{0, 0}, {100, 100}}, {{0, 0}, {50, 50}, {100, 100}, {100, 100}}},
      {"halves away from zero", 1, 2, {{1, -1}, {2, -2}}, {{1, -1}, {2, -2}, {2, -2}, {2, -2}}},
      {"extremes stay in range",
       1,
       2,
       {{32767, -32768}, {-32768, 32767}},
       {{32767, -32768}, {-1, -1}, {-32768, 32767}, {-32768, 32767}}},
      {"one frame is held", 1, 3, {{7, -7}}, {{7, -7}, {7, -7}, {7, -7}}},
      // Six steps of 1/3 sum to just under 2: a seventh frame still holds the last.
      {"thirds",
       1,
       3,
       {{0, 0}, {300, -300}},
       {{0, 0}, {100, -100}, {200, -200}, {300, -300}, {300, -300}, {300, -300}, {300, -300}}},
      {"downward skips frames", 2, 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, {{1, 1}, {3, 3}, {5, 5}}},
      {"same rate copies", 44100, 44100, {{1, 2}, {3, 4}, {5, 6}}, {{1, 2}, {3, 4}, {5, 6}}},
      {"empty source", 48000, 44100, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(Frames(c.in));
    auto r = NewResampleReader(src, c.src_rate, c.dst_rate, 2);
    Out o = Drain(*r, 4096);
    EXPECT_TRUE(o.err.Is(ErrEOF)) << o.err.Text();
    EXPECT_EQ(Parse(o.pcm), c.want);
  }
}

// A ramp (frame i holds i) makes the interpolated value the position itself.
std::string Ramp(int frames) {
  std::vector<std::pair<int16_t, int16_t>> f;
  for (int i = 0; i < frames; i++) f.emplace_back(static_cast<int16_t>(i), static_cast<int16_t>(-i));
  return Frames(f);
}

TEST(Resample, StepForCommonRates) {
  struct Case {
    int src_rate;
    int frames;
    double step;
  } cases[] = {
      {48000, 30000, 1.0884},
      {96000, 30000, 2.1769},
      {32000, 20000, 0.7256},
      {22050, 10000, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src_rate);
    Source src(Ramp(c.frames));
    auto r = NewResampleReader(src, c.src_rate, 44100, 2);
    Out o = Drain(*r, 4000);
    auto out = Parse(o.pcm);
    // Output ends at the first position past the last input frame.
    double step = static_cast<double>(c.src_rate) / 44100;
    EXPECT_NEAR(step, c.step, 1e-4);
    size_t want = static_cast<size_t>(std::floor((c.frames - 1) / step)) + 1;
    ASSERT_NEAR(static_cast<double>(out.size()), static_cast<double>(want), 1);
    double pos = 0;
    for (size_t k = 0; k < out.size(); k++, pos += step) {
      double v = std::min(pos, static_cast<double>(c.frames - 1));
      ASSERT_EQ(out[k].first, static_cast<int16_t>(std::round(v))) << "frame " << k;
      ASSERT_EQ(out[k].second, static_cast<int16_t>(-std::round(v))) << "frame " << k;
    }
  }
}

// The interpolation written plainly, for arbitrary signals.
std::string Reference(const std::string& in, int src_rate, int dst_rate, int channels) {
  const size_t fb = static_cast<size_t>(channels) * 2;
  const int64_t frames = static_cast<int64_t>(in.size() / fb);
  auto sample = [&](int64_t k, int c) {
    size_t at = static_cast<size_t>(k) * fb + static_cast<size_t>(c) * 2;
    return static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8));
  };
  std::string out;
  double step = static_cast<double>(src_rate) / dst_rate;
  for (double pos = 0;; pos += step) {
    auto i = static_cast<int64_t>(std::floor(pos));
    if (i >= frames) break;
    double frac = pos - static_cast<double>(i);
    for (int c = 0; c < channels; c++) {
      double a = sample(i, c);
      double b = i + 1 < frames ? sample(i + 1, c) : a;
      auto v = static_cast<uint16_t>(static_cast<int16_t>(std::round((1 - frac) * a + b * frac)));
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
  }
  return out;
}

TEST(Resample, ArbitrarySignalsAndRates) {
  std::mt19937 rng(3);
  for (auto [src_rate, channels] : {std::pair{48000, 2}, std::pair{96000, 2}, std::pair{22050, 2}, std::pair{11025, 1},
                                    std::pair{88200, 2}, std::pair{32000, 6}, std::pair{44101, 2}}) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", src_rate, channels));
    std::string in(static_cast<size_t>(channels) * 2 * 3001, '\0');
    // Full-scale noise, with runs of extremes.
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<char>(i % 512 < 64 ? (i % 2 ? 0x7F : 0xFF) : rng());
    Source src(in);
    auto r = NewResampleReader(src, src_rate, 44100, channels);
    Out o = Drain(*r, 4096 + static_cast<size_t>(channels) * 2 * 7, static_cast<size_t>(channels) * 2);
    EXPECT_TRUE(o.err.Is(ErrEOF));
    EXPECT_TRUE(o.pcm == Reference(in, src_rate, 44100, channels));
  }
}

TEST(Resample, DestinationSizesDoNotChangeTheOutput) {
  Source ref(Ramp(5000));
  auto r = NewResampleReader(ref, 48000, 44100, 2);
  std::string want = Drain(*r, 1 << 20).pcm;
  for (size_t dst : {4, 10, 1023, 4096, 65536}) {
    SCOPED_TRACE(dst);
    Source src(Ramp(5000));
    src.chunk = 333;  // the source hands out odd pieces too
    auto rr = NewResampleReader(src, 48000, 44100, 2);
    Out o = Drain(*rr, dst);
    EXPECT_TRUE(o.err.Is(ErrEOF));
    EXPECT_TRUE(o.pcm == want);
  }
}

TEST(Resample, SmallDestinations) {
  Source src(Ramp(100));
  auto r = NewResampleReader(src, 22050, 44100, 2);
  std::vector<uint8_t> buf(10);
  IOResult res = r->Read(std::span<uint8_t>(buf).first(3));
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(src.requests.empty());  // nothing read for a destination without room
  res = r->Read(buf);
  EXPECT_EQ(res.n, 8u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(Parse(std::string(buf.begin(), buf.begin() + 8)),
            (std::vector<std::pair<int16_t, int16_t>>{{0, 0}, {1, -1}}));
}

TEST(Resample, ReadsInChunksOf256Frames) {
  Source src(Ramp(3000));
  auto r = NewResampleReader(src, 48000, 44100, 2);
  std::vector<uint8_t> buf(400 * 4);
  ASSERT_EQ(r->Read(buf).n, buf.size());
  for (size_t req : src.requests) EXPECT_LE(req, 1024u);
  // 400 output frames reach input frame 435: two chunks, no more.
  EXPECT_EQ(src.offset(), 2u * 1024);
}

TEST(Resample, EndAndFailure) {
  // The same frames, once ending and once failing after them: the output is
  // the same, and then end-of-file, or the source's own failure, on every
  // call from then on. A converted track fails as one at the device's rate.
  std::string data = Ramp(1000) + std::string(3, '\x01');  // a torn last frame is ignored
  Error broken = Error::New("decoding FLAC frame: short subframe");
  Source ends(data), fails(data, broken);
  auto a = NewResampleReader(ends, 48000, 44100, 2);
  auto b = NewResampleReader(fails, 48000, 44100, 2);
  Out oa = Drain(*a, 512), ob = Drain(*b, 512);
  EXPECT_TRUE(oa.err.Is(ErrEOF));
  EXPECT_TRUE(ob.err.Is(broken)) << ob.err.Text();
  EXPECT_TRUE(oa.pcm == ob.pcm);
  EXPECT_EQ(Parse(oa.pcm).back().first, 999);
  size_t reads = fails.requests.size();
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(a->Read(buf).err.Is(ErrEOF));
    EXPECT_TRUE(b->Read(buf).err.Is(broken));
    IOResult tiny = b->Read(std::span<uint8_t>(buf).first(2));
    EXPECT_EQ(tiny.n, 0u);
    EXPECT_FALSE(tiny.err);
  }
  EXPECT_EQ(fails.requests.size(), reads);  // no reads once the source is done

  // A source that itself ends short (a body cut off) is passed on as such,
  // not taken for a short last chunk.
  Source cut(Ramp(100), ErrUnexpectedEOF);
  auto c = NewResampleReader(cut, 48000, 44100, 2);
  EXPECT_TRUE(Drain(*c, 512).err.Is(ErrUnexpectedEOF));
}

TEST(Resample, FramesOnDemand) {
  Source src(Ramp(300));
  auto r = NewResampleReader(src, 48000, 44100, 2);
  auto f = r->frame(299);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[0], 299);
  EXPECT_EQ((*f)[1], -299);
  EXPECT_TRUE(r->EnsureFrame(0));
  EXPECT_FALSE(r->EnsureFrame(300));
  EXPECT_FALSE(r->frame(300));
}

TEST(Resample, NonsenseParametersEndAtOnce) {
  for (auto [src, dst, ch] :
       {std::tuple{0, 44100, 2}, std::tuple{48000, 0, 2}, std::tuple{48000, 44100, 0}, std::tuple{-1, 44100, 2}}) {
    Source s(Ramp(10));
    auto r = NewResampleReader(s, src, dst, ch);
    std::vector<uint8_t> buf(64);
    IOResult res = r->Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.err.Is(ErrEOF));
  }
}

}  // namespace
}  // namespace bl::decode
