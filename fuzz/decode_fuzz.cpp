// Both decoder factories over arbitrary bytes, read to the end; the FLAC
// adapter's seek too when the stream has a seek table.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/reader.h"
#include "decode/decode.h"

namespace {

// Hands out at most `chunk` bytes per read, as a network source would.
class PlainReader : public bl::Reader {
 public:
  PlainReader(const uint8_t* d, size_t n, size_t chunk) : d_(d), n_(n), chunk_(chunk) {}
  bl::IOResult Read(std::span<uint8_t> buf) override {
    if (off_ >= n_) return {0, bl::ErrEOF};
    size_t k = std::min({buf.size(), n_ - off_, chunk_});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return {k, bl::Error()};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t chunk_;
  size_t off_ = 0;
};

// Enough to cover every frame of a small input; a bound on work, not a
// check: output may legitimately be much larger than the input.
constexpr size_t kMaxOut = 2 << 20;

void Drain(bl::decode::PcmDecoder& d) {
  if (d.SampleRate() <= 0) std::abort();
  std::vector<uint8_t> buf(4099);
  size_t total = 0;
  int idle = 0;
  while (total < kMaxOut) {
    bl::IOResult r = d.Read(buf);
    if (r.n > buf.size()) std::abort();
    total += r.n;
    if (r.err) return;
    if (r.n == 0 && ++idle > 100000) std::abort();  // a reader that never ends
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    bl::BytesReader src(std::string(reinterpret_cast<const char*>(data), size));
    auto d = bl::decode::NewPCMDecoderFromSeeker(src);
    if (d) {
      auto* f = dynamic_cast<bl::decode::FlacPCM*>(d->get());
      if (f && f->seekable() && size > 0) {
        double at = data[size - 1] / 16.0;
        auto r = f->seek(at);
        if (r && (*r < 0 || static_cast<double>(*r) > at * 1e9 + 1)) std::abort();
      }
      Drain(**d);
    }
  }
  {
    PlainReader src(data, size, size > 0 ? 1 + data[0] % 700 : 1);
    auto d = bl::decode::NewPCMDecoderFromReader(src);
    if (d) Drain(**d);
  }
  return 0;
}
