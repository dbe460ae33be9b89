// A playing track is a chain of readers from the server to the audio
// device: range reader, decoder, converter (when the rate is not the
// device's), counting reader, swap reader, audio player. Seeking replaces
// everything behind the swap reader and leaves the audio player alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "core/context.h"
#include "core/reader.h"
#include "core/result.h"
#include "decode/decode.h"
#include "decode/resample.h"
#include "player/song.h"
#include "player/stream_source.h"

namespace bl::player {

// The decoders and the converter live in their own library; the track
// pipeline uses them as its own.
using decode::FlacPCM;
using decode::PcmDecoder;
using decode::SizedSource;

extern const bl::Error ErrReadClosed;        // "read from closed stream"
extern const bl::Error ErrSeekClosed;        // "seek on closed stream"
extern const bl::Error ErrUnknownLength;     // "unknown stream length"
extern const bl::Error ErrInvalidWhence;     // "invalid seek whence"
extern const bl::Error ErrNegativePosition;  // "negative stream position"
extern const bl::Error ErrAborted;           // "stream aborted"

// What a seek by reopening can use of the stream it replaces.
struct SeekHint {
  std::optional<decode::Mp3Layout> layout;  // an MP3's frames, as learnt while playing
  int64_t length = -1;                      // the stream's length in bytes
  bool transcoded = false;                  // no byte ranges offered, no length
  bool ranges_refused = false;              // a ranged request was answered from byte 0
};

// A seekable reader over the server's stream endpoint: every seek away from
// the current offset is a new request. Read, Seek and Close belong to one
// task at a time; Abort may come from any thread.
class RangeReader final : public bl::ReadSeeker, public bl::Closer, public SizedSource {
 public:
  RangeReader(std::shared_ptr<const StreamSource> source, std::string id);
  ~RangeReader() override;
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  bl::Error Close() override;

  // Ends a request or a read waiting on the network at once and makes every
  // later read and reconnect fail with ErrAborted, from any thread. Stopping
  // a track and superseding an open use it, so a stalled server can never
  // hold the player up.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

  // Requests the stream at the current offset.
  bl::Error Connect();

  int64_t offset() const { return off_; }
  int64_t size() const { return size_; }
  // The length known so far; the FLAC decoder asks, instead of seeking to
  // the end, which would cost two requests.
  // Hidden where ranges do not work, so that nothing plans on bisecting.
  int64_t Size() const override { return transcoded_ || ranges_refused_ ? int64_t{-1} : size_.load(); }
  // Only a server that said it serves ranges ("Accept-Ranges: bytes", or a
  // 206) is bisected: one that ignores them would send the prefix again for
  // every probe.
  bool CheapSeeks() const override { return ranges_offered_ && Size() >= 0; }

  // The first answer offered no byte ranges and stated no length: the
  // server makes the stream as it goes.
  bool Transcoded() const { return transcoded_; }
  // A ranged request was answered from byte 0 (200, no Content-Range).
  bool RangesRefused() const { return ranges_refused_; }
  // Takes over what was learnt about the server from an earlier stream.
  void Inherit(const SeekHint& h) {
    transcoded_ = h.transcoded;
    ranges_refused_ = h.ranges_refused;
  }
  // Requests the stream the server makes from seconds into the song on
  // ("timeOffset") instead of byte ranges; offsets count from its start.
  void SetTimeOffset(int64_t seconds) { time_offset_ = seconds; }

 private:
  void SetBody(std::unique_ptr<subsonic::StreamResponse> b);
  void CloseBodyNow();

  std::shared_ptr<const StreamSource> source_;
  std::string id_;
  int64_t off_ = 0;
  // Written by the reading task, read by a seek's (HintFor): atomics.
  std::atomic<int64_t> size_{-1};
  std::atomic<bool> transcoded_{false};
  std::atomic<bool> ranges_refused_{false};
  std::atomic<bool> ranges_offered_{false};
  bool answered_ = false;  // a first answer has been seen
  int64_t time_offset_ = 0;
  std::unique_ptr<subsonic::StreamResponse> body_;
  bool eof_ = false;
  bool closed_ = false;
  // Guards body_ against Abort; the owning task reads body_ without it.
  std::mutex body_mu_;
  std::atomic<bool> aborted_{false};
  // Cancelled by Abort: ends the wait for a response in progress.
  bl::Context abort_ctx_;
};

// An open range reader at offset 0, or the stream request's error.
Result<std::shared_ptr<RangeReader>> NewRangeReader(std::shared_ptr<const StreamSource> source, std::string id);

// The total length in a "Content-Range" value ("bytes 0-99/5000" → 5000).
std::optional<int64_t> ContentRangeTotal(std::string_view value);
// The first byte in a "Content-Range" value ("bytes 100-199/5000" → 100).
std::optional<int64_t> ContentRangeStart(std::string_view value);

// Counts the bytes delivered by the reader it wraps; the count may be read
// from any thread.
class CountingReader final : public bl::Reader {
 public:
  // owned, when given, is kept alive with this reader (the converter).
  explicit CountingReader(bl::Reader& r, std::unique_ptr<bl::Reader> owned = nullptr)
      : r_(r), owned_(std::move(owned)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // A body cut short (ErrUnexpectedEOF) once what was delivered reaches the
  // last second before end counts as the normal end: servers that transcode
  // announce an estimated length, and the song's duration is what the
  // listener expects. base is the stream time at which this chain begins.
  void SetEnd(std::chrono::nanoseconds base, std::chrono::nanoseconds end) {
    base_ = base;
    end_ = end;
  }

 private:
  bl::Reader& r_;
  std::unique_ptr<bl::Reader> owned_;
  std::atomic<int64_t> bytes_{0};
  std::chrono::nanoseconds base_{0};
  std::chrono::nanoseconds end_{0};
};

// The fixed point the audio player reads from. Its lock is held for each
// read, so SetSource waits for a read in progress. Seek accepts anything and
// does nothing: it lets the audio player flush its buffer.
class SwapReader final : public bl::ReadSeeker {
 public:
  explicit SwapReader(std::shared_ptr<bl::Reader> src) : src_(std::move(src)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  void SetSource(std::shared_ptr<bl::Reader> src);

 private:
  std::mutex mu_;
  std::shared_ptr<bl::Reader> src_;
};

std::shared_ptr<SwapReader> NewSwapReader(std::shared_ptr<bl::Reader> src);

// The open track. The player's lock guards the fields that change while it
// plays (seeking, busy, reader, base, started, body, decoder, submitted).
struct Track {
  std::shared_ptr<RangeReader> body;
  std::unique_ptr<PcmDecoder> decoder;
  std::shared_ptr<CountingReader> reader;
  std::shared_ptr<SwapReader> swap;
  // Declared after the chain so that it is destroyed first: its reading
  // thread ends before the readers it pulls from go away.
  std::unique_ptr<audio::Player> player;
  Song song;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds base{0};
  // A seek is pending or under way: the control task leaves the track alone.
  bool seeking = false;
  // The player's worker uses the chain without the lock; whoever stops the
  // track then only aborts the body and leaves closing it to the worker.
  bool busy = false;
  // Cleared once an in-place seek was cut off half way: the decoder's
  // stream is gone and only reopening can move the track.
  bool in_place = true;
  bool submitted = false;
  std::chrono::system_clock::time_point submitted_at;

  // Closes and drops the range reader, if any.
  void CloseBody();
};

// The chain over an open source, positioned at start seconds: no body,
// audio player or swap reader yet. ctx ends the skipping to the start.
// table_seek false skips to the start by decoding even where the FLAC seek
// table could jump; *seek_failed tells that the table's jump failed.
Result<std::unique_ptr<Track>> StreamTrack(const bl::Context& ctx, bl::Reader& source, double start, const Song& song,
                                           bool table_seek = true, bool* seek_failed = nullptr);
// A new range reader for the song and the chain over it; no audio player
// or swap reader yet. Cancelling ctx aborts it wherever it waits. When a
// FLAC seek table's jump fails (a server that refuses ranges), the stream
// is opened once more and the start is reached by decoding.
Result<std::unique_ptr<Track>> OpenStream(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                          double start, const Song& song);
// OpenStream for a seek: what hint tells of the old stream lets a server
// that transcodes start at the whole second ("timeOffset", when it takes
// it), and an MP3 whose frames are known be entered with one ranged request
// at the right byte; otherwise, or when the stream belies the hint, as
// OpenStream.
Result<std::unique_ptr<Track>> OpenStreamAt(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                            double start, const Song& song, const SeekHint& hint);
// What t's stream tells a seek (see SeekHint).
SeekHint HintFor(const Track& t);
// A fresh counting reader over the decoder, through a converter when the
// decoder's rate is not the device's.
std::shared_ptr<CountingReader> NewReaderChain(PcmDecoder& decoder);
// "%.1fs"
std::string FormatSeconds(double s);
// Stops the track's audio player from reading and closes its range reader.
void DiscardTrack(Track& t);

// The playing position of t: base plus what has gone through the counting
// reader and is no longer buffered in the audio player.
std::chrono::nanoseconds TrackElapsed(const Track& t);
// From which position a track of duration d counts as listened to: half,
// at most four minutes; 0 when d is not positive.
std::chrono::nanoseconds ScrobbleThreshold(std::chrono::nanoseconds d);

}  // namespace bl::player
