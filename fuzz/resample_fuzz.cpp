// The rate converter over arbitrary PCM, rates and destination sizes, with a
// source that ends or fails after its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/reader.h"
#include "decode/resample.h"

namespace {

class Source : public bl::Reader {
 public:
  Source(const uint8_t* d, size_t n, bool fail, size_t chunk) : d_(d), n_(n), fail_(fail), chunk_(chunk) {}
  bl::IOResult Read(std::span<uint8_t> buf) override {
    if (off_ >= n_) return {0, fail_ ? bl::Error::New("broken") : bl::ErrEOF};
    size_t k = std::min({buf.size(), n_ - off_, chunk_});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return {k, bl::Error()};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  bool fail_;
  size_t chunk_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // Rates the FLAC format can state (up to 2^20 - 1 Hz), a channel count,
  // how the source ends, its read size and the destination size.
  int src_rate = static_cast<int>((data[0] | data[1] << 8 | (data[2] & 0x0F) << 16));
  int dst_rate = static_cast<int>((data[3] | data[4] << 8)) + 1;
  int channels = 1 + (data[2] >> 4) % 8;
  bool fail = data[5] & 1;
  size_t chunk = 1 + (data[5] >> 1);
  size_t dst = 1 + data[6] * 37u;
  (void)data[7];
  Source src(data + 8, size - 8, fail, chunk);
  auto r = bl::decode::NewResampleReader(src, src_rate, dst_rate, channels);
  std::vector<uint8_t> buf(dst);
  const size_t frame_bytes = static_cast<size_t>(channels) * 2;
  // Output is bounded by the input frames × dst_rate ÷ src_rate; cap the work.
  size_t total = 0;
  int idle = 0;
  while (total < (256u << 10)) {
    bl::IOResult res = r->Read(buf);
    if (res.n > buf.size() || res.n % frame_bytes != 0) std::abort();
    total += res.n;
    if (res.err) {
      // The source's own ending comes through: its failure, or the end. A
      // rate of 0 makes an empty stream that never reads the source.
      if (res.err.Is(bl::ErrEOF) == (fail && src_rate > 0)) std::abort();
      // An ending stays, whichever it was.
      bl::Error again = r->Read(buf).err;
      if (!again || again.Is(bl::ErrEOF) != res.err.Is(bl::ErrEOF)) std::abort();
      break;
    }
    if (res.n == 0 && ++idle > 3) {
      // Only a destination smaller than a frame may give nothing.
      if (dst >= frame_bytes) std::abort();
      break;
    }
  }
  return 0;
}
