// The reader convention of the playback engine and the terminal layer:
// Read returns a count and an error; the count may be short; the end of a
// stream is ErrEOF, which may arrive together with the last bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace bl {

extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrClosed;         // "read/write on closed pipe"

struct IOResult {
  size_t n = 0;
  Error err;
};

enum Whence : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Returns the new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker : public Reader, public Seeker {};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Reads until buf is full. Ends early with ErrEOF when nothing was read, or
// ErrUnexpectedEOF when the source ended part way; other errors as they come.
IOResult ReadFull(Reader& r, std::span<uint8_t> buf);

// Reads everything up to end-of-file (or limit bytes, when limit >= 0).
Result<std::string> ReadAll(Reader& r, int64_t limit = -1);

// A seekable reader over bytes it owns.
class BytesReader : public ReadSeeker {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Offset() const { return off_; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  int64_t off_ = 0;
};

}  // namespace bl
