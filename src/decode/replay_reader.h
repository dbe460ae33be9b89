// Serving again, from memory, the first bytes of a stream: telling the
// format and reading the headers rewinds to the start, and on a range
// reader every rewind would be a request of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/reader.h"
#include "core/result.h"
#include "decode/decode.h"

namespace bl::decode {

// Wraps a seekable source that stands at offset 0. While recording, every
// byte read from the source's start is kept, so a seek back into them is
// answered from memory and reading on past them continues the source where
// it already stands. Seeks elsewhere go to the source; a short skip forward
// is made by reading on, which costs less than a new request.
class ReplayReader final : public bl::ReadSeeker, public SizedSource {
 public:
  // Beyond limit bytes recording stops by itself.
  explicit ReplayReader(bl::ReadSeeker& src, size_t limit = kDefaultLimit);

  // Enough for the largest ID3 tag looked past, and its neighbour's head.
  static constexpr size_t kDefaultLimit = (1 << 20) + 64;
  // A skip forward up to this many bytes reads on instead of seeking.
  static constexpr int64_t kSkipByReading = 32 * 1024;

  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // The source's length when it states one, else -1.
  int64_t Size() const override;
  bool CheapSeeks() const override;

  // No more recording; what has been recorded is freed once read past.
  void StopRecording();

  int64_t Offset() const { return off_; }
  // Bytes held for replay (for tests and measurements).
  size_t Held() const { return rec_.size(); }

 private:
  bool InRecord(int64_t at) const { return at >= 0 && at < static_cast<int64_t>(rec_.size()); }

  bl::ReadSeeker& src_;
  size_t limit_;
  std::string rec_;  // the stream's bytes [0, rec_.size())
  bool recording_ = true;
  int64_t off_ = 0;      // where the next byte read from here comes from
  int64_t src_off_ = 0;  // where the source stands
};

}  // namespace bl::decode
