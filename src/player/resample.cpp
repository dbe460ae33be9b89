#include "player/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bl::player {

namespace {

constexpr int64_t kChunkFrames = 256;
// Frames kept before the current position when the buffer is trimmed.
constexpr int64_t kKeepFrames = 16;

inline int16_t loadLE16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline void storeLE16(uint8_t* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

resampleReader::resampleReader(bl::Reader& src, int srcRate, int dstRate, int channels)
    : src_(src), srcRate_(srcRate), dstRate_(dstRate), channels_(channels) {
  if (srcRate <= 0 || dstRate <= 0 || channels <= 0) {
    // Nothing sensible can be produced; an empty stream beats a division by
    // zero or a step that never advances.
    channels_ = std::max(channels, 1);
    step_ = 1;
    eof_ = true;
    return;
  }
  step_ = static_cast<double>(srcRate) / static_cast<double>(dstRate);
  frame_.resize(static_cast<size_t>(channels_));
}

std::unique_ptr<resampleReader> newResampleReader(bl::Reader& src, int srcRate, int dstRate, int channels) {
  return std::unique_ptr<resampleReader>(new resampleReader(src, srcRate, dstRate, channels));
}

bool resampleReader::ensureFrame(int64_t k) {
  while (true) {
    if (k < frameCount() + consumed_) return true;
    if (eof_) return false;
    size_t chunk = static_cast<size_t>(kChunkFrames * frameBytes());
    size_t old = buf_.size();
    buf_.resize(old + chunk);
    IOResult r = bl::ReadFull(src_, std::span<uint8_t>(buf_.data() + old, chunk));
    buf_.resize(old + r.n);
    // A short chunk means the source ended or failed; either way it is done.
    if (r.err) eof_ = true;
  }
}

std::optional<std::span<const int16_t>> resampleReader::frame(int64_t k) {
  if (k < consumed_ || !ensureFrame(k)) return std::nullopt;
  size_t off = static_cast<size_t>(k - consumed_) * static_cast<size_t>(frameBytes());
  if (off + static_cast<size_t>(frameBytes()) > buf_.size()) return std::nullopt;
  frame_.resize(static_cast<size_t>(channels_));
  for (int c = 0; c < channels_; c++) frame_[static_cast<size_t>(c)] = loadLE16(buf_.data() + off + 2 * c);
  return std::span<const int16_t>(frame_);
}

IOResult resampleReader::Read(std::span<uint8_t> out) {
  const size_t fb = static_cast<size_t>(frameBytes());
  size_t n = out.size() / fb;
  if (n == 0) return {0, Error()};
  size_t produced = 0;
  uint8_t* dst = out.data();
  while (n > 0) {
    auto i = static_cast<int64_t>(std::floor(pos_));
    double frac = pos_ - static_cast<double>(i);
    // Both frames present is the common case; read them straight from the
    // buffer. Otherwise fall back to fetching, which may read the source.
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    if (i >= consumed_ && i + 1 < frameCount() + consumed_) {
      a = buf_.data() + static_cast<size_t>(i - consumed_) * fb;
      b = a + fb;
    } else {
      if (i < consumed_ || !ensureFrame(i)) break;
      size_t aoff = static_cast<size_t>(i - consumed_) * fb;
      if (aoff + fb > buf_.size()) break;
      // ensureFrame(i + 1) may grow the buffer and move it: take offsets.
      bool haveB = ensureFrame(i + 1) && aoff + 2 * fb <= buf_.size();
      a = buf_.data() + aoff;
      b = haveB ? a + fb : a;  // past the last input frame, hold it
    }
    for (int c = 0; c < channels_; c++) {
      double va = loadLE16(a + 2 * c);
      double vb = loadLE16(b + 2 * c);
      double v = (1 - frac) * va + vb * frac;
      storeLE16(dst + 2 * c, static_cast<int16_t>(std::round(v)));
    }
    pos_ += step_;
    n--;
    dst += fb;
    produced++;
  }
  int64_t d = static_cast<int64_t>(pos_) - consumed_ - kKeepFrames;
  if (d > 0) {
    int64_t drop = std::min(d, frameCount());
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(drop * static_cast<int64_t>(fb)));
    consumed_ += drop;
  }
  if (produced > 0) return {produced * fb, Error()};
  if (eof_) return {0, ErrEOF};
  return {0, Error()};
}

}  // namespace bl::player
