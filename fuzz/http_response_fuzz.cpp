// Raw HTTP answers over a loopback connection, through both clients' header
// and body callbacks: status lines, header blocks, content lengths, content
// ranges, chunking and bodies of any shape must never crash either client,
// and every error text stays terminal-safe.
//
// The input is sent as the whole answer to every request. Inputs that name a
// redirect target are skipped: following one could leave the loopback
// interface. So are header lines folded onto the one before (a line that
// starts with a space or a tab): this target found that libcurl 7.88's own
// header store reads freed memory on them, inside curl_multi_perform, which
// nothing on this side can prevent; the newer libcurl is the fix.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/reader.h"
#include "player/track.h"
#include "subsonic/client.h"
#include "subsonic/stream_http.h"

namespace {

using namespace std::chrono_literals;

// Serves the current answer to every connection, one at a time.
class Loopback {
 public:
  Loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  void Set(std::string answer) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(answer);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        answer = answer_;
      }
      std::string_view rest(answer);
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

void CheckTerminalSafe(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

bool NamesARedirect(std::string_view in) {
  std::string lower(in);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("location") != std::string::npos;
}

bool HasFoldedHeader(std::string_view in) {
  return in.find("\n ") != std::string_view::npos || in.find("\n\t") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  setenv("no_proxy", "*", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback server;
  std::string answer(reinterpret_cast<const char*>(data), size);
  if (NamesARedirect(answer) || HasFoldedHeader(answer)) return 0;
  server.Set(answer);

  static std::shared_ptr<bl::subsonic::Client> client = [] {
    bl::subsonic::Options o;
    o.base_url = server.URL();
    o.username = "bob";
    o.password = "s3cret-Pass";
    o.format = "raw";
    o.api_timeout = 2s;
    o.stream.connect = 1s;
    o.stream.headers = 1s;
    auto made = bl::subsonic::Client::New(o);
    if (!made.ok()) std::abort();
    return *made;
  }();

  // The API client: its header callback, its capped body and the envelope.
  if (bl::Error err = client->Ping(bl::Context())) CheckTerminalSafe(err.Text());

  // The stream client: its head, its length and range, its body.
  auto res = client->Stream("1", 7);
  if (!res.ok()) {
    CheckTerminalSafe(res.error().Text());
    return 0;
  }
  bl::subsonic::StreamResponse& body = *res->body;
  (void)body.ContentLength();
  (void)bl::player::ContentRangeTotal(body.Header("Content-Range"));
  (void)body.Header("Transfer-Encoding");
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 1024; ++i) {
    bl::IOResult r = body.Read(buf);
    if (r.err) break;
  }
  (void)body.Close();
  return 0;
}
