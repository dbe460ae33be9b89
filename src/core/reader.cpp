/*
 * Collects whole buffers or whole streams from short reads, and serves owned bytes as a seekable
 * source. ReadFull and ReadAll both count res.n before they look at res.err, because the last
 * bytes may come together with ErrEOF.
 */
#include "core/reader.h"

#include <algorithm>
#include <cstring>

namespace bl {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrClosed = Error::New("read/write on closed pipe");

IOResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      // A full buffer counts as success, so an error that came with its last byte is dropped here.
      if (got == buf.size()) return {got, Error()};
      if (res.err.Is(ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, Error()};
}

Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  uint8_t buf[16384];
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof buf;
    // The request never exceeds what the limit leaves: with limit 20000 and 16384 bytes collected,
    // at most 3616 are asked for.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    IOResult res = r.Read(std::span<uint8_t>(buf, want));
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err) {
      if (res.err.Is(ErrEOF)) break;
      return res.err;
    }
  }
  return out;
}

IOResult BytesReader::Read(std::span<uint8_t> buf) {
  // Seek may leave off_ past the end; this test keeps the subtraction below from wrapping.
  if (off_ >= static_cast<int64_t>(data_.size())) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off_));
  if (n > 0) std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = off_; break;
    case kSeekEnd: base = static_cast<int64_t>(data_.size()); break;
    default: return Error::New("Seek: invalid whence");
  }
  int64_t next = base + offset;
  if (next < 0) return Error::New("Seek: negative position");
  off_ = next;
  return off_;
}

}  // namespace bl
