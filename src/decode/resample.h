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

class ResampleReader : public bl::Reader {
 public:
  // Fills whole output frames only. Any error of the source ends the
  // conversion: the frames already read are delivered, then ErrEOF at the
  // source's end, or the source's own error when it failed.
  IOResult Read(std::span<uint8_t> buf) override;

  // Whether input frame k is, or can be made, present in the buffer.
  bool EnsureFrame(int64_t k);
  // Input frame k, one sample per channel; nullopt when there is none.
  // The span is valid until the next call on this reader.
  std::optional<std::span<const int16_t>> frame(int64_t k);

  int SrcRate() const { return src_rate_; }
  int DstRate() const { return dst_rate_; }

 private:
  friend std::unique_ptr<ResampleReader> NewResampleReader(bl::Reader& src, int src_rate, int dst_rate, int channels);
  ResampleReader(bl::Reader& src, int src_rate, int dst_rate, int channels);

  int FrameBytes() const { return channels_ * 2; }
  int64_t FrameCount() const { return static_cast<int64_t>(len_) / FrameBytes(); }

  bl::Reader& src_;  // not owned
  int src_rate_;
  int dst_rate_;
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
std::unique_ptr<ResampleReader> NewResampleReader(bl::Reader& src, int src_rate, int dst_rate, int channels);

}  // namespace bl::decode
