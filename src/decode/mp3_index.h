// Where a time lies in an MP3 stream, so that a seek costs one ranged
// request instead of decoding everything before the target.
//
// What is known comes from the stream itself: a Xing or VBRI table in the
// first frame, or, with no table, frames that all share one bitrate, which
// makes every frame the same size give or take the padding byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bl::decode {

// One MPEG audio frame header.
struct Mp3Header {
  int version = 0;  // 1, 2, or 25 for MPEG 2.5
  int layer = 0;    // 1 to 3
  int bitrate = 0;  // kbit/s
  int rate = 0;     // Hz
  bool padding = false;
  int channels = 0;
  int samples = 0;  // samples per channel in the frame
  int bytes = 0;    // the whole frame, header included

  // Same stream parameters (bitrate aside): a frame of the same stream.
  bool SameStream(const Mp3Header& o) const { return version == o.version && layer == o.layer && rate == o.rate; }
};

// The header in the four bytes at p, or none (free-format frames are none).
std::optional<Mp3Header> ParseMp3Header(std::span<const uint8_t> p);

// The first frame whose header is followed, right behind the frame, by
// another of the same stream (or by the end of the bytes given, when
// lenient), at or after from. Returns its offset in bytes, or -1.
int64_t FindMp3Frame(std::span<const uint8_t> bytes, size_t from, const Mp3Header* like, bool lenient_at_end);

// What a seek needs to know about a stream's frames.
struct Mp3Layout {
  Mp3Header first;          // the first audio frame's header
  int64_t frames_base = 0;  // offset of the first frame (a Xing/VBRI frame, or the first audio frame)
  int64_t audio_start = 0;  // offset of the first audio frame
  int info_frames = 0;      // 1 when the first frame is a Xing/Info/VBRI frame and carries no audio
  int64_t delay = 0;        // samples the decoder drops at the start (encoder delay + decoder delay)
  // Constant bitrate: every frame is first.bytes, give or take the padding byte.
  bool cbr = false;
  double frame_bytes = 0;  // average frame size, for constant bitrate
  // A Xing table: 100 points, the share of the bytes (of 256) at each percent.
  bool toc = false;
  std::array<uint8_t, 100> toc_points{};
  int64_t total_frames = 0;  // audio frames, from a Xing or VBRI header (0: unknown)
  int64_t total_bytes = 0;   // bytes counted by the table, from its header (0: unknown)
  // A VBRI table: bytes per entry, each entry frames_per_entry frames.
  std::vector<int64_t> vbri_bytes;
  int64_t vbri_frames_per_entry = 0;

  bool Seekable() const { return cbr || toc || !vbri_bytes.empty(); }
};

// Watches the bytes a decoder reads from the start of a stream and learns
// its layout: the ID3 tag skipped, the first frame's Xing/Info/LAME or VBRI
// header, and whether every frame seen so far shares one bitrate.
class Mp3FrameWalker {
 public:
  // The bytes that follow those fed so far, in stream order.
  void Feed(std::span<const uint8_t> bytes);
  // The stream was sought: the bytes fed from now on are not contiguous.
  void Lose() { lost_ = true; }

  // The layout as known now. Constant bitrate is believed from kMinFrames
  // frames of the same bitrate (or an Info header) and no other.
  std::optional<Mp3Layout> Layout() const;
  int64_t Frames() const { return frames_; }

  static constexpr int64_t kMinFrames = 16;

 private:
  void FirstFrame(const Mp3Header& h, int64_t at);

  bool lost_ = false;
  int64_t pos_ = 0;          // stream offset of the next byte fed
  int64_t next_ = -1;        // offset of the next frame header (-1: still reading the ID3 header)
  std::string pending_;      // bytes of a header (or the first frame) not complete yet
  int64_t pending_at_ = 0;   // offset of pending_[0]
  bool have_first_ = false;  // the first frame has been looked at
  Mp3Layout layout_;
  int64_t frames_ = 0;   // audio frames walked
  int ref_bitrate_ = 0;  // the first audio frame's bitrate
  bool same_bitrate_ = true;
  bool info_cbr_ = false;  // an "Info" header: the encoder says constant bitrate
  bool xing_vbr_ = false;  // a "Xing" or VBRI header: variable bitrate
};

// Parses a first frame (bytes from its header on) for a Xing/Info/LAME or
// VBRI header and fills the table fields of layout. Returns "Info", "Xing",
// "VBRI" or "" for a plain audio frame.
std::string ParseMp3InfoFrame(std::span<const uint8_t> frame, const Mp3Header& h, Mp3Layout* layout);

// Where a seek to raw sample s (counted from the first audio frame, before
// the decoder's delay is dropped) should start reading, given the stream's
// length in bytes (-1 if unknown). None when the layout cannot tell.
std::optional<int64_t> Mp3ByteFor(const Mp3Layout& l, int64_t raw_sample, int64_t length);

// The raw sample at which the frame starting at byte offset at begins,
// reversing Mp3ByteFor. For constant bitrate also checks that a frame can
// start there (none otherwise: the stream is not what it seemed).
std::optional<int64_t> Mp3SampleAt(const Mp3Layout& l, int64_t at, int64_t length);

}  // namespace bl::decode
