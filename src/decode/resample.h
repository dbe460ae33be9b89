// Conversion of 16-bit PCM to the device's rate by linear interpolation
// between neighbouring input frames; no filter, no dither.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/reader.h"

namespace bl::decode {

class resampleReader : public bl::Reader {
 public:
  // Fills whole output frames only. Any error of the source ends the
  // conversion: the frames already read are delivered, then ErrEOF at the
  // source's end, or the source's own error when it failed.
  IOResult Read(std::span<uint8_t> buf) override;

  // Whether input frame k is, or can be made, present in the buffer.
  bool ensureFrame(int64_t k);
  // Input frame k, one sample per channel; nullopt when there is none.
  // The span is valid until the next call on this reader.
  std::optional<std::span<const int16_t>> frame(int64_t k);

  int srcRate() const { return srcRate_; }
  int dstRate() const { return dstRate_; }

 private:
  friend std::unique_ptr<resampleReader> newResampleReader(bl::Reader& src, int srcRate, int dstRate, int channels);
  resampleReader(bl::Reader& src, int srcRate, int dstRate, int channels);

  int frameBytes() const { return channels_ * 2; }
  int64_t frameCount() const { return static_cast<int64_t>(len_) / frameBytes(); }

  bl::Reader& src_;  // not owned
  int srcRate_;
  int dstRate_;
  int channels_;
  double step_;
  double pos_ = 0;
  std::vector<uint8_t> buf_;  // input frames in [0, len_)
  size_t len_ = 0;
  int64_t consumed_ = 0;
  bool eof_ = false;
  Error err_;  // the source's failure, other than its end
  std::vector<int16_t> frame_;
};

// A converter from srcRate to dstRate over src, which it does not own.
// Rates or a channel count that are not positive give a reader that is at
// its end at once.
std::unique_ptr<resampleReader> newResampleReader(bl::Reader& src, int srcRate, int dstRate, int channels);

}  // namespace bl::decode
