#include "decode/decode_mp3.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace bl::decode {

const bl::Error ErrNoSeekIndex = bl::Error::New("no seek index for this stream");

namespace {

class Mp3DecoderImpl : public Mp3Decoder {
 public:
  Mp3DecoderImpl(bl::Reader& src, bl::Seeker* seeker, std::unique_ptr<bl::Reader> owned, std::optional<Mp3Layout> fixed)
      : src_(src), seeker_(seeker), owned_(std::move(owned)), fixed_(std::move(fixed)) {}
  ~Mp3DecoderImpl() override {
    if (mh_) mpg123_delete(mh_);  // no cleanup callback: the source is not ours
  }
  Mp3DecoderImpl(const Mp3DecoderImpl&) = delete;
  Mp3DecoderImpl& operator=(const Mp3DecoderImpl&) = delete;

  Error open();
  IOResult Read(std::span<uint8_t> buf) override;
  int SampleRate() const override { return rate_; }
  // Asked by a seek while the audio thread reads: the walker is guarded.
  std::optional<Mp3Layout> Layout() const override {
    if (fixed_) return fixed_;
    std::lock_guard l(walker_mu_);
    return walker_.Layout();
  }

 private:
  static mpg123_ssize_t ReadCB(void* h, void* buf, size_t n);
  static off_t SeekCB(void* h, off_t off, int whence);
  Error LibError(int code) const;

  bl::Reader& src_;
  bl::Seeker* seeker_;
  std::unique_ptr<bl::Reader> owned_;
  std::optional<Mp3Layout> fixed_;
  mutable std::mutex walker_mu_;
  Mp3FrameWalker walker_;  // learns the layout from the bytes read, unless fixed
  mpg123_handle* mh_ = nullptr;
  int rate_ = 0;
  bool eof_ = false;
  bool src_eof_ = false;
  Error src_err_;      // the source's failure, to report instead of libmpg123's
  Error pending_err_;  // a source failure that came with bytes, for the next callback
  Error deferred_;     // a decoding failure that came with output, for the next Read
};

mpg123_ssize_t Mp3DecoderImpl::ReadCB(void* h, void* buf, size_t n) {
  auto* d = static_cast<Mp3DecoderImpl*>(h);
  if (d->pending_err_) {
    d->src_err_ = d->pending_err_;
    d->pending_err_ = Error();
    return -1;
  }
  if (d->src_eof_ || n == 0) return 0;
  IOResult r;
  do {
    r = d->src_.Read(std::span<uint8_t>(static_cast<uint8_t*>(buf), n));
  } while (r.n == 0 && !r.err);
  if (!d->fixed_) {
    std::lock_guard l(d->walker_mu_);
    d->walker_.Feed(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), r.n));
  }
  if (r.err) {
    if (r.err.Is(ErrEOF)) {
      d->src_eof_ = true;
    } else if (r.n > 0) {
      d->pending_err_ = r.err;
    } else {
      d->src_err_ = r.err;
      return -1;
    }
  }
  return static_cast<mpg123_ssize_t>(r.n);
}

off_t Mp3DecoderImpl::SeekCB(void* h, off_t off, int whence) {
  auto* d = static_cast<Mp3DecoderImpl*>(h);
  if (!d->seeker_) return -1;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  int w = whence == SEEK_SET ? kSeekStart : whence == SEEK_CUR ? kSeekCurrent : kSeekEnd;
  auto r = d->seeker_->Seek(static_cast<int64_t>(off), w);
  if (!r) return -1;
  {
    std::lock_guard l(d->walker_mu_);
    d->walker_.Lose();
  }
  d->src_eof_ = false;
  d->pending_err_ = Error();
  return static_cast<off_t>(*r);
}

Error Mp3DecoderImpl::LibError(int code) const {
  if (src_err_) return src_err_;
  if (code == MPG123_ERR && mh_) return Error::New(mpg123_strerror(mh_));
  return Error::New(mpg123_plain_strerror(code));
}

Error Mp3DecoderImpl::open() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  int err = MPG123_OK;
  mh_ = mpg123_new(nullptr, &err);
  if (!mh_) return Error::New(mpg123_plain_strerror(err));
  // No peeking at the end: on a range reader that is a request of its own.
  // Seeking stays possible; libmpg123 simply does not know the length.
  long flags = MPG123_QUIET | MPG123_NO_PEEK_END | MPG123_FORCE_STEREO;
  if ((err = mpg123_param(mh_, MPG123_ADD_FLAGS, flags, 0)) != MPG123_OK) return LibError(err);
  // The default gives up after 1 KiB without a frame, so a few KiB of
  // damage in the middle would end the track; searching on skips it, as the
  // FLAC decoder does. The end of the stream still ends the search.
  if ((err = mpg123_param(mh_, MPG123_RESYNC_LIMIT, -1, 0)) != MPG123_OK) return LibError(err);
  // Any rate the format knows, always 16-bit stereo; narrowed to the
  // stream's own rate once it is known.
  mpg123_format_none(mh_);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; i++) mpg123_format(mh_, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if ((err = mpg123_replace_reader_handle(mh_, ReadCB, SeekCB, nullptr)) != MPG123_OK) return LibError(err);
  if ((err = mpg123_open_handle(mh_, this)) != MPG123_OK) return LibError(err);
  long rate = 0;
  int channels = 0, enc = 0;
  if ((err = mpg123_getformat(mh_, &rate, &channels, &enc)) != MPG123_OK) return LibError(err);
  if (rate <= 0 || channels != 2 || enc != MPG123_ENC_SIGNED_16) return Error::New("unexpected output format");
  rate_ = static_cast<int>(rate);
  // A later frame at another rate must not change what the reader delivers.
  mpg123_format_none(mh_);
  mpg123_format(mh_, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  return Error();
}

IOResult Mp3DecoderImpl::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (eof_) return {0, ErrEOF};
  if (deferred_) {
    Error e = deferred_;
    deferred_ = Error();
    return {0, e};
  }
  // Whole frames only: libmpg123 hands out bytes, keep the count a multiple of 4.
  size_t want = buf.size() & ~size_t{3};
  if (want == 0) return {0, Error()};
  while (true) {
    size_t done = 0;
    int err = mpg123_read(mh_, buf.data(), want, &done);
    if (err == MPG123_OK || err == MPG123_NEW_FORMAT) {
      if (done > 0) return {done, Error()};
      continue;
    }
    Error e;
    if (src_err_) {
      // libmpg123 ends the stream (or fails) when a read fails; the source's
      // own error is what the caller needs to see.
      e = src_err_;
      src_err_ = Error();
    } else if (err == MPG123_DONE || src_eof_) {
      // The end of the source inside the last frame is reported as a read
      // error; it is just the end.
      eof_ = true;
      return {done, ErrEOF};
    } else {
      e = LibError(err);
    }
    if (done > 0) {
      deferred_ = e;
      return {done, Error()};
    }
    return {0, e};
  }
}

}  // namespace

Result<std::unique_ptr<PcmDecoder>> NewMP3Decoder(bl::Reader& src, bl::Seeker* seeker,
                                                  std::unique_ptr<bl::Reader> owned, std::optional<Mp3Layout> fixed) {
  auto d = std::make_unique<Mp3DecoderImpl>(src, seeker, std::move(owned), std::move(fixed));
  if (Error e = d->open()) return e;
  return std::unique_ptr<PcmDecoder>(std::move(d));
}

namespace {

// Bytes already read from a source, then the source itself.
class PrefixedReader final : public bl::Reader {
 public:
  PrefixedReader(std::vector<uint8_t> head, bl::Reader& src) : head_(std::move(head)), src_(src) {}
  IOResult Read(std::span<uint8_t> buf) override {
    if (off_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      if (off_ == head_.size()) {
        std::vector<uint8_t>().swap(head_);
        off_ = 0;
      }
      return {n, Error()};
    }
    return src_.Read(buf);
  }

 private:
  std::vector<uint8_t> head_;
  size_t off_ = 0;
  bl::Reader& src_;
};

// A decoder whose stream is over: a seek beyond the last frame.
class EndedDecoder final : public PcmDecoder {
 public:
  explicit EndedDecoder(int rate) : rate_(rate) {}
  IOResult Read(std::span<uint8_t> buf) override { return {0, buf.empty() ? Error() : ErrEOF}; }
  int SampleRate() const override { return rate_; }

 private:
  int rate_;
};

int64_t Nanos(int64_t samples, int rate) {
  samples = std::max<int64_t>(samples, 0);
  return samples / rate * 1'000'000'000 + samples % rate * 1'000'000'000 / rate;
}

// The raw samples in the stream, as far as the layout tells (-1 if not).
int64_t RawSamples(const Mp3Layout& l, int64_t length) {
  if (l.total_frames > 0) return l.total_frames * l.first.samples;
  if (l.cbr && length > l.audio_start && l.frame_bytes > 0) {
    return static_cast<int64_t>(static_cast<double>(length - l.audio_start) / l.frame_bytes) * l.first.samples;
  }
  return -1;
}

}  // namespace

Result<PositionedDecoder> NewMp3DecoderAt(bl::ReadSeeker& src, const Mp3Layout& layout, int64_t length,
                                          double seconds) {
  const int rate = layout.first.rate;
  const int64_t spf = layout.first.samples;
  if (!layout.Seekable() || rate <= 0 || spf <= 0) return ErrNoSeekIndex;
  double t = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  const int64_t target_raw = static_cast<int64_t>(t * rate) + layout.delay;
  auto ended = [&]() -> PositionedDecoder {
    int64_t total = RawSamples(layout, length);
    int64_t at = total >= 0 ? std::min(target_raw, total) : target_raw;
    return {std::make_unique<EndedDecoder>(rate), Nanos(at - layout.delay, rate)};
  };
  // A frame may take up to 511 bytes of its data from the frames before it
  // (the bit reservoir): start early enough that the frames heard are
  // whole.
  double avg = layout.cbr ? layout.frame_bytes : layout.first.bytes;
  if (!layout.cbr && layout.total_bytes > 0 && layout.total_frames > 0) {
    avg = static_cast<double>(layout.total_bytes) / static_cast<double>(layout.total_frames);
  }
  int64_t preroll = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(600 / std::max(avg, 1.0))) + 1);
  int64_t aim = std::max<int64_t>(0, target_raw - preroll * spf);
  auto byte = Mp3ByteFor(layout, aim, length);
  if (!byte) return ErrNoSeekIndex;
  int64_t at = std::max(*byte, layout.audio_start);
  if (length > 0 && at >= length) return ended();
  auto sought = src.Seek(at, kSeekStart);
  if (!sought) return sought.error();

  // Find the first whole frame from there.
  std::vector<uint8_t> buf;
  const Mp3Header* like = &layout.first;
  int64_t found = -1;
  bool eof = false;
  constexpr size_t kLookLimit = 64 * 1024;
  while (found < 0 && !eof && buf.size() < kLookLimit) {
    size_t old = buf.size();
    buf.resize(old + 8192);
    IOResult r = src.Read(std::span<uint8_t>(buf).subspan(old));
    buf.resize(old + r.n);
    if (r.err) {
      if (!r.err.Is(ErrEOF)) return r.err;
      eof = true;
    }
    found = FindMp3Frame(buf, 0, like, eof);
  }
  if (found < 0) {
    if (eof) return ended();
    return Error::Wrap("no MP3 frame near the seek target", ErrNoSeekIndex);
  }
  auto h = ParseMp3Header(std::span<const uint8_t>(buf).subspan(static_cast<size_t>(found)));
  if (layout.cbr && h->bitrate != layout.first.bitrate) {
    return Error::Wrap("a frame of another bitrate at the seek target", ErrNoSeekIndex);
  }
  auto landed = Mp3SampleAt(layout, at + found, length);
  if (!landed) return Error::Wrap("no frame where the layout puts one", ErrNoSeekIndex);

  buf.erase(buf.begin(), buf.begin() + found);
  auto reader = std::make_unique<PrefixedReader>(std::move(buf), src);
  bl::Reader& ref = *reader;
  auto dec = NewMP3Decoder(ref, nullptr, std::move(reader), layout);
  if (!dec) return Error::Wrap("decoding MP3", dec.error());
  // Decode and drop up to the target.
  int64_t drop = std::max<int64_t>(0, target_raw - *landed) * 4, dropped = 0;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(drop, 64 * 1024)));
  while (dropped < drop) {
    auto chunk = std::span<uint8_t>(scratch).first(static_cast<size_t>(std::min<int64_t>(drop - dropped, 64 * 1024)));
    IOResult r = (*dec)->Read(chunk);
    dropped += static_cast<int64_t>(r.n);
    if (r.err) {
      if (r.err.Is(ErrEOF)) break;
      return r.err;
    }
  }
  return PositionedDecoder{std::move(*dec), Nanos(*landed + dropped / 4 - layout.delay, rate)};
}

}  // namespace bl::decode
