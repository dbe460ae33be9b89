/*
 * Turns a song id into a playable chain: a RangeReader fetches the bytes, a decoder makes PCM of
 * them, and a CountingReader hands that on and counts it, with a resampler in between when the
 * rates differ. OpenStream builds the whole chain, StreamTrack the part above the byte source. A
 * SwapReader lets the source change under a reader that stays. A position in the song is a base
 * time plus the bytes counted since. Abort may run while another thread reads, so body_ changes
 * hands under body_mu_.
 */
#include "player/track.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/sanitize.h"
#include "decode/resample.h"

namespace bl::player {

const bl::Error ErrReadClosed = bl::Error::New("read from closed stream");
const bl::Error ErrSeekClosed = bl::Error::New("seek on closed stream");
const bl::Error ErrUnknownLength = bl::Error::New("unknown stream length");
const bl::Error ErrInvalidWhence = bl::Error::New("invalid seek whence");
const bl::Error ErrNegativePosition = bl::Error::New("negative stream position");
const bl::Error ErrAborted = bl::Error::New("stream aborted");

namespace {

constexpr int kDeviceRate = audio::kSampleRate;
// How far short of the song's stated length a cut-off stream may stop and still pass for a normal
// end.
constexpr auto kEndTolerance = std::chrono::seconds(1);

// Closing a response the reader is done with has nothing to tell anyone.
void IgnoreCloseError(const bl::Error&) {}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes a non-negative decimal with blanks around it and one leading plus, which from_chars would
// refuse. Trailing characters, overflow and negative values give nullopt, so "12x" does not pass
// as 12.
std::optional<int64_t> ParseCount(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Reads and drops n bytes of r; an end or failure before that is returned.
bl::Error Discard(bl::Reader& r, int64_t n) {
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(n, 64 * 1024)));
  while (n > 0) {
    auto chunk = std::span<uint8_t>(scratch).first(static_cast<size_t>(std::min<int64_t>(n, scratch.size())));
    IOResult rr = r.Read(chunk);
    n -= static_cast<int64_t>(rr.n);
    // An error that comes with the last wanted bytes is ignored, since the skip itself is
    // complete.
    if (rr.err && n > 0) return rr.err;
  }
  return bl::Error();
}

}  // namespace

// --- range reader ---

RangeReader::RangeReader(std::shared_ptr<const StreamSource> source, std::string id)
    : source_(std::move(source)), id_(std::move(id)), abort_ctx_(bl::Context::WithCancel(bl::Context::Background())) {}

RangeReader::~RangeReader() {
  CloseBodyNow();
}

void RangeReader::SetBody(std::unique_ptr<subsonic::StreamResponse> b) {
  std::lock_guard l(body_mu_);
  body_ = std::move(b);
  // An Abort that came while the request was on its way still wins.
  if (body_ && aborted_.load()) IgnoreCloseError(body_->Close());
}

// Takes the body out under the lock and closes it outside, so an Abort at the same time finds
// either the body or nothing and does not wait for the close.
void RangeReader::CloseBodyNow() {
  std::unique_ptr<subsonic::StreamResponse> b;
  {
    std::lock_guard l(body_mu_);
    b = std::move(body_);
  }
  // Closing a response we are done with has nothing to report.
  if (b) IgnoreCloseError(b->Close());
}

// The flag is set before the lock is taken, so an Abort that finds no body yet is still noticed by
// SetBody. The body is closed but not released, because a Read on another thread may still be
// inside it.
void RangeReader::Abort() {
  aborted_.store(true);
  abort_ctx_.Cancel();
  std::lock_guard l(body_mu_);
  if (body_) IgnoreCloseError(body_->Close());
}

// Opens a body whose next byte is off_, however the server answers: whatever comes before off_ is
// read and dropped. off_ itself does not change, so a failed call can be repeated.
bl::Error RangeReader::Connect() {
  if (aborted_.load()) return ErrAborted;
  auto r = time_offset_ > 0 ? source_->StreamAt(abort_ctx_, id_, time_offset_) : source_->Stream(abort_ctx_, id_, off_);
  if (!r.ok()) return aborted_.load() ? ErrAborted : r.error();
  auto& body = r->body;
  if (!answered_) {
    answered_ = true;
    // Told from the answer, not from the settings: a server that makes the
    // stream as it goes offers no ranges and cannot say how long it is.
    std::string accept = body->Header("Accept-Ranges");
    bool bytes = accept.size() == 5 &&
                 std::equal(accept.begin(), accept.end(), "bytes", [](char a, char b) { return std::tolower(a) == b; });
    if (!r->partial && !bytes && body->ContentLength() <= 0) transcoded_ = true;
    if (bytes) ranges_offered_ = true;
  }
  if (r->partial) ranges_offered_ = true;
  int64_t skip = 0;
  if (r->partial) {
    std::string range = body->Header("Content-Range");
    if (auto total = ContentRangeTotal(range)) size_ = *total;
    // A 206 whose range starts before the byte asked for (some servers
    // answer every range from 0) is skipped forward like a full answer; one
    // that starts after it cannot be used.
    if (auto first = ContentRangeStart(range)) {
      if (*first > off_) {
        IgnoreCloseError(body->Close());
        return bl::Errorf("stream: range answer starts at byte {}, not {}", *first, off_);
      }
      // Asked for byte 1000 and answered from byte 600, the reader drops 400 bytes.
      skip = off_ - *first;
    }
  } else {
    // The server ignored the range: the body starts at byte 0. Remembered,
    // so that later seeks do not plan on ranges.
    skip = off_;
    // With a time offset the request went through StreamAt and named no byte range, so a full
    // answer says nothing about ranges.
    if (off_ > 0 && time_offset_ == 0) ranges_refused_ = true;
  }
  if (skip > 0) {
    if (bl::Error e = Discard(*body, skip)) {
      IgnoreCloseError(body->Close());
      return aborted_.load() ? ErrAborted : e;
    }
  }
  // Content-Length gives the full size only in a full answer. A partial one counts just the bytes
  // it carries, so there the size comes from Content-Range alone.
  if (!r->partial && size_ == -1 && body->ContentLength() > 0) size_ = body->ContentLength();
  SetBody(std::move(body));
  return bl::Error();
}

IOResult RangeReader::Read(std::span<uint8_t> buf) {
  if (closed_) return {0, ErrReadClosed};
  if (aborted_.load()) return {0, ErrAborted};
  if (eof_) return {0, bl::ErrEOF};
  // No body is open before the first Connect or after one that failed; reading then tries again
  // from off_.
  if (!body_) {
    if (size_ >= 0 && off_ >= size_) {
      eof_ = true;
      return {0, bl::ErrEOF};
    }
    if (bl::Error e = Connect()) return {0, e};
  }
  IOResult r = body_->Read(buf);
  off_ += static_cast<int64_t>(r.n);
  if (r.err && r.err.Is(bl::ErrEOF)) {
    // The response is let go at once. eof_ keeps later reads from connecting again until a Seek
    // clears it.
    CloseBodyNow();
    eof_ = true;
    return {r.n, bl::ErrEOF};
  }
  // Closing the body from Abort makes the read fail with some error of its own; callers see
  // ErrAborted instead.
  if (r.err && aborted_.load()) r.err = ErrAborted;
  return r;
}

// The target is checked before anything is closed, so a refused seek leaves the stream as it was.
// Seeking to the current position of an open body makes no request; other targets connect anew at
// once.
Result<int64_t> RangeReader::Seek(int64_t offset, int whence) {
  if (closed_) return ErrSeekClosed;
  int64_t target;
  switch (whence) {
    case bl::kSeekStart: target = offset; break;
    case bl::kSeekCurrent: target = off_ + offset; break;
    case bl::kSeekEnd:
      if (size_ == -1) return ErrUnknownLength;
      target = size_ + offset;
      break;
    default: return ErrInvalidWhence;
  }
  if (target < 0) return ErrNegativePosition;
  if (target != off_ || eof_ || !body_) {
    CloseBodyNow();
    off_ = target;
    eof_ = false;
    if (bl::Error e = Connect()) return e;
  }
  return target;
}

// Unlike CloseBodyNow this hands back the error of the close. A second call does nothing and
// reports success.
bl::Error RangeReader::Close() {
  if (closed_) return bl::Error();
  closed_ = true;
  std::unique_ptr<subsonic::StreamResponse> b;
  {
    std::lock_guard l(body_mu_);
    b = std::move(body_);
  }
  return b ? b->Close() : bl::Error();
}

// Connects before returning, so a failing request shows here and not at the first read.
Result<std::shared_ptr<RangeReader>> NewRangeReader(std::shared_ptr<const StreamSource> source, std::string id) {
  auto r = std::make_shared<RangeReader>(std::move(source), std::move(id));
  if (bl::Error e = r->Connect()) return e;
  return r;
}

// "bytes 500-999/1000" gives 1000. A total of "*" means the server does not know it and gives
// nullopt.
std::optional<int64_t> ContentRangeTotal(std::string_view value) {
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = TrimSpace(value.substr(slash + 1));
  if (rest == "*") return std::nullopt;
  return ParseCount(rest);
}

std::optional<int64_t> ContentRangeStart(std::string_view value) {
  value = TrimSpace(value);
  if (value.size() < 6 || value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ParseCount(value.substr(0, dash));
}

// --- counting and swap readers ---

IOResult CountingReader::Read(std::span<uint8_t> buf) {
  IOResult r = r_.Read(buf);
  // fetch_add returns the count before this read, so r.n is added again to get the total including
  // it.
  int64_t total = bytes_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed) + static_cast<int64_t>(r.n);
  // A truncated stream is a normal end if it got close enough to the end of the song. With base 60
  // s and 10 s of bytes counted, a song of 70.5 s ends cleanly, while one of 80 s keeps the error.
  // Without a known end the error stays.
  if (r.err && end_.count() > 0 && r.err.Is(bl::ErrUnexpectedEOF)) {
    auto at = base_ + std::chrono::nanoseconds(total / audio::kBytesPerSecond * 1'000'000'000 +
                                               total % audio::kBytesPerSecond * 1'000'000'000 / audio::kBytesPerSecond);
    if (at >= end_ - kEndTolerance) r.err = bl::ErrEOF;
  }
  return r;
}

// The lock is held through the whole read, so SetSource waits for a read in progress. A stalled
// source has to be aborted before it is swapped out.
IOResult SwapReader::Read(std::span<uint8_t> buf) {
  std::lock_guard l(mu_);
  return src_->Read(buf);
}

// Reports success without moving the source. The player drops its buffer by seeking, and the new
// position comes from SetSource.
Result<int64_t> SwapReader::Seek(int64_t offset, int) {
  return offset;
}

void SwapReader::SetSource(std::shared_ptr<bl::Reader> src) {
  std::lock_guard l(mu_);
  src_ = std::move(src);
}

std::shared_ptr<SwapReader> NewSwapReader(std::shared_ptr<bl::Reader> src) {
  return std::make_shared<SwapReader>(std::move(src));
}

// --- the chain ---

void Track::CloseBody() {
  if (body) {
    // The track is done with the stream; a failed close changes nothing.
    IgnoreCloseError(body->Close());
    body.reset();
  }
}

std::string FormatSeconds(double s) {
  return fmt::format("{:.1f}s", s);
}

// Counting sits after the resampler, so the bytes counted are those of the output. The decoder is
// only referenced and must outlive the returned reader; a rate of 0 or less goes through
// unconverted.
std::shared_ptr<CountingReader> NewReaderChain(PcmDecoder& decoder) {
  int rate = decoder.SampleRate();
  if (rate > 0 && rate != kDeviceRate) {
    std::unique_ptr<bl::Reader> conv = decode::NewResampleReader(decoder, rate, kDeviceRate, 2);
    bl::Reader& ref = *conv;
    return std::make_shared<CountingReader>(ref, std::move(conv));
  }
  return std::make_shared<CountingReader>(decoder);
}

// The track comes back without a body, which the caller attaches. Its base is the position
// reached, which may differ from start. seek_failed is set only when the table jump fails, so
// OpenStream can tell that from other errors.
Result<std::unique_ptr<Track>> StreamTrack(const bl::Context& ctx, bl::Reader& source, double start, const Song& song,
                                           bool table_seek, bool* seek_failed) {
  Result<std::unique_ptr<PcmDecoder>> dec = [&]() -> Result<std::unique_ptr<PcmDecoder>> {
    if (auto* rs = dynamic_cast<bl::ReadSeeker*>(&source)) return decode::NewPCMDecoderFromSeeker(*rs);
    return decode::NewPCMDecoderFromReader(source);
  }();
  if (!dec.ok()) return bl::Wrapf(dec.error(), "decoding {}: {}", SanitizeServerText(song.title), dec.error().Text());
  std::unique_ptr<PcmDecoder> decoder = std::move(dec).value();
  int rate = decoder->SampleRate();
  // The same assumption as in NewReaderChain; it also keeps the division by rate below from
  // meeting zero.
  if (rate <= 0) rate = kDeviceRate;
  std::chrono::nanoseconds base{0};
  if (start > 0) {
    auto* flac = dynamic_cast<FlacPCM*>(decoder.get());
    if (table_seek && flac && flac->seekable()) {
      auto at = flac->seek(start);
      if (!at.ok()) {
        if (seek_failed) *seek_failed = true;
        return bl::Wrapf(at.error(), "seeking in {}: {}", SanitizeServerText(song.title), at.error().Text());
      }
      base = std::chrono::nanoseconds(*at);
    } else {
      // A frame is 4 bytes, so 1.5 s at 44,100 Hz is 66,150 frames, or 264,600 bytes to decode and
      // drop.
      double f = static_cast<double>(rate) * start;
      int64_t frames = f > 0 ? static_cast<int64_t>(f) : 0;
      int64_t want = frames * 4, thrown = 0;
      std::vector<uint8_t> scratch(64 * 1024);
      while (thrown < want) {
        if (ctx.Canceled()) return ctx.Err();
        auto chunk =
            std::span<uint8_t>(scratch).first(static_cast<size_t>(std::min<int64_t>(want - thrown, scratch.size())));
        IOResult r = decoder->Read(chunk);
        thrown += static_cast<int64_t>(r.n);
        if (r.err) {
          // The song ended before the target; the base is then worked out from what was really
          // dropped.
          if (r.err.Is(bl::ErrEOF)) break;
          return bl::Wrapf(r.err, "skipping to {} in {}: {}", FormatSeconds(start), SanitizeServerText(song.title),
                           r.err.Text());
        }
      }
      // Whole seconds and the rest apart: frames × 10⁹ alone overflows
      // after some 58 hours of audio.
      int64_t done = thrown / 4;
      // 66,150 frames at 44,100 Hz give 1 s, and the 22,050 left over give 500,000,000 ns.
      base = std::chrono::seconds(done / rate) + std::chrono::nanoseconds(done % rate * 1'000'000'000 / rate);
    }
  }
  auto t = std::make_unique<Track>();
  // The reader refers to the decoder object, which stays in place when its unique_ptr moves into
  // the track below.
  t->reader = NewReaderChain(*decoder);
  t->reader->SetEnd(base, song.duration);
  t->decoder = std::move(decoder);
  t->song = song;
  t->started = std::chrono::steady_clock::now();
  t->base = base;
  return t;
}

Result<std::unique_ptr<Track>> OpenStream(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                          double start, const Song& song) {
  auto attempt = [&](bool table_seek, bool* seek_failed) -> Result<std::unique_ptr<Track>> {
    if (ctx.Canceled()) return ctx.Err();
    auto body = std::make_shared<RangeReader>(source, song.id);
    // The callback holds its own reference to the body, so moving body into the track does not
    // pull it away.
    bl::OnCancelScope abort(ctx, [body] { body->Abort(); });
    if (bl::Error e = body->Connect()) return e;
    auto t = StreamTrack(ctx, *body, start, song, table_seek, seek_failed);
    if (!t.ok()) {
      IgnoreCloseError(body->Close());
      return t.error();
    }
    (*t)->body = std::move(body);
    return t;
  };
  bool seek_failed = false;
  auto t = attempt(true, &seek_failed);
  if (!t.ok() && seek_failed && !ctx.Canceled()) {
    // The table's jump needs a ranged request the server would not serve;
    // decoding from the start gets there without one.
    auto again = attempt(false, nullptr);
    // If decoding from the start fails too, the first error is the one returned.
    if (again.ok()) return again;
  }
  return t;
}

// Abort comes first, because stopping the reading waits for a read in progress, and on a stalled
// stream that returns only once aborted.
void DiscardTrack(Track& t) {
  if (t.body) t.body->Abort();
  if (t.player) t.player->PauseAndStopReading();
  t.CloseBody();
}

std::chrono::nanoseconds TrackElapsed(const Track& t) {
  int64_t counted = t.reader ? t.reader->bytes() : 0;
  int64_t buffered = t.player ? t.player->BufferedSize() : 0;
  // What was counted but still sits in the player's buffer has not been heard: 3 s counted with 1
  // s buffered is 2 s played. The two are read one after the other, so the difference is kept from
  // going below zero.
  int64_t played = std::max<int64_t>(counted - buffered, 0);
  return t.base + std::chrono::nanoseconds(static_cast<int64_t>(
                      static_cast<double>(played) / static_cast<double>(audio::kBytesPerSecond) * 1'000'000'000.0));
}

// Half the song or four minutes, whichever is less: 180 s gives 90 s, 600 s gives 240 s. An
// unknown length gives 0.
std::chrono::nanoseconds ScrobbleThreshold(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(d / 2, std::chrono::seconds(240));
}

}  // namespace bl::player
