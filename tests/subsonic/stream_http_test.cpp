// The streaming HTTP client against a hand-written loopback server, which
// can misbehave on purpose: stall before or after the head, cut a body
// short, or send far more than the client is ready to hold.
#include "subsonic/stream_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/reader.h"
#include "subsonic/url.h"
#include "support/raw_server.h"

namespace bl::subsonic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bl::testing::RawServer;

// Bytes that differ from one offset to the next, so a lost or repeated
// piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // i * 31 alone would repeat every 256 bytes. With i / 251 added, bytes 256 apart differ by 1 or
  // 2, and the whole repeats after 251 * 256 = 64256 bytes, which is not the 65536 used as a piece
  // size further down.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return s;
}

// Reads to the end; returns the bytes and the error that ended the reading.
std::pair<std::string, Error> Drain(Reader& r, size_t chunk = 8192) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    IOResult res = r.Read(buf);
    // Appends before looking at the error, so bytes that come together with an error are kept.
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) return {out, res.err};
    if (res.n == 0) ADD_FAILURE() << "Read returned 0 bytes without an error";
  }
}

TEST(StreamHttpClient, ResponseHeadAndBody) {
  const std::string body = Pattern(100000);
  struct Case {
    std::string name;
    std::string head;  // status line and headers, without the blank line
    std::string wire;  // body as sent
    int status;
    std::string status_text;
    int64_t length;
    std::string content_range;
    std::string want_body;
  };
  std::string chunked;
  // HTTP writes chunk sizes in hexadecimal, so 7000 goes out as 1b58. The 100000 bytes make 14
  // full chunks and a last one of 2000.
  for (size_t off = 0; off < body.size(); off += 7000) {
    std::string part = body.substr(off, 7000);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  // The chunk of size zero marks the end; without it the body would count as cut short.
  chunked += "0\r\n\r\n";
  // A length of -1 means the server announced none. The status text is the server's own wording,
  // not one looked up from the number, as the 416 row shows. The range row sends its header name
  // in lower case to prove that lookup ignores case, and the last row expects the interim 100 head
  // to be skipped.
  const std::vector<Case> cases = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 100000", body, 200, "200 OK", 100000, "", body},
      {"range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 99000\r\ncontent-range: bytes 1000-99999/100000",
       body.substr(1000), 206, "206 Partial Content", 99000, "bytes 1000-99999/100000", body.substr(1000)},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9", "not found", 404, "404 Not Found", 9, "",
       "not found"},
      {"past the end", "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Length: 0", "", 416,
       "416 Requested Range Not Satisfiable", 0, "", ""},
      {"chunked, no length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked, 200, "200 OK", -1, "", body},
      {"until close, no length", "HTTP/1.1 200 OK\r\nConnection: close", body, 200, "200 OK", -1, "", body},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5", "hello", 200, "200 OK",
       5, "", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](RawServer&, int fd, const std::string&) { RawServer::Send(fd, c.head + "\r\n\r\n" + c.wire); });
    StreamHttpClient client;
    auto resp = client.Get(srv.URL("/rest/stream?id=1"), {});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    // The first star unwraps the result and the second the pointer it holds, so r is valid only
    // while resp lives.
    StreamResponse& r = **resp;
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.StatusText(), c.status_text);
    EXPECT_EQ(r.ContentLength(), c.length);
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    EXPECT_EQ(r.Header("CONTENT-RANGE"), c.content_range);
    EXPECT_EQ(r.Header("X-Absent"), "");
    // Reads of 3000 bytes do not line up with the 7000-byte chunks, so pieces have to be split and
    // joined correctly.
    auto [got, err] = Drain(r, 3000);
    EXPECT_TRUE(err.Is(ErrEOF)) << err.Text();
    EXPECT_EQ(got.size(), c.want_body.size());
    EXPECT_TRUE(got == c.want_body);
    // The end stays the end.
    uint8_t b[4];
    EXPECT_TRUE(r.Read(b).err.Is(ErrEOF));
  }
}

TEST(StreamHttpClient, SendsGivenHeadersAndNoProxy) {
  RawServer srv([](RawServer&, int fd, const std::string&) {
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // A proxy in the environment must not be used: it does not exist.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // Created after the variables are set, so it would meet them whether they are read at creation
  // or at each request. They belong to the whole process and are cleared again before the later
  // tests.
  StreamHttpClient client;
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {"Range: bytes=1234-"}}) {
    auto resp = client.Get(srv.URL("/rest/stream?id=a%20b"), headers);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    // Draining each body before the next Get keeps the requests in order, which the indexes into
    // heads below rely on.
    EXPECT_EQ(Drain(**resp).first, "ok");
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 2u);
  // The path and query must go out as given: %20 may be neither decoded nor encoded again.
  EXPECT_TRUE(heads[0].starts_with("GET /rest/stream?id=a%20b HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("\r\nRange: bytes=1234-\r\n"), std::string::npos) << heads[1];
}

TEST(StreamHttpClient, BodyCutShortIsAnError) {
  const std::string body = Pattern(50000);
  struct Case {
    std::string name;
    std::string wire;
  };
  // Both rows promise 100000 bytes and deliver 50000, one through Content-Length and one through a
  // single chunk announced as 186a0 in hexadecimal.
  const std::vector<Case> cases = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 100000) + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](RawServer&, int fd, const std::string&) { RawServer::Send(fd, c.wire); });
    StreamHttpClient client;
    auto resp = client.Get(srv.URL("/s"), {});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto start = Clock::now();
    auto [got, err] = Drain(**resp);
    EXPECT_LT(Clock::now() - start, 5s);
    // What did arrive has to be handed over in full before the error is reported.
    EXPECT_TRUE(got == body) << got.size();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrUnexpectedEOF)) << err.Text();
  }
}

// A loopback listener that never accepts, its queue filled up: a further
// connection attempt gets no answer at all, as from a host that is down.
class Unanswering {
 public:
  Unanswering() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one on bind; getsockname then writes it into
    // addr, which the fillers below connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a filler that finds the queue full would otherwise hold up the
      // constructor in connect.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // connect returns before the handshake is done, so this gives the queue time to fill before a
    // test tries to get in.
    std::this_thread::sleep_for(100ms);
  }
  ~Unanswering() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(StreamHttpClient, TransportFailuresAreURLErrors) {
  // Connects, then never answers: the head timeout ends the request.
  RawServer stall([](RawServer& srv, int, const std::string&) { srv.WaitStop(30s); });
  Unanswering down;
  struct Case {
    std::string name;
    std::string url;
    StreamTimeouts timeouts;
    std::string cause;  // part of the cause's text, in lower case
  };
  // The first timeout limits connecting and the second the wait for the head. Both timeout rows
  // set the limit under test to 300 ms and the other to at least 2000 ms, so the 2 s bound below
  // holds only if the right one fires. An empty cause matches every text.
  const std::vector<Case> cases = {
      {"head timeout",
       stall.URL("/rest/stream?id=1&t=tok&s=salt"),
       {2000ms, 300ms},
       "timeout awaiting response headers"},
      {"connect timeout", down.URL("/rest/stream?id=1"), {300ms, 5000ms}, "timeout"},
      {"refused", "http://127.0.0.1:1/rest/stream?id=1", {2000ms, 5000ms}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHttpClient client(c.timeouts);
    auto start = Clock::now();
    auto resp = client.Get(c.url, {});
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_LT(took, 2s);
    const URLError* ue = resp.error().As<URLError>();
    ASSERT_NE(ue, nullptr) << resp.error().Text();
    EXPECT_EQ(ue->Op(), "Get");
    // At this level the error keeps the URL unchanged, with t and s in it. Hiding them is the work
    // of the client built on top.
    EXPECT_EQ(ue->URL(), c.url);
    std::string cause = ue->Cause().Text();
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(cause.begin(), cause.end(), cause.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(cause.find(c.cause), std::string::npos) << ue->Cause().Text();
  }
  // The stalling server did receive a request, so its case failed while waiting for the head and
  // not while connecting.
  EXPECT_GE(stall.Heads().size(), 1u);
}

TEST(StreamHttpClient, NoTimeAfterTheHeadAndCloseUnblocksRead) {
  RawServer srv([](RawServer& srv, int fd, const std::string&) {
    // Three of the announced 1000 bytes are sent and the connection then stays open, so the client
    // sees neither more data nor an end.
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    srv.WaitStop(60s);
  });
  StreamHttpClient client(StreamTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  auto resp = client.Get(srv.URL("/s"), {});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  StreamResponse& r = **resp;
  uint8_t buf[16];
  // Read returns the three bytes at hand and does not wait to fill all 16.
  IOResult first = r.Read(buf);
  EXPECT_EQ(first.n, 3u);
  EXPECT_FALSE(first.err);

  // The next Read blocks well past both timeouts, then Close ends it.
  std::atomic<bool> returned{false};
  // The task shares buf and r by reference, so this thread leaves buf alone until the task has
  // returned.
  auto pending = std::async(std::launch::async, [&] {
    IOResult res = r.Read(buf);
    returned = true;
    return res;
  });
  EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout);
  EXPECT_FALSE(returned.load());
  auto start = Clock::now();
  EXPECT_FALSE(r.Close());
  // Checked before get(), which has no time limit and would hang along with a Read that Close
  // failed to wake.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 500ms);
  IOResult res = pending.get();
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err.Is(ErrBodyClosed)) << res.err.Text();
  // Reading after Close and closing again are harmless.
  EXPECT_TRUE(r.Read(buf).err.Is(ErrBodyClosed));
  EXPECT_FALSE(r.Close());
}

TEST(StreamHttpClient, SlowReaderKeepsMemoryBounded) {
  // 24 MiB, or 25165824 bytes, chosen to be far more than the socket buffers and the client's own
  // buffer take together.
  constexpr size_t kSize = 24 << 20;
  const std::string body = Pattern(kSize);
  // Written by the server's handler and read by the test while the transfer runs, hence atomic.
  std::atomic<size_t> sent{0};
  RawServer srv([&](RawServer&, int fd, const std::string&) {
    RawServer::Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize));
    for (size_t off = 0; off < kSize; off += 65536) {
      // Send fails once the client is gone, and the count grows only after a piece was accepted.
      if (!RawServer::Send(fd, std::string_view(body).substr(off, 65536))) return;
      sent += std::min<size_t>(65536, kSize - off);
    }
  });
  StreamHttpClient client;
  auto resp = client.Get(srv.URL("/big"), {});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  StreamResponse& r = **resp;
  // Let the server push as much as the network will take before reading:
  // the transfer is held back, so the kernel's socket buffers fill and the
  // server stops well short of the whole body.
  std::this_thread::sleep_for(300ms);
  // With no reader, a client that kept on receiving would let the server pass 12 MiB and fail
  // here.
  EXPECT_LT(sent.load(), kSize / 2);
  std::string got;
  got.reserve(kSize);
  std::vector<uint8_t> buf(1000);
  for (int i = 0;; ++i) {
    IOResult res = r.Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      EXPECT_TRUE(res.err.Is(ErrEOF)) << res.err.Text();
      break;
    }
    // Pauses on the first read and after every further 4096. Reads of at most 1000 bytes need at
    // least 25166 rounds, so there are at least seven pauses in which the buffer can fill and the
    // transfer has to stop and resume.
    if (i % 4096 == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_GT(r.BufferHighWater(), 0u);
  // libcurl hands over at most CURL_MAX_WRITE_SIZE bytes at a time, so a buffer just below its
  // limit may grow past it by one such piece.
  EXPECT_LE(r.BufferHighWater(), kStreamBufferSize + CURL_MAX_WRITE_SIZE);
}

TEST(StreamHttpClient, SeveralStreamsAtOnce) {
  // The head starts with "GET /", five characters, so the number runs from index 5 to the next
  // space: "GET /300000 HTTP/1.1" gives 300000.
  RawServer srv([](RawServer&, int fd, const std::string& head) {
    // The body is the pattern, sized by the path: /n
    size_t n = std::stoul(head.substr(5, head.find(' ', 5) - 5));
    std::string body = Pattern(n);
    RawServer::Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n) + body);
  });
  StreamHttpClient client;
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on while the task runs. The futures are kept in
    // jobs, since dropping one would wait for its task and run the streams one after another.
    jobs.push_back(std::async(std::launch::async, [&, i] {
      // Sizes run from 300000 to 688885 and no two are equal, so a body delivered to the wrong
      // stream fails the comparison by its length.
      size_t n = 300000 + static_cast<size_t>(i) * 77777;
      auto resp = client.Get(srv.URL(fmt::format("/{}", n)), {});
      // Returns false instead of asserting, as ASSERT cannot be used in a lambda that returns a
      // value; the loop at the end turns it into a test failure.
      if (!resp.ok()) return false;
      auto [got, err] = Drain(**resp, 1000 + static_cast<size_t>(i) * 500);
      return err.Is(ErrEOF) && got == Pattern(n);
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.get());
}

}  // namespace
}  // namespace bl::subsonic
