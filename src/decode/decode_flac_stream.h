// libFLAC's stream decoder over one of our readers: the "open FLAC decoder
// stream" that the FLAC adapter owns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"

namespace bl::decode {

struct flacStreamInfo {
  bool present = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t totalSamples = 0;  // 0 when the stream does not state it
  uint32_t minBlockSize = 0;
  uint32_t maxBlockSize = 0;
};

// One decoded frame: one subframe of decorrelated samples per channel.
struct flacFrame {
  uint32_t blockSize = 0;
  uint32_t bits = 0;  // 0 defers to STREAMINFO
  uint64_t firstSample = 0;
  std::vector<std::vector<int32_t>> subframes;
};

class flacStream {
 public:
  ~flacStream();
  flacStream(const flacStream&) = delete;
  flacStream& operator=(const flacStream&) = delete;

  // Sequential decoding: reads the signature and STREAMINFO, skipping the
  // other metadata blocks. owned, when given, is kept alive with the stream
  // (the look-ahead buffer that src may point into).
  static Result<std::unique_ptr<flacStream>> open(bl::Reader& src, std::unique_ptr<bl::Reader> owned = nullptr);
  // Seeking mode over a source positioned at its start.
  static Result<std::unique_ptr<flacStream>> openSeeking(bl::ReadSeeker& src,
                                                         std::unique_ptr<bl::Reader> owned = nullptr);
  // Parses every metadata block; true when one of them is a SEEKTABLE.
  static Result<bool> scanForSeekTable(bl::Reader& src);

  const flacStreamInfo& info() const { return info_; }
  // A SEEKTABLE block was among the metadata read.
  bool hasSeekTable() const { return sawSeekTable_; }
  // The source's length when it states one (sizedSource), else -1.
  int64_t statedLength() const;
  // The source states its length and seeks cheaply (sizedSource).
  bool cheapSeeks() const;
  bool seekingMode() const { return seeker_ != nullptr; }

  // The next frame (valid until the next call), or ErrEOF after the last.
  // Errors of the source come back unchanged; libFLAC's own as text.
  Result<const flacFrame*> next();

  // Positions the stream so that the next frame starts with the sample at
  // target or, failing that, the frame holding it. Returns the first sample
  // number of that next frame. Only in seeking mode.
  Result<uint64_t> seek(uint64_t target);

  // Source seeks made by libFLAC so far (for tests and measurements).
  int64_t sourceSeeks() const { return sourceSeeks_; }

 private:
  struct callbacks;
  flacStream(bl::Reader& src, bl::Seeker* seeker, std::unique_ptr<bl::Reader> owned);
  bl::Error init();
  bl::Error stateError() const;

  void* dec_ = nullptr;  // FLAC__StreamDecoder
  bl::Reader& src_;
  bl::Seeker* seeker_;
  std::unique_ptr<bl::Reader> owned_;
  flacStreamInfo info_;
  flacFrame frame_;
  bool pending_ = false;  // frame_ holds a frame not yet handed out
  bool srcEOF_ = false;
  uint64_t offset_ = 0;  // the source's offset, for libFLAC's tell
  bl::Error srcErr_;     // the failure that made a read callback abort
  bool sawSeekTable_ = false;
  int64_t length_ = -1;  // the source's length once known
  int64_t sourceSeeks_ = 0;
};

}  // namespace bl::decode
