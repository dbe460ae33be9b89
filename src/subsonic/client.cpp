/*
 * Builds a client from checked options, then turns each API call into a signed GET and its answer
 * into a decoded payload or an error. Client::New settles the base URL and the credentials; call
 * signs the parameters, borrows a transfer from the idle pool, drives it until it ends or the
 * context is cancelled, and gives it back before looking at the result. OnHeader and OnBody fill
 * one Exchange per call, and its flags decide how a failure is worded. Credentials travel in the
 * query, so curl's and the server's texts pass through Scrub before they enter an error.
 */
#include "subsonic/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/quote.h"
#include "core/sanitize.h"
#include "subsonic/curl_internal.h"
#include "subsonic/decode.h"
#include "subsonic/extensions_internal.h"
#include "subsonic/url.h"
#include "subsonic/urlparse.h"

namespace bl::subsonic {

namespace {

// A longer body is cut here and goes to the JSON decoder as cut, so a huge answer costs bounded
// memory.
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr size_t kIdleTransfers = 8;

std::string_view TrimASCIISpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Length of a Unicode white-space character at the start (or end) of s,
// 0 when there is none.
size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Compared as whole sequences, so TrimSpace removes complete characters and never splits a
  // multi-byte one.
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000 .. U+200A
  }
  return 0;
}
// Tries the last one, two and three bytes and accepts a suffix only when one space character fills
// it exactly. In " x" the two-byte suffix starts with a space of length 1, not 2, so nothing is
// trimmed from the end.
size_t SpaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return Hex(digest, len);
}

// 10000 ms gives "10s", 1500 ms gives "1500ms": no fraction is ever rounded away.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Reason phrases for status lines that arrive without one (HTTP/2).
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Empty tells OnHeader to leave the bare code as it is.
    default: return "";
  }
}

}  // namespace

// The message is the server's own text: it is kept only in its terminal-safe form.
Error::Error(int64_t code, std::string message)
    : bl::ErrorNode(fmt::format("subsonic error {}: {}", code, SanitizeServerText(message))),
      code_(code),
      message_(SanitizeServerText(message)) {}

// False as well for failures that carry no server error, such as a timeout.
bool IsInvalidAPIKey(const bl::Error& err) {
  const Error* e = err.As<Error>();
  return e && e->Code() == 44;
}

// Eight random bytes, returned as 16 hex digits. A null source means OpenSSL's generator; any
// source must return 1 on success.
bl::Result<std::string> RandomSalt(RandomBytes source) {
  unsigned char b[8];
  // A salt from a weaker source would make tokens guessable; no request
  // goes out without a good one.
  if (source == nullptr) source = RAND_bytes;
  // The error queue belongs to the thread and may still hold an older failure, which would
  // otherwise be reported as the reason below.
  ERR_clear_error();
  if (source(b, sizeof b) != 1) {
    char why[256] = "unknown failure";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, why, sizeof why);
    return bl::Errorf("cannot draw a random salt: {}", why);
  }
  return Hex(b, sizeof b);
}

// ---------------------------------------------------------------------------
// The API HTTP client. Each transfer runs an easy handle inside a multi
// handle of its own, so a cancelled context can wake the wait at once.
// Finished pairs go back to a small idle pool with their connection caches,
// which is how connections are reused across calls and threads.

struct Transfer {
  // The multi handle owns the connection cache, so the pair must stay together for a later call to
  // reuse the connection.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::Http {
  std::chrono::milliseconds timeout;
  CurlRoute route;
  // Guards idle alone; timeout and route are set in the Client constructor and only read by calls.
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;

  // Hands out the pair returned last, or makes a new one outside the lock. Null means libcurl
  // could not create a handle; a half-made pair is freed by its destructor.
  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) return nullptr;
    return t;
  }
  // The easy handle must already be out of the multi handle. When the pool is full, t is destroyed
  // on return and its connections close.
  void give(std::unique_ptr<Transfer> t) {
    std::lock_guard lk(mu);
    if (idle.size() < kIdleTransfers) idle.push_back(std::move(t));
  }
};

namespace {

struct Exchange {
  // Needed by OnHeader, which gets only this struct from libcurl but must pass the handle to the
  // redirect guard.
  CURL* easy = nullptr;
  RedirectGuard redirects;
  std::string body;
  bool capped = false;
  // Set once the final answer's headers are in; call uses it to tell a failed request from a
  // broken-off response.
  bool headers_done = false;
  long status = 0;
  std::string status_text;
};

// libcurl calls this for each header line, status lines and the closing blank line included.
// Returning anything but the line's length ends the transfer with CURLE_WRITE_ERROR.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK": the code and the reason phrase as received.
    line = TrimASCIISpace(line);
    // "HTTP/2 404" leaves "404", which has no space, so the phrase is added: "404 Not Found".
    // "HTTP/1.1 200 OK" keeps its own phrase.
    auto sp = line.find(' ');
    x->status_text = sp == std::string_view::npos ? std::string() : std::string(TrimASCIISpace(line.substr(sp + 1)));
    x->status = std::strtol(x->status_text.c_str(), nullptr, 10);
    if (x->status_text.find(' ') == std::string::npos && !ReasonPhrase(x->status).empty()) {
      x->status_text += fmt::format(" {}", ReasonPhrase(x->status));
    }
    // A redirect or an interim answer is followed by another status line, so each one starts the
    // state afresh.
    x->headers_done = false;
  } else if (!x->redirects.Allow(x->easy, x->status, line)) {
    // Ends the transfer; call finds the reason through redirects.Refused(), as curl itself reports
    // just a write error.
    return 0;
  } else if (TrimASCIISpace(line).empty() && x->status >= 200 && (x->status < 300 || x->status >= 400)) {
    // 1xx and 3xx are left out above because another response may follow them.
    x->headers_done = true;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t len = size * n;
  x->headers_done = true;
  // Cannot underflow: the body never grows past kMaxBody. With 100 bytes of room and 300 arriving,
  // 100 are kept and 100 is returned, which stops the transfer.
  size_t room = kMaxBody - x->body.size();
  size_t take = std::min(len, room);
  // Keep simdjson's padding available past the end so the body parses in place.
  if (x->body.capacity() < x->body.size() + take + simdjson::SIMDJSON_PADDING) {
    x->body.reserve(std::max(x->body.capacity() * 2, x->body.size() + take + simdjson::SIMDJSON_PADDING));
  }
  x->body.append(data, take);
  if (take < len) {
    x->capped = true;  // the rest stays unread
    return take;
  }
  return len;
}

// Replaces every occurrence of the secrets in text by "redacted".
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // Values this short would match inside ordinary words.
    if (s.size() < 4) continue;
    // Texts that quote the URL hold the secret in its query-escaped form, so both forms are
    // searched.
    for (const std::string& form : {s, QueryEscape(s)}) {
      size_t pos = 0;
      while ((pos = text.find(form, pos)) != std::string::npos) {
        text.replace(pos, form.size(), "redacted");
        // Steps over the eight letters just written; a secret such as "redact" would otherwise be
        // found in its own replacement forever.
        pos += 8;
      }
    }
  }
  return text;
}

}  // namespace

Client::Client(Options opts, std::string base)
    : opts_(std::move(opts)),
      base_(std::move(base)),
      http_(std::make_unique<Http>()),
      stream_(opts_.stream),
      extensions_(std::make_unique<Extensions>()) {
  http_->timeout = opts_.api_timeout;
  // Chosen once for the client's lifetime, so base_ must be final by now.
  http_->route = EnvironmentRoute(base_);
}

// Defined here because unique_ptr can delete Http only where it is a complete type.
Client::~Client() = default;

bl::Result<std::shared_ptr<Client>> Client::New(Options opts) {
  std::string raw(TrimSpace(opts.base_url));
  if (raw.empty()) return bl::Error::New("server URL is empty");
  // Must come before parsing: "host:4533" alone would have "host" read as its scheme.
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto parsed = ParseURL(raw);
  if (!parsed) return bl::Error::Wrap("invalid server URL", parsed.error());
  ParsedURL u = std::move(parsed).value();
  if (u.scheme != "http" && u.scheme != "https") return bl::Errorf("unsupported URL scheme {}", Quote(u.scheme));
  if (u.host.empty()) return bl::Error::New("server URL has no host");
  // call appends its own path and query to the base, so nothing may follow the path.
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.has_fragment = false;
  std::string base = u.String();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // call adds "/rest/" itself, so a base given with it would double it. Trailing slashes go first,
  // or "host/app/rest/" would not match; it ends as "host/app" behind its scheme.
  if (base.size() >= 5 && base.compare(base.size() - 5, 5, "/rest") == 0) base.resize(base.size() - 5);

  // With an API key, sign never touches the user name or password, so they may be empty.
  if (opts.api_key.empty()) {
    if (opts.username.empty()) return bl::Error::New("username is empty");
    if (opts.password.empty()) return bl::Error::New("password is empty");
  }
  if (opts.client.empty()) opts.client = "brassleaf";
  // The cleaned form is what gets stored: " FLAC " becomes "flac", and blank becomes "mp3".
  std::string format = Lower(TrimSpace(opts.format));
  if (format.empty()) format = "mp3";
  if (format != "mp3" && format != "raw" && format != "flac") {
    return bl::Errorf("unsupported streaming format {}", Quote(format));
  }
  opts.format = format;
  // libcurl's global set-up has to precede the first handle.
  CurlGlobalInit();
  return std::shared_ptr<Client>(new Client(std::move(opts), std::move(base)));
}

// Works on its own copy and overwrites parameters of the same names. Fails only when no salt can
// be drawn.
bl::Result<Params> Client::sign(Params params) const {
  if (!opts_.api_key.empty()) {
    params["apiKey"] = {opts_.api_key};
  } else {
    auto salt = RandomSalt();
    if (!salt.ok()) return salt.error();
    params["u"] = {opts_.username};
    // The password itself is never sent, only the MD5 of password and salt; a fresh salt makes the
    // token differ for each request.
    params["t"] = {Md5Hex(opts_.password + *salt)};
    params["s"] = {*salt};
  }
  params["v"] = {"1.16.1"};
  params["c"] = {opts_.client};
  params["f"] = {"json"};
  return params;
}

// Passes no destination: only the envelope's status counts.
bl::Error Client::Ping(const bl::Context& ctx) const {
  return call(ctx, "ping", {}, nullptr);
}

// Blocks until the answer is complete, the time limit passes or ctx is cancelled. Concurrent calls
// do not share a transfer, since each takes its own pair.
bl::Error Client::call(const bl::Context& ctx, std::string_view endpoint, Params params, Payload* dest) const {
  auto signed_params = sign(std::move(params));
  if (!signed_params.ok()) return bl::Error::Wrap(endpoint, signed_params.error());
  const Params& signed_ = *signed_params;  // NOLINT(readability-identifier-naming): signed is a keyword
  std::string url = fmt::format("{}/rest/{}?{}", base_, endpoint, EncodeQuery(signed_));
  // What Scrub must remove from error texts: the values sent as credentials in this request.
  std::vector<std::string> secrets;
  for (const char* k : {"t", "s", "apiKey"}) {
    if (auto it = signed_.find(k); it != signed_.end())
      secrets.insert(secrets.end(), it->second.begin(), it->second.end());
  }

  auto transport_failure = [&](bl::Error cause) {
    return bl::Error::Wrap(endpoint, CleanURLError(bl::Error::Make<URLError>("Get", url, std::move(cause))));
  };
  if (ctx.Canceled()) return transport_failure(bl::ErrCanceled);

  std::unique_ptr<Transfer> t = http_->take();
  if (!t) return transport_failure(bl::Error::New("cannot create an HTTP transfer"));
  CURL* easy = t->easy;
  // Drops the previous call's options, among them pointers to its finished Exchange, while live
  // connections survive.
  curl_easy_reset(easy);
  Exchange x;
  x.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ApplyCurlPolicy(easy, url, http_->route);
  // Covers the whole transfer, from connecting to the last body byte.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(http_->timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);

  CURLcode result = CURLE_OK;
  bool canceled = false;
  curl_multi_add_handle(t->multi, easy);
  {
    CURLM* multi = t->multi;
    // curl_multi_wakeup may be called from another thread. The block ends this scope before the
    // pair returns to the pool, so a late cancel cannot wake someone else's transfer.
    bl::OnCancelScope wake(ctx, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (ctx.Canceled()) {
        canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(t->multi, &running);
      if (mc != CURLM_OK) {
        // A multi handle failure yields no transfer result, so this code stands in and the real
        // text goes into errbuf, where the failure branch picks it up.
        result = CURLE_RECV_ERROR;
        fmt::format_to_n(errbuf, sizeof errbuf - 1, "{}", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        // Stays in force if the transfer stopped without leaving a completion message.
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* m = curl_multi_info_read(t->multi, &left)) {
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        }
        break;
      }
      // Sleeps until there is traffic, a wake-up or one second has passed; the loop then checks
      // for cancellation again.
      curl_multi_poll(t->multi, nullptr, 0, 1000, nullptr);
    }
  }
  // Also breaks off a cancelled transfer, and must precede reuse of the handle.
  curl_multi_remove_handle(t->multi, easy);
  // errbuf lives on this stack frame, while the handle lives on in the pool.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  http_->give(std::move(t));

  // The write error came from OnBody stopping at the limit, so the part received is treated as the
  // answer. A refused redirect leaves capped false and stays an error.
  if (result == CURLE_WRITE_ERROR && x.capped) result = CURLE_OK;
  if (canceled || result != CURLE_OK) {
    bl::Error cause;
    // The order matters: cancellation and a refused redirect are known more exactly here than from
    // curl's result code.
    if (canceled) {
      cause = bl::ErrCanceled;
    } else if (x.redirects.Refused()) {
      cause = bl::Error::New(std::string(kDowngradeRefused));
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      cause = bl::Errorf("timeout: no complete response within {}", DurationText(http_->timeout));
    } else {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      cause = bl::Error::New(CleanCurlText(Scrub(std::move(text), secrets)));
    }
    // Before the final headers the request itself failed, and the error names the URL; after them
    // only reading broke off.
    if (!x.headers_done) return transport_failure(cause);
    return bl::Wrapf(cause, "{}: reading response: {}", endpoint, cause.Text());
  }

  if (x.status != 200) {
    // Both the reason phrase and the body are the server's words.
    std::string body = SanitizeServerText(Scrub(std::string(TrimSpace(x.body)), secrets));
    // Reads like "ping: HTTP 404 Not Found: " and then the body. Other 2xx codes end here too.
    return bl::Errorf("{}: HTTP {}: {}", endpoint, SanitizeServerText(x.status_text), body);
  }

  // OnBody never ran for an empty body, so its padding has not been reserved yet.
  if (x.body.capacity() < x.body.size() + simdjson::SIMDJSON_PADDING) {
    x.body.reserve(x.body.size() + simdjson::SIMDJSON_PADDING);
  }
  json::Response r = json::DecodeResponse(x.body.data(), x.body.size(), dest);
  switch (r.kind) {
    case json::Response::kInvalidJSON: return bl::Wrapf(r.err, "{}: invalid JSON: {}", endpoint, r.err.Text());
    case json::Response::kMissing: return bl::Errorf("{}: missing subsonic-response", endpoint);
    case json::Response::kBadEnvelope:
      return bl::Wrapf(r.err, "{}: invalid response envelope: {}", endpoint, r.err.Text());
    case json::Response::kOK:
      // The envelope was good but the payload did not decode.
      if (r.err) return bl::Wrapf(r.err, "{}: decoding payload: {}", endpoint, r.err.Text());
      return {};
    case json::Response::kFailed: break;
  }
  if (r.envelope.error) {
    // Keeps the server's code in the error, which is what IsInvalidAPIKey looks for.
    return bl::Error::Make<Error>(r.envelope.error->code, Scrub(r.envelope.error->message, secrets));
  }
  // A failed status with no error object: the status word is all there is to report.
  return bl::Errorf("{}: status {}", endpoint, Quote(SanitizeServerText(r.envelope.status)));
}

}  // namespace bl::subsonic
