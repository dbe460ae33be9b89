// The streaming HTTP client: GET requests whose bodies are read pull-style,
// for as long as the caller likes, with bounded memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"

namespace bl::subsonic {

struct StreamTimeouts {
  std::chrono::milliseconds connect{10000};  // to establish the connection
  std::chrono::milliseconds headers{15000};  // from the start until the response headers
  // A body that delivers nothing for this long while it is read has
  // stalled: a server alive but silent, which TCP keep-alive cannot see.
  std::chrono::milliseconds stall{30000};
};

// "stream stalled: no data for 30s" for a stall limit of 30 seconds.
std::string StallText(std::chrono::milliseconds stall);

// An open response. Read blocks until some body bytes arrive, returns ErrEOF
// at the end of the body and the transport's error when the connection
// fails. Close may be called from any thread and unblocks a pending Read at
// once; closing twice is harmless. The destructor closes.
class StreamResponse : public Reader, public Closer {
 public:
  virtual int Status() const = 0;                               // 200, 206, 404, ...
  virtual std::string StatusText() const = 0;                   // "206 Partial Content"
  virtual std::string Header(std::string_view name) const = 0;  // case-insensitive; "" when absent
  virtual int64_t ContentLength() const = 0;                    // -1 when unknown
  // The most body bytes this response has held at once, waiting for Read.
  // Stays within kStreamBufferSize (plus at most one network chunk) however
  // long the body is.
  virtual size_t BufferHighWater() const { return 0; }
};

// What Read returns after Close: "read on closed response body".
extern const bl::Error ErrBodyClosed;

// The body bytes one open response may hold before the transfer is paused
// until the reader catches up.
inline constexpr size_t kStreamBufferSize = 64 * 1024;

class StreamHttpClient {
 public:
  explicit StreamHttpClient(StreamTimeouts timeouts = {});
  ~StreamHttpClient();
  StreamHttpClient(const StreamHttpClient&) = delete;
  StreamHttpClient& operator=(const StreamHttpClient&) = delete;

  // Sends GET url with the extra header lines ("Range: bytes=10-") and
  // returns once the response headers have arrived, whatever the status.
  // Transport failures are a URLError (op "Get", the url, the cause); its
  // text holds the URL as given, secrets and all, so pass it through
  // CleanURLError before it can reach anyone. No proxy is used. Safe to
  // call from several threads at once.
  Result<std::unique_ptr<StreamResponse>> Get(const std::string& url, const std::vector<std::string>& headers) const;
  // As above; cancelling ctx ends the wait for the response headers at once
  // (ctx has no hold on the body once Get has returned).
  Result<std::unique_ptr<StreamResponse>> Get(const bl::Context& ctx, const std::string& url,
                                              const std::vector<std::string>& headers) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bl::subsonic
