#include "decode/decode_mp3.h"

#include <mpg123.h>

#include <mutex>

namespace bl::decode {

namespace {

class mp3Decoder : public pcmDecoder {
 public:
  mp3Decoder(bl::Reader& src, bl::Seeker* seeker, std::unique_ptr<bl::Reader> owned)
      : src_(src), seeker_(seeker), owned_(std::move(owned)) {}
  ~mp3Decoder() override {
    if (mh_) mpg123_delete(mh_);  // no cleanup callback: the source is not ours
  }
  mp3Decoder(const mp3Decoder&) = delete;
  mp3Decoder& operator=(const mp3Decoder&) = delete;

  Error open();
  IOResult Read(std::span<uint8_t> buf) override;
  int SampleRate() const override { return rate_; }

 private:
  static mpg123_ssize_t readCB(void* h, void* buf, size_t n);
  static off_t seekCB(void* h, off_t off, int whence);
  Error libError(int code) const;

  bl::Reader& src_;
  bl::Seeker* seeker_;
  std::unique_ptr<bl::Reader> owned_;
  mpg123_handle* mh_ = nullptr;
  int rate_ = 0;
  bool eof_ = false;
  bool srcEOF_ = false;
  Error srcErr_;      // the source's failure, to report instead of libmpg123's
  Error pendingErr_;  // a source failure that came with bytes, for the next callback
  Error deferred_;    // a decoding failure that came with output, for the next Read
};

mpg123_ssize_t mp3Decoder::readCB(void* h, void* buf, size_t n) {
  auto* d = static_cast<mp3Decoder*>(h);
  if (d->pendingErr_) {
    d->srcErr_ = d->pendingErr_;
    d->pendingErr_ = Error();
    return -1;
  }
  if (d->srcEOF_ || n == 0) return 0;
  IOResult r;
  do {
    r = d->src_.Read(std::span<uint8_t>(static_cast<uint8_t*>(buf), n));
  } while (r.n == 0 && !r.err);
  if (r.err) {
    if (r.err.Is(ErrEOF)) {
      d->srcEOF_ = true;
    } else if (r.n > 0) {
      d->pendingErr_ = r.err;
    } else {
      d->srcErr_ = r.err;
      return -1;
    }
  }
  return static_cast<mpg123_ssize_t>(r.n);
}

off_t mp3Decoder::seekCB(void* h, off_t off, int whence) {
  auto* d = static_cast<mp3Decoder*>(h);
  if (!d->seeker_) return -1;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  int w = whence == SEEK_SET ? kSeekStart : whence == SEEK_CUR ? kSeekCurrent : kSeekEnd;
  auto r = d->seeker_->Seek(static_cast<int64_t>(off), w);
  if (!r) return -1;
  d->srcEOF_ = false;
  d->pendingErr_ = Error();
  return static_cast<off_t>(*r);
}

Error mp3Decoder::libError(int code) const {
  if (srcErr_) return srcErr_;
  if (code == MPG123_ERR && mh_) return Error::New(mpg123_strerror(mh_));
  return Error::New(mpg123_plain_strerror(code));
}

Error mp3Decoder::open() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  int err = MPG123_OK;
  mh_ = mpg123_new(nullptr, &err);
  if (!mh_) return Error::New(mpg123_plain_strerror(err));
  // No peeking at the end: on a range reader that is a request of its own.
  // Seeking stays possible; libmpg123 simply does not know the length.
  long flags = MPG123_QUIET | MPG123_NO_PEEK_END | MPG123_FORCE_STEREO;
  if ((err = mpg123_param(mh_, MPG123_ADD_FLAGS, flags, 0)) != MPG123_OK) return libError(err);
  // Any rate the format knows, always 16-bit stereo; narrowed to the
  // stream's own rate once it is known.
  mpg123_format_none(mh_);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; i++) mpg123_format(mh_, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if ((err = mpg123_replace_reader_handle(mh_, readCB, seekCB, nullptr)) != MPG123_OK) return libError(err);
  if ((err = mpg123_open_handle(mh_, this)) != MPG123_OK) return libError(err);
  long rate = 0;
  int channels = 0, enc = 0;
  if ((err = mpg123_getformat(mh_, &rate, &channels, &enc)) != MPG123_OK) return libError(err);
  if (rate <= 0 || channels != 2 || enc != MPG123_ENC_SIGNED_16) return Error::New("unexpected output format");
  rate_ = static_cast<int>(rate);
  // A later frame at another rate must not change what the reader delivers.
  mpg123_format_none(mh_);
  mpg123_format(mh_, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  return Error();
}

IOResult mp3Decoder::Read(std::span<uint8_t> buf) {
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
    if (srcErr_) {
      // libmpg123 ends the stream (or fails) when a read fails; the source's
      // own error is what the caller needs to see.
      e = srcErr_;
      srcErr_ = Error();
    } else if (err == MPG123_DONE || srcEOF_) {
      // The end of the source inside the last frame is reported as a read
      // error; it is just the end.
      eof_ = true;
      return {done, ErrEOF};
    } else {
      e = libError(err);
    }
    if (done > 0) {
      deferred_ = e;
      return {done, Error()};
    }
    return {0, e};
  }
}

}  // namespace

Result<std::unique_ptr<pcmDecoder>> newMP3Decoder(bl::Reader& src, bl::Seeker* seeker,
                                                  std::unique_ptr<bl::Reader> owned) {
  auto d = std::make_unique<mp3Decoder>(src, seeker, std::move(owned));
  if (Error e = d->open()) return e;
  return std::unique_ptr<pcmDecoder>(std::move(d));
}

}  // namespace bl::decode
