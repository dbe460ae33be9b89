#include <FLAC/format.h>
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>

#include "decode/decode.h"
#include "decode/decode_flac_stream.h"

namespace bl::decode {

namespace {

FLAC__StreamDecoder* D(void* p) {
  return static_cast<FLAC__StreamDecoder*>(p);
}

}  // namespace

// The C callbacks, as members of a nested type so that they may touch the
// stream's private fields.
struct FlacStream::callbacks {
  static FlacStream* S(void* client) { return static_cast<FlacStream*>(client); }

  static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                            void* client) {
    FlacStream* s = S(client);
    size_t want = *bytes;
    *bytes = 0;
    if (s->src_err_) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (s->src_eof_ || want == 0) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    IOResult r;
    // A reader may return nothing without an error now and then; only an
    // error or bytes end the wait.
    do {
      r = s->src_.Read(std::span<uint8_t>(buffer, want));
    } while (r.n == 0 && !r.err);
    *bytes = r.n;
    s->offset_ += r.n;
    if (r.err) {
      if (r.err.Is(ErrEOF)) {
        s->src_eof_ = true;
      } else {
        // Deliver what came with the failure; the next call aborts.
        s->src_err_ = r.err;
      }
      if (r.n == 0) {
        return s->src_eof_ ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
      }
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder*, FLAC__uint64 off, void* client) {
    FlacStream* s = S(client);
    if (!s->seeker_) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    s->source_seeks_++;
    auto r = s->seeker_->Seek(static_cast<int64_t>(off), kSeekStart);
    if (!r) {
      s->src_err_ = r.error();
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    s->offset_ = static_cast<uint64_t>(*r);
    s->src_eof_ = false;
    s->src_err_ = Error();
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* off, void* client) {
    FlacStream* s = S(client);
    if (!s->seeker_) return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
    *off = s->offset_;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* client) {
    FlacStream* s = S(client);
    if (!s->seeker_) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    if (s->length_ < 0) {
      if (auto* sized = dynamic_cast<SizedSource*>(&s->src_)) {
        if (sized->Size() >= 0) s->length_ = sized->Size();
      }
    }
    if (s->length_ < 0) {
      auto end = s->seeker_->Seek(0, kSeekEnd);
      auto back = s->seeker_->Seek(static_cast<int64_t>(s->offset_), kSeekStart);
      s->source_seeks_ += 2;
      if (!back) {
        s->src_err_ = back.error();
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
      }
      if (!end) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
      s->length_ = *end;
    }
    *len = static_cast<FLAC__uint64>(s->length_);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }

  static FLAC__bool eof(const FLAC__StreamDecoder*, void* client) { return S(client)->src_eof_; }

  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client) {
    FlacStream* s = S(client);
    FlacFrame& f = s->frame_;
    f.block_size = frame->header.blocksize;
    f.bits = frame->header.bits_per_sample;
    if (frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
      f.first_sample = frame->header.number.sample_number;
    } else {
      f.first_sample = static_cast<uint64_t>(frame->header.number.frame_number) * frame->header.blocksize;
    }
    unsigned ch = frame->header.channels;
    f.subframes.resize(ch);
    for (unsigned c = 0; c < ch; c++) {
      f.subframes[c].assign(buffer[c], buffer[c] + frame->header.blocksize);
    }
    s->pending_ = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
    FlacStream* s = S(client);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      const auto& si = m->data.stream_info;
      s->info_.present = true;
      s->info_.rate = si.sample_rate;
      s->info_.channels = si.channels;
      s->info_.bits = si.bits_per_sample;
      s->info_.total_samples = si.total_samples;
      s->info_.min_block_size = si.min_blocksize;
      s->info_.max_block_size = si.max_blocksize;
    } else if (m->type == FLAC__METADATA_TYPE_SEEKTABLE) {
      s->saw_seek_table_ = true;
    }
  }

  // libFLAC recovers from these by searching for the next frame; nothing to
  // do but let it.
  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
};

FlacStream::FlacStream(bl::Reader& src, bl::Seeker* seeker, std::unique_ptr<bl::Reader> owned)
    : src_(src), seeker_(seeker), owned_(std::move(owned)) {}

FlacStream::~FlacStream() {
  if (dec_) {
    // finish() would compute MD5s and may touch callbacks; delete does the
    // same work, neither reads the source.
    FLAC__stream_decoder_delete(D(dec_));
  }
}

Error FlacStream::StateError() const {
  if (src_err_) return src_err_;
  FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(D(dec_));
  return Error::New(FLAC__StreamDecoderStateString[st]);
}

Error FlacStream::init() {
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  if (!d) return Error::New("out of memory");
  dec_ = d;
  FLAC__stream_decoder_set_md5_checking(d, false);
  // Reported so that one pass tells whether the stream has a table.
  FLAC__stream_decoder_set_metadata_respond(d, FLAC__METADATA_TYPE_SEEKTABLE);
  FLAC__StreamDecoderInitStatus st;
  if (seeker_) {
    st =
        FLAC__stream_decoder_init_stream(d, callbacks::read, callbacks::seek, callbacks::tell, callbacks::length,
                                         callbacks::eof, callbacks::write, callbacks::metadata, callbacks::error, this);
  } else {
    st = FLAC__stream_decoder_init_stream(d, callbacks::read, nullptr, nullptr, nullptr, callbacks::eof,
                                          callbacks::write, callbacks::metadata, callbacks::error, this);
  }
  if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK) return Error::New(FLAC__StreamDecoderInitStatusString[st]);
  bool ok = FLAC__stream_decoder_process_until_end_of_metadata(d);
  FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d);
  // Running into the end is no failure here: the metadata read so far
  // decides (no STREAMINFO, or a stream without frames).
  if ((!ok && state != FLAC__STREAM_DECODER_END_OF_STREAM) || state == FLAC__STREAM_DECODER_ABORTED) {
    return StateError();
  }
  // An error that came with the last bytes read still counts.
  if (src_err_) return src_err_;
  return Error();
}

Result<std::unique_ptr<FlacStream>> FlacStream::open(bl::Reader& src, std::unique_ptr<bl::Reader> owned) {
  std::unique_ptr<FlacStream> s(new FlacStream(src, nullptr, std::move(owned)));
  if (Error e = s->init()) return e;
  return s;
}

bool FlacStream::CheapSeeks() const {
  auto* sized = dynamic_cast<const SizedSource*>(&src_);
  return sized && sized->Size() >= 0 && sized->CheapSeeks();
}

int64_t FlacStream::StatedLength() const {
  if (auto* sized = dynamic_cast<const SizedSource*>(&src_)) return sized->Size();
  return -1;
}

Result<std::unique_ptr<FlacStream>> FlacStream::OpenSeeking(bl::ReadSeeker& src, std::unique_ptr<bl::Reader> owned) {
  std::unique_ptr<FlacStream> s(new FlacStream(src, &src, std::move(owned)));
  if (Error e = s->init()) return e;
  return s;
}

Result<bool> FlacStream::ScanForSeekTable(bl::Reader& src) {
  FlacStream s(src, nullptr, nullptr);
  if (Error e = s.init()) return e;
  return s.saw_seek_table_;
}

Result<const FlacFrame*> FlacStream::next() {
  while (!pending_) {
    FLAC__StreamDecoder* d = D(dec_);
    if (FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM) return ErrEOF;
    if (!FLAC__stream_decoder_process_single(d)) {
      Error e = StateError();
      FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(d);
      if (st == FLAC__STREAM_DECODER_ABORTED || st == FLAC__STREAM_DECODER_SEEK_ERROR) {
        // Ready the decoder for another attempt once the source recovers.
        FLAC__stream_decoder_flush(d);
        src_err_ = Error();
      }
      return e;
    }
    if (!pending_ && src_err_) {
      Error e = src_err_;
      src_err_ = Error();
      FLAC__stream_decoder_flush(d);
      return e;
    }
  }
  pending_ = false;
  return &frame_;
}

Result<uint64_t> FlacStream::seek(uint64_t target) {
  if (!seeker_) return Error::New("stream is not seekable");
  FLAC__StreamDecoder* d = D(dec_);
  pending_ = false;
  src_err_ = Error();
  if (!FLAC__stream_decoder_seek_absolute(d, target)) {
    Error e = StateError();
    pending_ = false;
    src_err_ = Error();
    // A failed seek leaves libFLAC in SEEK_ERROR; flushing lets it go on.
    if (FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_SEEK_ERROR) FLAC__stream_decoder_flush(d);
    return e;
  }
  // libFLAC hands the frame holding the target to the write callback during
  // the seek, trimmed to begin at the target: that is where we are.
  if (pending_) return frame_.first_sample;
  return target;
}

// ---------------------------------------------------------------------------

int16_t Pcm16(int32_t s, uint8_t bits) {
  int64_t v = s;
  if (bits < 16) {
    v = static_cast<int64_t>(static_cast<uint64_t>(v) << (16 - bits));
  } else if (bits > 16) {
    int shift = bits - 16;
    v = shift >= 63 ? (v < 0 ? -1 : 0) : (v >> shift);
  }
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

FlacPCM::FlacPCM(std::unique_ptr<FlacStream> stream) : stream_(std::move(stream)) {}

FlacPCM::~FlacPCM() = default;

Result<std::unique_ptr<FlacPCM>> NewFLACDecoderFromStream(std::unique_ptr<FlacStream> stream) {
  if (!stream || !stream->info().present) return Error::New("decoding FLAC: missing stream info");
  const FlacStreamInfo& si = stream->info();
  if (si.rate == 0) return Error::New("decoding FLAC: unknown sample rate");
  if (si.channels != 1 && si.channels != 2) {
    return Errorf("decoding FLAC: {} channels; only mono and stereo are supported", si.channels);
  }
  std::unique_ptr<FlacPCM> p(new FlacPCM(std::move(stream)));
  p->rate_ = static_cast<int>(si.rate);
  p->bits_ = static_cast<uint8_t>(si.bits);
  p->channels_ = static_cast<int>(si.channels);
  return p;
}

Result<std::unique_ptr<FlacPCM>> NewFLACDecoder(bl::Reader& src) {
  auto s = FlacStream::open(src);
  if (!s) return Error::Wrap("decoding FLAC", s.error());
  return NewFLACDecoderFromStream(std::move(*s));
}

Result<bool> FlacHasSeekTable(bl::ReadSeeker& src) {
  if (auto r = src.Seek(0, kSeekStart); !r) return r.error();
  auto has = FlacStream::ScanForSeekTable(src);
  if (!has.ok()) return Error::Wrap("decoding FLAC", has.error());
  if (auto r = src.Seek(0, kSeekStart); !r) return r.error();
  return *has;
}

Result<std::unique_ptr<FlacPCM>> NewSeekableFLACDecoder(bl::ReadSeeker& src, std::unique_ptr<bl::Reader> owned) {
  // One pass over the metadata in seeking mode tells whether there is a
  // table; without one, libFLAC bisects the stream when it knows the length.
  auto s = FlacStream::OpenSeeking(src, std::move(owned));
  if (!s) return Error::Wrap("decoding FLAC", s.error());
  bool seekable = (*s)->HasSeekTable() || (*s)->CheapSeeks();
  auto p = NewFLACDecoderFromStream(std::move(*s));
  if (!p) return p.error();
  (*p)->seekable_ = seekable;
  return p;
}

Error FlacPCM::NextFrame() {
  while (true) {
    auto fr = stream_->next();
    if (!fr) {
      if (fr.error().Is(ErrEOF)) {
        eof_ = true;
        return Error();
      }
      return Error::Wrap("decoding FLAC frame", fr.error());
    }
    const FlacFrame& f = **fr;
    if (f.subframes.empty() || f.block_size == 0) continue;
    const size_t n = f.block_size;
    const std::vector<int32_t>& left = f.subframes[0];
    if (left.size() < n) return Error::New("decoding FLAC frame: short subframe");
    const std::vector<int32_t>* right = &left;
    if (channels_ == 2) {
      // A stereo stream's frame with one subframe is as short as it gets.
      if (f.subframes.size() < 2 || f.subframes[1].size() < n) {
        return Error::New("decoding FLAC frame: short subframe");
      }
      right = &f.subframes[1];
    }
    uint8_t bits = f.bits != 0 ? static_cast<uint8_t>(std::min<uint32_t>(f.bits, 255)) : bits_;
    buf_.resize(n * 4);
    uint8_t* out = buf_.data();
    const int32_t* l = left.data();
    const int32_t* r = right->data();
    if (bits == 16) {
      for (size_t i = 0; i < n; i++) {
        auto a = static_cast<uint16_t>(std::clamp<int32_t>(l[i], -32768, 32767));
        auto b = static_cast<uint16_t>(std::clamp<int32_t>(r[i], -32768, 32767));
        out[4 * i] = static_cast<uint8_t>(a);
        out[4 * i + 1] = static_cast<uint8_t>(a >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(b);
        out[4 * i + 3] = static_cast<uint8_t>(b >> 8);
      }
    } else {
      for (size_t i = 0; i < n; i++) {
        auto a = static_cast<uint16_t>(Pcm16(l[i], bits));
        auto b = static_cast<uint16_t>(Pcm16(r[i], bits));
        out[4 * i] = static_cast<uint8_t>(a);
        out[4 * i + 1] = static_cast<uint8_t>(a >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(b);
        out[4 * i + 3] = static_cast<uint8_t>(b >> 8);
      }
    }
    off_ = 0;
    return Error();
  }
}

IOResult FlacPCM::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return {0, Error()};
  while (true) {
    if (off_ < buf_.size()) {
      size_t n = std::min(dst.size(), buf_.size() - off_);
      std::memcpy(dst.data(), buf_.data() + off_, n);
      off_ += n;
      return {n, Error()};
    }
    if (eof_) return {0, ErrEOF};
    if (Error e = NextFrame()) return {0, e};
  }
}

Result<int64_t> FlacPCM::seek(double seconds) {
  if (!seekable_) return Error::New("FLAC stream has no seek table");
  if (!(seconds > 0)) seconds = 0;  // also NaN
  double t = seconds * static_cast<double>(rate_);
  // Far beyond any stream: keep the cast defined; the clamp below applies.
  uint64_t target = t >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(t);
  const FlacStreamInfo& si = stream_->info();
  if (si.total_samples > 0) {
    if (target >= si.total_samples) target = si.total_samples - 1;
    // libFLAC's search for a target inside the last frame walks the source
    // byte by byte backwards (hundreds of seeks on a range reader); with a
    // fixed block size the last frame's start is known, so go there.
    if (si.min_block_size == si.max_block_size && si.max_block_size >= 16) {
      uint64_t last_start = (si.total_samples - 1) / si.max_block_size * si.max_block_size;
      if (target >= last_start) target = last_start;
    }
  }
  // What was buffered belongs to the old position; the seek itself delivers
  // the first frame of the new one.
  buf_.clear();
  off_ = 0;
  auto n = stream_->seek(target);
  if (!n) return n.error();
  eof_ = false;
  start_ = *n;
  // n × 10⁹ ÷ rate without overflowing for the longest streams FLAC allows.
  const auto r = static_cast<uint64_t>(rate_);
  return static_cast<int64_t>(*n / r * 1000000000ULL + *n % r * 1000000000ULL / r);
}

}  // namespace bl::decode
