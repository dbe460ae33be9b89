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

struct FlacStreamInfo {
  bool present = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t total_samples = 0;  // 0 when the stream does not state it
  uint32_t min_block_size = 0;
  uint32_t max_block_size = 0;
};

// One decoded frame: one subframe of decorrelated samples per channel.
struct FlacFrame {
  uint32_t block_size = 0;
  uint32_t bits = 0;  // 0 defers to STREAMINFO
  uint64_t first_sample = 0;
  std::vector<std::vector<int32_t>> subframes;
};

class FlacStream {
 public:
  ~FlacStream();
  FlacStream(const FlacStream&) = delete;
  FlacStream& operator=(const FlacStream&) = delete;

  // Sequential decoding: reads the signature and STREAMINFO, skipping the
  // other metadata blocks. owned, when given, is kept alive with the stream
  // (the look-ahead buffer that src may point into).
  static Result<std::unique_ptr<FlacStream>> open(bl::Reader& src, std::unique_ptr<bl::Reader> owned = nullptr);
  // Seeking mode over a source positioned at its start.
  static Result<std::unique_ptr<FlacStream>> OpenSeeking(bl::ReadSeeker& src,
                                                         std::unique_ptr<bl::Reader> owned = nullptr);
  // Parses every metadata block; true when one of them is a SEEKTABLE.
  static Result<bool> ScanForSeekTable(bl::Reader& src);

  const FlacStreamInfo& info() const { return info_; }
  // A SEEKTABLE block was among the metadata read.
  bool HasSeekTable() const { return saw_seek_table_; }
  // The source's length when it states one (SizedSource), else -1.
  int64_t StatedLength() const;
  // The source states its length and seeks cheaply (SizedSource).
  bool CheapSeeks() const;
  bool SeekingMode() const { return seeker_ != nullptr; }

  // The next frame (valid until the next call), or ErrEOF after the last.
  // Errors of the source come back unchanged; libFLAC's own as text.
  Result<const FlacFrame*> next();

  // Positions the stream so that the next frame starts with the sample at
  // target or, failing that, the frame holding it. Returns the first sample
  // number of that next frame. Only in seeking mode.
  Result<uint64_t> seek(uint64_t target);

  // Source seeks made by libFLAC so far (for tests and measurements).
  int64_t SourceSeeks() const { return source_seeks_; }

 private:
  struct callbacks;
  FlacStream(bl::Reader& src, bl::Seeker* seeker, std::unique_ptr<bl::Reader> owned);
  bl::Error init();
  bl::Error StateError() const;

  void* dec_ = nullptr;  // FLAC__StreamDecoder
  bl::Reader& src_;
  bl::Seeker* seeker_;
  std::unique_ptr<bl::Reader> owned_;
  FlacStreamInfo info_;
  FlacFrame frame_;
  bool pending_ = false;  // frame_ holds a frame not yet handed out
  bool src_eof_ = false;
  uint64_t offset_ = 0;  // the source's offset, for libFLAC's tell
  bl::Error src_err_;    // the failure that made a read callback abort
  bool saw_seek_table_ = false;
  int64_t length_ = -1;  // the source's length once known
  int64_t source_seeks_ = 0;
};

}  // namespace bl::decode
