#include "decode/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bl::decode {

namespace {

constexpr int64_t kChunkFrames = 256;
// Frames kept before the current position when the buffer is trimmed.
constexpr int64_t kKeepFrames = 16;

inline int16_t LoadLE16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline void StoreLE16(uint8_t* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

ResampleReader::ResampleReader(bl::Reader& src, int src_rate, int dst_rate, int channels)
    : src_(src), src_rate_(src_rate), dst_rate_(dst_rate), channels_(channels) {
  if (src_rate <= 0 || dst_rate <= 0 || channels <= 0) {
    // Nothing sensible can be produced; an empty stream beats a division by
    // zero or a step that never advances.
    channels_ = std::max(channels, 1);
    step_ = 1;
    eof_ = true;
    return;
  }
  step_ = static_cast<double>(src_rate) / static_cast<double>(dst_rate);
  frame_.resize(static_cast<size_t>(channels_));
}

std::unique_ptr<ResampleReader> NewResampleReader(bl::Reader& src, int src_rate, int dst_rate, int channels) {
  return std::unique_ptr<ResampleReader>(new ResampleReader(src, src_rate, dst_rate, channels));
}

bool ResampleReader::EnsureFrame(int64_t k) {
  while (true) {
    if (k < FrameCount() + consumed_) return true;
    if (eof_) return false;
    size_t chunk = static_cast<size_t>(kChunkFrames * FrameBytes());
    size_t old = len_;
    // The vector only grows; len_ says how much of it holds frames.
    if (buf_.size() < old + chunk) buf_.resize(old + chunk);
    // Filled by hand rather than with ReadFull, which would turn a source
    // that ends part way into ErrUnexpectedEOF and lose the source's own.
    size_t got = 0;
    bl::Error err;
    while (got < chunk && !err) {
      IOResult r = src_.Read(std::span<uint8_t>(buf_.data() + old + got, chunk - got));
      got += r.n;
      err = r.err;
    }
    len_ = old + got;
    if (err) {
      eof_ = true;
      // A failure is passed on once the frames before it are delivered, so
      // a converted track fails as loudly as one at the device's rate.
      if (!err.Is(bl::ErrEOF)) err_ = err;
    }
  }
}

std::optional<std::span<const int16_t>> ResampleReader::frame(int64_t k) {
  if (k < consumed_ || !EnsureFrame(k)) return std::nullopt;
  size_t off = static_cast<size_t>(k - consumed_) * static_cast<size_t>(FrameBytes());
  if (off + static_cast<size_t>(FrameBytes()) > len_) return std::nullopt;
  frame_.resize(static_cast<size_t>(channels_));
  for (int c = 0; c < channels_; c++) frame_[static_cast<size_t>(c)] = LoadLE16(buf_.data() + off + 2 * c);
  return std::span<const int16_t>(frame_);
}

// The integer nearest to v, halves away from zero, for |v| < 2^52. Adding
// the largest double below one half and truncating is exact: a true half
// still reaches the next integer (the sum rounds up to it), and nothing
// below a half does (the sum stays below it), where adding 0.5 itself would
// turn 0.49999999999999994 into 1. std::round gives the same answer but is
// a library call per sample.
constexpr double kJustBelowHalf = 0.49999999999999994;

inline int16_t RoundHalfAway(double v) {
  return static_cast<int16_t>(static_cast<int32_t>(v + std::copysign(kJustBelowHalf, v)));
}

IOResult ResampleReader::Read(std::span<uint8_t> out) {
  const size_t fb = static_cast<size_t>(FrameBytes());
  size_t n = out.size() / fb;
  if (n == 0) return {0, Error()};
  size_t produced = 0;
  uint8_t* dst = out.data();
  while (n > 0) {
    // Fast run: every output frame whose two input frames are already in
    // the buffer, without a call per frame.
    const int64_t present = FrameCount() + consumed_;
    double pos = pos_;
    size_t k = 0;
    if (channels_ == 2) {
      const double step = step_;
      const uint8_t* first = buf_.data();
      const int64_t consumed = consumed_;
      for (; k < n; k++) {
        auto i = static_cast<int64_t>(pos);  // pos >= 0: truncation is floor
        if (i + 1 >= present) break;
        double frac = pos - static_cast<double>(i);
        const uint8_t* a = first + (i - consumed) * 4;
#if defined(__SSE2__)
        // Both channels at once, the same arithmetic as the scalar code:
        // (1 − frac)·a + b·frac in double precision, rounded half away.
        int32_t ab[2];
        std::memcpy(ab, a, 8);
        __m128i pair = _mm_cvtsi32_si128(ab[0]);
        __m128i next = _mm_cvtsi32_si128(ab[1]);
        __m128d va = _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(pair, pair), 16));
        __m128d vb = _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(next, next), 16));
        __m128d v = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1 - frac), va), _mm_mul_pd(vb, _mm_set1_pd(frac)));
        __m128d sign = _mm_and_pd(v, _mm_set1_pd(-0.0));
        __m128i t = _mm_cvttpd_epi32(_mm_add_pd(v, _mm_or_pd(sign, _mm_set1_pd(kJustBelowHalf))));
        int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi32(t, t));
        std::memcpy(dst, &packed, 4);
#else
        for (int c = 0; c < 2; c++) {
          double va = LoadLE16(a + 2 * c);
          double vb = LoadLE16(a + 4 + 2 * c);
          StoreLE16(dst + 2 * c, RoundHalfAway((1 - frac) * va + vb * frac));
        }
#endif
        pos += step;
        dst += 4;
      }
    } else {
      for (; k < n; k++) {
        auto i = static_cast<int64_t>(pos);
        if (i + 1 >= present) break;
        double frac = pos - static_cast<double>(i);
        const uint8_t* a = buf_.data() + (i - consumed_) * static_cast<int64_t>(fb);
        for (int c = 0; c < channels_; c++) {
          double va = LoadLE16(a + 2 * c);
          double vb = LoadLE16(a + fb + 2 * c);
          StoreLE16(dst + 2 * c, RoundHalfAway((1 - frac) * va + vb * frac));
        }
        pos += step_;
        dst += fb;
      }
    }
    pos_ = pos;
    n -= k;
    produced += k;
    if (n == 0) break;

    // Slow step for one frame: fetch what is missing, which may read the
    // source or find its end.
    auto i = static_cast<int64_t>(std::floor(pos_));
    double frac = pos_ - static_cast<double>(i);
    if (i < consumed_ || !EnsureFrame(i)) break;
    size_t aoff = static_cast<size_t>(i - consumed_) * fb;
    if (aoff + fb > len_) break;
    // EnsureFrame(i + 1) may grow the buffer and move it: take offsets.
    bool have_b = EnsureFrame(i + 1) && aoff + 2 * fb <= len_;
    const uint8_t* a = buf_.data() + aoff;
    const uint8_t* b = have_b ? a + fb : a;  // past the last input frame, hold it
    for (int c = 0; c < channels_; c++) {
      double va = LoadLE16(a + 2 * c);
      double vb = LoadLE16(b + 2 * c);
      StoreLE16(dst + 2 * c, RoundHalfAway((1 - frac) * va + vb * frac));
    }
    pos_ += step_;
    n--;
    dst += fb;
    produced++;
  }
  int64_t d = static_cast<int64_t>(pos_) - consumed_ - kKeepFrames;
  if (d > 0) {
    int64_t drop = std::min(d, FrameCount());
    size_t bytes = static_cast<size_t>(drop) * fb;
    std::memmove(buf_.data(), buf_.data() + bytes, len_ - bytes);
    len_ -= bytes;
    consumed_ += drop;
  }
  if (produced > 0) return {produced * fb, Error()};
  if (err_) return {0, err_};
  if (eof_) return {0, ErrEOF};
  return {0, Error()};
}

}  // namespace bl::decode
