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
#include "core/reader.h"
#include "core/result.h"
#include "decode/decode.h"
#include "decode/resample.h"
#include "player/song.h"
#include "player/stream_source.h"

namespace bl::player {

// The decoders and the converter live in their own library; the track
// pipeline uses them as its own.
using decode::flacPCM;
using decode::lookaheadReader;
using decode::newPCMDecoderFromReader;
using decode::newPCMDecoderFromSeeker;
using decode::newResampleReader;
using decode::newSeekableFLACDecoder;
using decode::pcmDecoder;
using decode::resampleReader;
using decode::sizedSource;

extern const bl::Error ErrReadClosed;        // "read from closed stream"
extern const bl::Error ErrSeekClosed;        // "seek on closed stream"
extern const bl::Error ErrUnknownLength;     // "unknown stream length"
extern const bl::Error ErrInvalidWhence;     // "invalid seek whence"
extern const bl::Error ErrNegativePosition;  // "negative stream position"

// A seekable reader over the server's stream endpoint: every seek away from
// the current offset is a new request. Read, Seek and Close belong to one
// task at a time; Abort may come from any thread.
class rangeReader final : public bl::ReadSeeker, public bl::Closer, public sizedSource {
 public:
  rangeReader(std::shared_ptr<const streamSource> client, std::string id);
  ~rangeReader() override;

  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  bl::Error Close() override;

  // Ends a read blocked on the network at once and makes every later read
  // and reconnect fail, from any thread. Stopping a track uses it so that a
  // stalled server can never hold the player up.
  void Abort();

  // Requests the stream at the current offset.
  bl::Error open();

  int64_t offset() const { return off_; }
  int64_t size() const { return size_; }
  // The length known so far; the FLAC decoder asks, instead of seeking to
  // the end, which would cost two requests.
  int64_t Size() const override { return size_; }

 private:
  void setBody(std::unique_ptr<subsonic::StreamResponse> b);
  bl::Error closeBodyNow();

  std::shared_ptr<const streamSource> client_;
  std::string id_;
  int64_t off_ = 0;
  int64_t size_ = -1;
  std::unique_ptr<subsonic::StreamResponse> body_;
  bool eof_ = false;
  bool closed_ = false;
  // Guards body_ against Abort; the owning task reads body_ without it.
  std::mutex bodyMu_;
  std::atomic<bool> aborted_{false};
};

// An open range reader at offset 0, or the stream request's error.
Result<std::unique_ptr<rangeReader>> newRangeReader(std::shared_ptr<const streamSource> client, std::string id);

// The total length in a "Content-Range" value ("bytes 0-99/5000" → 5000).
std::optional<int64_t> contentRangeTotal(std::string_view value);

// Counts the bytes delivered by the reader it wraps; the count may be read
// from any thread.
class countingReader final : public bl::Reader {
 public:
  // owned, when given, is kept alive with this reader (the converter).
  explicit countingReader(bl::Reader& r, std::unique_ptr<bl::Reader> owned = nullptr)
      : r_(r), owned_(std::move(owned)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  bl::Reader& r_;
  std::unique_ptr<bl::Reader> owned_;
  std::atomic<int64_t> bytes_{0};
};

// The fixed point the audio player reads from. Its lock is held for each
// read, so setSource waits for a read in progress. Seek accepts anything and
// does nothing: it lets the audio player flush its buffer.
class swapReader final : public bl::ReadSeeker {
 public:
  explicit swapReader(std::shared_ptr<bl::Reader> src) : src_(std::move(src)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  void setSource(std::shared_ptr<bl::Reader> src);

 private:
  std::mutex mu_;
  std::shared_ptr<bl::Reader> src_;
};

std::shared_ptr<swapReader> newSwapReader(std::shared_ptr<bl::Reader> src);

// The open track. The player's lock guards the fields that change while it
// plays (seeking, reader, base, started, body, decoder, submitted).
struct track {
  std::unique_ptr<rangeReader> body;
  std::unique_ptr<pcmDecoder> decoder;
  std::shared_ptr<countingReader> reader;
  std::shared_ptr<swapReader> swap;
  // Declared after the chain so that it is destroyed first: its reading
  // thread ends before the readers it pulls from go away.
  std::unique_ptr<audio::Player> player;
  Song song;
  std::chrono::steady_clock::time_point started;
  int64_t base = 0;  // nanoseconds
  bool seeking = false;
  bool submitted = false;
  std::chrono::system_clock::time_point submittedAt;
  // Stopped while a seek was working on it: the seek closes the body.
  bool stopped = false;

  // Closes and drops the range reader, if any.
  void closeBody();
};

// The chain over an open source, positioned at start seconds: no body,
// audio player or swap reader yet.
Result<std::unique_ptr<track>> streamTrack(bl::Reader& source, double start, const Song& song);
// A new range reader for the song and the chain over it; no audio player
// or swap reader yet.
Result<std::unique_ptr<track>> openStream(std::shared_ptr<const streamSource> client, double start, const Song& song);
// A fresh counting reader over the decoder, through a converter when the
// decoder's rate is not the device's.
std::shared_ptr<countingReader> newReaderChain(pcmDecoder& decoder);
// "%.1fs"
std::string formatSeconds(double s);
// Stops the track's audio player from reading and closes its range reader.
void discardTrack(track& t);

}  // namespace bl::player
