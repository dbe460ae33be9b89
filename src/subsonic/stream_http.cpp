// The streaming HTTP client on libcurl's multi interface. Each open response
// owns one easy handle inside its own multi handle, and the transfer is
// driven from inside Read on the reading thread: there is no thread per
// stream. A full buffer pauses the transfer (CURL_WRITEFUNC_PAUSE) so a
// slow reader never makes the response hold more than kStreamBufferSize
// bytes, and Close wakes a Read blocked in curl_multi_poll with
// curl_multi_wakeup.
#include "subsonic/stream_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/ascii.h"
#include "subsonic/curl_internal.h"
#include "subsonic/url.h"

namespace bl::subsonic {

const bl::Error ErrBodyClosed = bl::Error::New("read on closed response body");

std::string StallText(std::chrono::milliseconds stall) {
  if (stall.count() % 1000 == 0) return fmt::format("stream stalled: no data for {}s", stall.count() / 1000);
  return fmt::format("stream stalled: no data for {}ms", stall.count());
}

namespace {

// How long one wait for socket activity may last before the loop looks
// around again; curl's own timers shorten it when they are due sooner.
constexpr int kPollSliceMs = 1000;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class CurlResponse final : public StreamResponse {
 public:
  CurlResponse() = default;
  ~CurlResponse() override {
    // Nobody is left to tell: the reader dropped the response unfinished.
    IgnoreError(Close());
  }
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Sets up the transfer and drives it until the response headers are in.
  bl::Error Start(const bl::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                  const StreamTimeouts& t);

  int Status() const override { return status_; }
  std::string StatusText() const override { return status_text_; }
  std::string Header(std::string_view name) const override;
  int64_t ContentLength() const override;
  size_t BufferHighWater() const override { return high_water_; }

  IOResult Read(std::span<uint8_t> buf) override;
  bl::Error Close() override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  // One round of curl_multi_perform and its completion messages.
  void Perform();
  // The failure that ended the transfer, as an error value.
  bl::Error TransferError() const;
  size_t Buffered() const { return tail_ - head_; }

  CURLM* multi_ = nullptr;  // guarded by wake_mu_ for its lifetime, used under io_mu_
  CURL* easy_ = nullptr;
  curl_slist* request_headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Held for every use of the curl handles apart from the wake-up, which
  // only needs the multi handle to be alive (wake_mu_). Lock order: io_mu_,
  // then wake_mu_.
  std::mutex io_mu_;
  std::mutex wake_mu_;
  std::atomic<bool> closed_{false};

  // Response head; fixed once Start has returned.
  int status_ = 0;
  int block_status_ = 0;  // status of the header block being read (1xx blocks are skipped)
  std::string status_text_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headers_done_ = false;

  // Body bytes waiting for Read, in buf_[head_, tail_).
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t high_water_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::chrono::milliseconds stall_{0};
  CURLcode result_ = CURLE_OK;
  RedirectGuard redirects_;
};

size_t CurlResponse::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  size_t len = size * n;
  if (self->headers_done_) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (!self->redirects_.Allow(self->easy_, self->block_status_, line)) return 0;
  if (line.starts_with("HTTP/")) {
    // A new header block: a final response, an interim 1xx one, or a
    // redirect that curl follows.
    self->headers_.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = TrimSpace(rest);
    self->status_text_ = std::string(rest);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    self->block_status_ = code;
    return len;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    bool followed = self->block_status_ >= 300 && self->block_status_ <= 399 && !self->Header("Location").empty();
    if (self->block_status_ >= 200 && !followed) {
      self->status_ = self->block_status_;
      self->headers_done_ = true;
    }
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  self->headers_.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                              std::string(TrimSpace(trimmed.substr(colon + 1))));
  return len;
}

size_t CurlResponse::OnBody(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  size_t len = size * n;
  if (len == 0) return 0;
  size_t buffered = self->Buffered();
  // An empty buffer takes any chunk, so a chunk larger than the buffer can
  // never stall the transfer; curl hands over at most CURL_MAX_WRITE_SIZE.
  if (buffered > 0 && len > self->buf_.size() - buffered) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->buf_.size() < buffered + len) self->buf_.resize(buffered + len);
  if (self->buf_.size() - self->tail_ < len) {
    std::memmove(self->buf_.data(), self->buf_.data() + self->head_, buffered);
    self->head_ = 0;
    self->tail_ = buffered;
  }
  std::memcpy(self->buf_.data() + self->tail_, data, len);
  self->tail_ += len;
  self->high_water_ = std::max(self->high_water_, self->Buffered());
  return len;
}

bl::Error CurlResponse::Start(const bl::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                              const StreamTimeouts& t) {
  stall_ = t.stall;
  buf_.resize(kStreamBufferSize);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return bl::Error::New("cannot create an HTTP transfer");
  for (const auto& h : headers) request_headers_ = curl_slist_append(request_headers_, h.c_str());

  // Streams go direct, whatever the environment says, and follow
  // redirects as API calls do.
  CurlRoute direct;
  direct.direct = true;
  ApplyCurlPolicy(easy_, url, direct);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
  // The body has no time limit, so a peer that vanished without closing
  // is found by TCP keep-alive probes rather than never.
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (request_headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return bl::Error::New("cannot start an HTTP transfer");

  // curl has no limit on the wait for the response head alone, so it is
  // kept here; once the head is in, the transfer has no time limit.
  auto deadline = std::chrono::steady_clock::now() + t.headers;
  // A request that is no longer wanted stops waiting at once.
  CURLM* multi = multi_;
  bl::OnCancelScope wake(ctx, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (ctx.Canceled()) return ctx.Err();
    Perform();
    if (headers_done_) return bl::Error();
    if (done_) {
      if (result_ != CURLE_OK) return TransferError();
      if (block_status_ >= 300 && block_status_ <= 399) {
        // A redirect curl chose not to follow is the answer.
        status_ = block_status_;
        headers_done_ = true;
        return bl::Error();
      }
      return bl::Error::New("malformed HTTP response");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return bl::Error::New("timeout awaiting response headers");
    int wait = static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMs));
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }
}

void CurlResponse::Perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
      done_ = true;
      result_ = m->data.result;
    }
  }
}

bl::Error CurlResponse::TransferError() const {
  if (redirects_.Refused()) return bl::Error::New(std::string(kDowngradeRefused));
  std::string text = CleanCurlText(errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_)));
  // A body cut short of its announced length is the reader's unexpected
  // end of stream; say so in a way callers can test for.
  if (result_ == CURLE_PARTIAL_FILE) return bl::Error::Wrap(text, ErrUnexpectedEOF);
  return bl::Error::New(text);
}

std::string CurlResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return std::string();
}

int64_t CurlResponse::ContentLength() const {
  if (!Header("Transfer-Encoding").empty()) return -1;
  std::string v = Header("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || n < 0) return -1;
  return n;
}

IOResult CurlResponse::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> io(io_mu_);
  // Measured only while someone waits for bytes: a reader that paused for
  // an hour has not seen the server stall.
  auto stalled_at = std::chrono::steady_clock::now() + stall_;
  for (;;) {
    if (closed_.load() || !multi_) return {0, ErrBodyClosed};
    if (buf.empty()) return {0, bl::Error()};
    if (Buffered() > 0) {
      size_t n = std::min(buf.size(), Buffered());
      std::memcpy(buf.data(), buf_.data() + head_, n);
      head_ += n;
      if (head_ == tail_) head_ = tail_ = 0;
      if (paused_ && buf_.size() - Buffered() >= CURL_MAX_WRITE_SIZE) {
        // May hand the held-back chunk straight to OnBody; there is room.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      return {n, bl::Error()};
    }
    if (done_) return {0, result_ == CURLE_OK ? ErrEOF : TransferError()};
    Perform();
    if (Buffered() > 0 || done_) continue;
    if (closed_.load()) continue;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(stalled_at - std::chrono::steady_clock::now()).count();
    if (stall_.count() > 0 && left <= 0) return {0, bl::Error::New(StallText(stall_))};
    int wait = stall_.count() > 0 ? static_cast<int>(std::clamp<int64_t>(left, 1, kPollSliceMs)) : kPollSliceMs;
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }
}

bl::Error CurlResponse::Close() {
  closed_.store(true);
  {
    std::lock_guard<std::mutex> w(wake_mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  std::lock_guard<std::mutex> io(io_mu_);
  std::lock_guard<std::mutex> w(wake_mu_);
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (request_headers_) curl_slist_free_all(request_headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  request_headers_ = nullptr;
  std::vector<uint8_t>().swap(buf_);
  head_ = tail_ = 0;
  return bl::Error();
}

}  // namespace

struct StreamHttpClient::Impl {
  StreamTimeouts timeouts;
};

StreamHttpClient::StreamHttpClient(StreamTimeouts timeouts) : impl_(std::make_unique<Impl>(Impl{timeouts})) {
  CurlGlobalInit();
}

StreamHttpClient::~StreamHttpClient() = default;

Result<std::unique_ptr<StreamResponse>> StreamHttpClient::Get(const std::string& url,
                                                              const std::vector<std::string>& headers) const {
  return Get(bl::Context::Background(), url, headers);
}

Result<std::unique_ptr<StreamResponse>> StreamHttpClient::Get(const bl::Context& ctx, const std::string& url,
                                                              const std::vector<std::string>& headers) const {
  auto resp = std::make_unique<CurlResponse>();
  if (bl::Error err = resp->Start(ctx, url, headers, impl_->timeouts)) {
    IgnoreError(resp->Close());  // the failed start is what the caller needs to hear
    return bl::Error::Make<URLError>("Get", url, err);
  }
  return std::unique_ptr<StreamResponse>(std::move(resp));
}

}  // namespace bl::subsonic
