/*
 * Keeps two positions: off_, where the caller reads, and src_off_, where the source stands. Seek
 * often moves off_ alone, and Read closes the gap by replaying, skipping or seeking before it
 * touches the source. Any code that moves the source must update src_off_, or later reads return
 * bytes from the wrong place.
 */
#include "decode/replay_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bl::decode {

ReplayReader::ReplayReader(bl::ReadSeeker& src, size_t limit) : src_(src), limit_(limit) {}

int64_t ReplayReader::Size() const {
  if (auto* sized = dynamic_cast<const SizedSource*>(&src_)) return sized->Size();
  return -1;
}

bool ReplayReader::CheapSeeks() const {
  auto* sized = dynamic_cast<const SizedSource*>(&src_);
  return sized && sized->CheapSeeks();
}

void ReplayReader::StopRecording() {
  recording_ = false;
  // Swapping with an empty string gives the memory back, which clear() need not do. If off_ is
  // still inside the record, Read frees it later.
  if (!InRecord(off_)) std::string().swap(rec_);
}

IOResult ReplayReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (InRecord(off_)) {
    size_t n = std::min(buf.size(), rec_.size() - static_cast<size_t>(off_));
    std::memcpy(buf.data(), rec_.data() + off_, n);
    off_ += static_cast<int64_t>(n);
    if (!recording_ && !InRecord(off_)) std::string().swap(rec_);
    return {n, Error()};
  }
  if (src_off_ != off_) {
    if (off_ > src_off_ && off_ - src_off_ <= kSkipByReading) {
      // Close ahead on the open source: read on rather than reconnect.
      std::vector<uint8_t> scratch(static_cast<size_t>(off_ - src_off_));
      IOResult r = bl::ReadFull(src_, scratch);
      src_off_ += static_cast<int64_t>(r.n);
      if (r.err) {
        // The skipped bytes are gone from the source, so off_ follows it to where it stopped. A
        // target past the end thus reads as a plain end of stream.
        off_ = src_off_;
        return {0, r.err.Is(ErrUnexpectedEOF) ? ErrEOF : r.err};
      }
    } else {
      auto at = src_.Seek(off_, kSeekStart);
      if (!at) return {0, at.error()};
      src_off_ = *at;
    }
  }
  IOResult r = src_.Read(buf);
  // Appending just at the record's end keeps it a gapless prefix; bytes read again or after a jump
  // are not added.
  if (recording_ && src_off_ == static_cast<int64_t>(rec_.size())) {
    if (rec_.size() + r.n > limit_) {
      // The read that would pass the limit is not kept even in part, but the earlier record still
      // serves replays.
      recording_ = false;
    } else {
      rec_.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
  }
  src_off_ += static_cast<int64_t>(r.n);
  off_ = src_off_;
  return r;
}

Result<int64_t> ReplayReader::Seek(int64_t offset, int whence) {
  int64_t target;
  switch (whence) {
    case kSeekStart: target = offset; break;
    case kSeekCurrent: target = off_ + offset; break;
    case kSeekEnd: {
      int64_t size = Size();
      if (size < 0) {
        // Only the source can tell where its end is.
        auto at = src_.Seek(offset, kSeekEnd);
        if (!at) return at.error();
        src_off_ = off_ = *at;
        return *at;
      }
      target = size + offset;
      break;
    }
    default: return src_.Seek(offset, whence);
  }
  if (target < 0) return src_.Seek(target, kSeekStart);  // the source's own error
  // Inside the record, or a short way ahead of where the source stands: the
  // next read sorts it out without a request.
  if (InRecord(target) || target == src_off_ || (target > src_off_ && target - src_off_ <= kSkipByReading)) {
    off_ = target;
    return target;
  }
  auto at = src_.Seek(target, kSeekStart);
  if (!at) return at.error();
  src_off_ = off_ = *at;
  return *at;
}

}  // namespace bl::decode
