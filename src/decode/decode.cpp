/*
 * Tells FLAC from MP3 by the first bytes and builds the matching PcmDecoder, which then starts
 * from the beginning of the stream. The seekable path reads the header through a ReplayReader and
 * rewinds it; the plain path only peeks through a LookaheadReader, so nothing is consumed. Both
 * look behind an ID3 tag for FLAC, and both pass on ownership of the wrapper they created.
 */
#include "decode/decode.h"

#include <algorithm>
#include <cstring>

#include "decode/decode_flac_stream.h"
#include "decode/decode_mp3.h"
#include "decode/replay_reader.h"

namespace bl::decode {

const bl::Error ErrBufferFull = bl::Error::New("bufio: buffer full");

namespace {

constexpr std::string_view kFLACMagic = "fLaC";
// A tag larger than this is not looked past on a seekable source; it is
// surely not worth reading that far to tell FLAC from MP3.
constexpr int64_t kMaxID3Look = 1 << 20;

bool HasPrefix(std::span<const uint8_t> b, std::string_view p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

// tag_size includes the tag's own header, so it is the offset of the first byte after the tag. A
// head that does not reach four bytes beyond it gives false.
bool FlacAfterTag(std::span<const uint8_t> head, int64_t tag_size) {
  if (tag_size < 0 || static_cast<uint64_t>(head.size()) < static_cast<uint64_t>(tag_size) + 4) return false;
  return HasPrefix(head.subspan(static_cast<size_t>(tag_size)), kFLACMagic);
}

Error Unsupported() {
  return Error::New("unsupported audio format: expected MP3 or FLAC");
}

}  // namespace

// Does not check for "ID3" itself; the callers do that. The four size bytes carry seven bits each,
// and a set high bit makes the size invalid. For example 00 00 02 01 is 2 * 128 + 1 = 257, and
// with the 10-byte header the result is 267.
Id3Size Id3TagSize(std::span<const uint8_t> head) {
  if (head.size() < 10) return {};
  for (size_t i = 6; i < 10; i++) {
    if (head[i] & 0x80) return {};
  }
  int64_t size = (int64_t{head[6]} << 21) | (int64_t{head[7]} << 14) | (int64_t{head[8]} << 7) | int64_t{head[9]};
  return {size + 10, true};
}

// An ID3 head counts as MP3 unless it is long enough to show FLAC after the tag, so for a
// four-byte head that answer is provisional and the callers below look further. An empty result
// means neither format.
std::string_view SniffStreamFormat(std::span<const uint8_t> head) {
  if (HasPrefix(head, kFLACMagic)) return kFormatFLAC;
  if (HasPrefix(head, "ID3")) {
    Id3Size t = Id3TagSize(head);
    if (t.ok && FlacAfterTag(head, t.size)) return kFormatFLAC;
    return kFormatMP3;
  }
  if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return kFormatMP3;
  return {};
}

// ---------------------------------------------------------------------------

LookaheadReader::LookaheadReader(bl::Reader& src, size_t size) : src_(src), buf_(std::max<size_t>(size, 16)) {}

// Unread bytes lie in buf_ from r_ up to w_. The returned span points into buf_, so a later Peek
// or Read may overwrite it. A source error is kept in err_ and reported here only when fewer than
// n bytes are there.
std::span<const uint8_t> LookaheadReader::Peek(size_t n, bl::Error* err) {
  if (err) *err = Error();
  if (n > buf_.size()) {
    if (err) *err = ErrBufferFull;
    n = buf_.size();
  }
  // Moving the unread bytes to the front makes room for n, which is at most the buffer size, so
  // the reads below are never given an empty span.
  if (w_ - r_ < n && r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n && !err_) {
    IOResult res = src_.Read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
    w_ += res.n;
    if (res.err) err_ = res.err;
  }
  size_t have = std::min(n, w_ - r_);
  // ErrBufferFull, if set above, takes precedence over the source's error.
  if (have < n && err && !*err) *err = err_;
  return std::span<const uint8_t>(buf_.data() + r_, have);
}

IOResult LookaheadReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return {0, Error()};
  while (r_ == w_) {
    if (err_) {
      Error e = err_;
      // The end stays the end; another failure is reported once, as the
      // source may recover.
      if (!e.Is(ErrEOF)) err_ = Error();
      return {0, e};
    }
    // Large reads go straight to the source.
    if (out.size() >= buf_.size()) return src_.Read(out);
    r_ = w_ = 0;
    IOResult res = src_.Read(std::span<uint8_t>(buf_.data(), buf_.size()));
    w_ = res.n;
    // Held back until the bytes that came with it have been handed out.
    if (res.err) err_ = res.err;
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, Error()};
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<PcmDecoder>> NewPCMDecoderFromSeeker(bl::ReadSeeker& source) {
  // What is read to tell the format is read once: the rewind below is
  // answered from memory, and the decoder reads on where the source stands.
  auto replay = std::make_unique<ReplayReader>(source);
  // The reference stays valid after replay is moved below, since only the pointer moves and not
  // the reader.
  ReplayReader& src = *replay;
  std::vector<uint8_t> head(4);
  IOResult r = bl::ReadFull(src, head);
  if (r.err) return Error::Wrap("reading audio header", r.err);
  std::string_view format = SniffStreamFormat(head);
  if (HasPrefix(head, "ID3")) {
    // Look past the tag: a FLAC stream may hide behind one.
    head.resize(10);
    // A failure from here on is not returned: the format stays MP3 and the rewind follows as
    // usual.
    if (!bl::ReadFull(src, std::span<uint8_t>(head).subspan(4)).err) {
      Id3Size t = Id3TagSize(head);
      if (t.ok && t.size <= kMaxID3Look) {
        size_t old = head.size();
        head.resize(static_cast<size_t>(t.size) + 4);
        // Reads only what is still missing: for a tag of 267 bytes head grows to 271, and 261 are
        // read after the first 10.
        if (!bl::ReadFull(src, std::span<uint8_t>(head).subspan(old)).err && FlacAfterTag(head, t.size)) {
          format = kFormatFLAC;
        }
      }
    }
  }
  if (auto s = src.Seek(0, kSeekStart); !s) return s.error();
  // Nothing later needs the head again; what is left of it is freed once
  // the decoder has read past it.
  src.StopRecording();
  if (format == kFormatMP3) {
    auto d = NewMP3Decoder(src, &src, std::move(replay));
    if (!d) return Error::Wrap("decoding MP3", d.error());
    return d;
  }
  if (format == kFormatFLAC) {
    auto d = NewSeekableFLACDecoder(src, std::move(replay));
    if (!d) return d.error();
    return std::unique_ptr<PcmDecoder>(std::move(*d));
  }
  return Unsupported();
}

Result<std::unique_ptr<PcmDecoder>> NewPCMDecoderFromReader(bl::Reader& src) {
  std::unique_ptr<LookaheadReader> owned;
  LookaheadReader* la = dynamic_cast<LookaheadReader*>(&src);
  // A caller's own LookaheadReader is used directly if it is large enough; owned then stays null,
  // and the caller must keep the reader alive.
  if (!la || la->Size() < LookaheadReader::kDefaultSize) {
    owned = std::make_unique<LookaheadReader>(src);
    la = owned.get();
  }
  Error err;
  std::span<const uint8_t> head = la->Peek(4, &err);
  if (head.size() < 4) {
    // One to three bytes and then the end is a format error, while an empty stream is reported as
    // a failed header read.
    if (!head.empty() && err.Is(ErrEOF)) return Error::New("unsupported audio format: stream is too short");
    return Error::Wrap("reading audio header", err ? err : ErrUnexpectedEOF);
  }
  std::string_view format = SniffStreamFormat(head);
  if (HasPrefix(head, "ID3")) {
    std::span<const uint8_t> h10 = la->Peek(10, &err);
    Id3Size t = Id3TagSize(h10);
    if (h10.size() == 10 && t.ok && t.size <= kMaxID3Look) {
      // Peek may give less than asked when the tag runs past the buffer or the stream ends;
      // FlacAfterTag is then false and the format stays MP3.
      std::span<const uint8_t> all = la->Peek(static_cast<size_t>(t.size) + 4, &err);
      if (FlacAfterTag(all, t.size)) format = kFormatFLAC;
    }
  }
  if (format == kFormatMP3) {
    auto d = NewMP3Decoder(*la, nullptr, std::move(owned));
    if (!d) return Error::Wrap("decoding MP3", d.error());
    return d;
  }
  if (format == kFormatFLAC) {
    auto s = FlacStream::open(*la, std::move(owned));
    if (!s) return Error::Wrap("decoding FLAC", s.error());
    auto d = NewFLACDecoderFromStream(std::move(*s));
    if (!d) return d.error();
    return std::unique_ptr<PcmDecoder>(std::move(*d));
  }
  return Unsupported();
}

}  // namespace bl::decode
