// Turning a track's byte stream into 16-bit stereo PCM: telling MP3 from
// FLAC by the first bytes, the two decoders behind one interface, and the
// FLAC adapter that can jump to a time when the stream has a seek table.
//
// Decoders never own the source they are given: the caller keeps it alive
// for as long as the decoder is read. Destroying a decoder does not touch
// its source, so the order in which the two are dropped does not matter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"
#include "decode/mp3_index.h"

namespace bl::decode {

// A reader of interleaved stereo, signed 16-bit little-endian PCM (4 bytes
// per frame) at the stream's own rate. The end of the stream is ErrEOF.
class PcmDecoder : public bl::Reader {
 public:
  virtual int SampleRate() const = 0;
};

// The MP3 decoder, which learns the layout of its stream's frames as it
// reads them, so that a seek can go straight to the right byte.
class Mp3Decoder : public PcmDecoder {
 public:
  // None until the first frame has been read, or when the stream is not
  // plain MPEG audio frames. Safe to call while another thread reads.
  virtual std::optional<Mp3Layout> Layout() const = 0;
};

// A decoder opened part-way into its stream, and the stream position of
// the first sample it delivers, in nanoseconds.
struct PositionedDecoder {
  std::unique_ptr<PcmDecoder> decoder;
  int64_t position = 0;
};

extern const bl::Error ErrNoSeekIndex;  // "no seek index for this stream"

// The MP3 decoder over src from the frame that holds seconds, found with
// layout and the stream's length in bytes (-1 when unknown): src is sought
// once, to that frame (one request on a range reader), and the samples
// before the target are decoded and dropped, so the position is the
// target to the sample where the layout is exact (constant bitrate) and
// the table's estimate otherwise. ErrNoSeekIndex (or an error wrapping it)
// when the layout cannot place the target or the bytes found there belie
// it; the caller then decodes from the start. src must outlive the decoder.
Result<PositionedDecoder> NewMp3DecoderAt(bl::ReadSeeker& src, const Mp3Layout& layout, int64_t length, double seconds);

// Verdicts of SniffStreamFormat.
inline constexpr std::string_view kFormatMP3 = "mp3";
inline constexpr std::string_view kFormatFLAC = "flac";

// "mp3", "flac", or empty when the head is not recognised.
std::string_view SniffStreamFormat(std::span<const uint8_t> head);

struct Id3Size {
  int64_t size = 0;  // tag header included
  bool ok = false;
};
// The total size of a leading ID3v2 tag, read from the size bytes of its
// ten-byte header.
Id3Size Id3TagSize(std::span<const uint8_t> head);

// The decoder for a source that can seek, positioned at its start. The
// source may be sought by the decoder (MP3 looks around; FLAC with a seek
// table seeks to jump).
Result<std::unique_ptr<PcmDecoder>> NewPCMDecoderFromSeeker(bl::ReadSeeker& src);

// The decoder for a source that can only be read. The source is read
// through a 4096-byte look-ahead buffer (src is used directly when it
// already is a LookaheadReader with at least that much room).
Result<std::unique_ptr<PcmDecoder>> NewPCMDecoderFromReader(bl::Reader& src);

// A reader with a fixed look-ahead buffer: Peek shows the next bytes without
// consuming them.
class LookaheadReader : public bl::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit LookaheadReader(bl::Reader& src, size_t size = kDefaultSize);

  // The next n bytes, not consumed. Fewer, with an error, when the source
  // ends (ErrEOF) or fails first, or when n exceeds the buffer (ErrBufferFull).
  std::span<const uint8_t> Peek(size_t n, bl::Error* err);
  IOResult Read(std::span<uint8_t> buf) override;
  size_t Size() const { return buf_.size(); }

 private:
  bl::Reader& src_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;  // unread bytes are buf_[r_, w_)
  bl::Error err_;         // the source's error, delivered once buffered bytes are gone
};

extern const bl::Error ErrBufferFull;  // "bufio: buffer full"

// A source that knows its total length in bytes (negative while unknown).
// libFLAC's seek needs the length; a source that does not offer it is asked
// by seeking to its end and back, which costs a range reader two requests.
class SizedSource {
 public:
  virtual ~SizedSource() = default;
  virtual int64_t Size() const = 0;
  // Whether jumping around costs no more than a request each: bisecting a
  // stream without seek table is worth it only then. A server that may
  // answer a range with the whole stream says no.
  virtual bool CheapSeeks() const { return Size() >= 0; }
};

// An open libFLAC stream decoder over a reader; see decode_flac_stream.h.
class FlacStream;

// The FLAC adapter: each decoded frame converted to 16-bit stereo.
class FlacPCM : public PcmDecoder {
 public:
  ~FlacPCM() override;
  FlacPCM(const FlacPCM&) = delete;
  FlacPCM& operator=(const FlacPCM&) = delete;

  // One call never spans two frames. An empty buffer returns 0 and no error.
  IOResult Read(std::span<uint8_t> buf) override;
  int SampleRate() const override { return rate_; }

  // Jumps to the sample at seconds (clamped to the stream); returns the
  // position actually reached, at or before the request, in nanoseconds.
  // Only for a seekable adapter ("FLAC stream has no seek table": neither a
  // table nor a known length).
  Result<int64_t> seek(double seconds);

  // Decodes the next frame into the buffer, or sets the end flag.
  bl::Error NextFrame();

  bool seekable() const { return seekable_; }
  uint64_t start() const { return start_; }  // first sample after the last seek
  int channels() const { return channels_; }
  int bits() const { return bits_; }

 private:
  friend Result<std::unique_ptr<FlacPCM>> NewFLACDecoderFromStream(std::unique_ptr<FlacStream> stream);
  friend Result<std::unique_ptr<FlacPCM>> NewSeekableFLACDecoder(bl::ReadSeeker& src,
                                                                 std::unique_ptr<bl::Reader> owned);
  explicit FlacPCM(std::unique_ptr<FlacStream> stream);

  std::unique_ptr<FlacStream> stream_;
  int rate_ = 0;
  uint8_t bits_ = 0;
  int channels_ = 0;
  bool seekable_ = false;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool eof_ = false;
};

// FLAC on a seekable source, read in one pass: seekable when the stream has
// a SEEKTABLE or the source states its length (SizedSource), which lets
// libFLAC find any sample by bisection. owned, when given, is kept alive
// with the decoder (the reader src may be).
Result<std::unique_ptr<FlacPCM>> NewSeekableFLACDecoder(bl::ReadSeeker& src,
                                                        std::unique_ptr<bl::Reader> owned = nullptr);
// Whether the FLAC stream has a SEEKTABLE block; rewinds before and after.
Result<bool> FlacHasSeekTable(bl::ReadSeeker& src);
// FLAC read sequentially; never seekable.
Result<std::unique_ptr<FlacPCM>> NewFLACDecoder(bl::Reader& src);
// The adapter over an already opened stream (checks its STREAMINFO).
Result<std::unique_ptr<FlacPCM>> NewFLACDecoderFromStream(std::unique_ptr<FlacStream> stream);

// One decoded sample at the given bit depth as a 16-bit sample.
int16_t Pcm16(int32_t s, uint8_t bits);

}  // namespace bl::decode
