// A server that means harm: its words must never drive the terminal, its
// redirects must never lead a request off https or out of http, and the
// connections it is reached by must never leak into child processes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/reader.h"
#include "subsonic/client.h"
#include "subsonic/curl_internal.h"
#include "support/fake_server.h"
#include "support/raw_server.h"

namespace bl::subsonic {
namespace {

using bl::testing::FakeServer;
using bl::testing::RawServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Uses EXPECT because ASSERT can only return from a void function. A failure yields a null
// pointer, so callers assert on the client before using it.
std::shared_ptr<Client> MustNew(const std::string& url, const std::string& format = "") {
  Options o;
  o.base_url = url;
  o.username = "bob";
  o.password = "s3cret-Pass";
  o.format = format;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Nothing in text may reach a terminal as a control: no C0 or C1 control,
// no ESC, no bidirectional override.
void ExpectTerminalSafe(const std::string& text) {
  // The byte must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as controls. Line breaks and tabs are refused too.
  for (unsigned char c : text) {
    EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte " << int(c) << " in " << text;
  }
  // These are the UTF-8 forms of U+009B, the one-character equivalent of ESC [, and of U+202E,
  // which reverses the direction of the text after it.
  EXPECT_THAT(text, Not(HasSubstr("\xC2\x9B")));
  EXPECT_THAT(text, Not(HasSubstr("\xE2\x80\xAE")));
}

// Answers every request with the given status line, then a body.
RawServer::Handler Answer(std::string status_line, std::string body = "") {
  // Both strings are captured by value, since the handler runs after this function has returned.
  return [status_line, body](RawServer&, int fd, const std::string&) {
    // The status line is sent byte for byte, so control characters in it really reach the client.
    // Content-Length is taken from the body, so the two cannot disagree.
    RawServer::Send(fd, status_line + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
  };
}

TEST(HostileServer, ItsTextsAreEscapedAndCut) {
  // The first sequence sets a terminal's window title, the second turns its text red.
  const std::string title = "\x1B]0;pwned\x07";
  const std::string colour = "\x1B[31m";
  const std::string rlo = "\xE2\x80\xAE";
  struct Case {
    std::string name;
    RawServer::Handler handler;
    std::string want;  // the exact error text
  };
  // The controls are written as JSON escapes and come into being only when the message is decoded,
  // so escaping the raw body would miss them.
  const std::string envelope = R"({"subsonic-response":{"status":"failed","error":{"code":40,"message":")" +
                               std::string("\\u001b]0;pwned\\u0007\\u001b[31mWrong\\u202e") + R"("}}})";
  // An envelope with an error code is reported by that code, an HTTP failure by its status, reason
  // and body. A line break in a body becomes a visible \n, which keeps the error on one line. The
  // unknown envelope status is escaped and then quoted, hence its doubled backslash.
  const std::vector<Case> cases = {
      {"envelope message", Answer("HTTP/1.1 200 OK", envelope),
       "subsonic error 40: \\x1b]0;pwned\\x07\\x1b[31mWrong\\u202e"},
      {"reason phrase", Answer("HTTP/1.1 401 " + title + "Nope" + rlo, "denied"),
       "ping: HTTP 401 \\x1b]0;pwned\\x07Nope\\u202e: denied"},
      {"error body", Answer("HTTP/1.1 500 Internal Server Error", colour + "boom\nconfig: ok"),
       "ping: HTTP 500 Internal Server Error: \\x1b[31mboom\\nconfig: ok"},
      {"envelope status", Answer("HTTP/1.1 200 OK", R"({"subsonic-response":{"status":"\u001b[2J"}})"),
       "ping: status \"\\\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is declared before the client and so outlives it.
    RawServer srv(c.handler);
    auto cl = MustNew(srv.URL());
    ASSERT_TRUE(cl);
    bl::Error err = cl->Ping(Context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    ExpectTerminalSafe(err.Text());
  }
}

TEST(HostileServer, AHugeErrorBodyBecomesOneShortLine) {
  FakeServer srv;
  // The body is 15 MiB of x with the line break and escape sequence at its very end.
  srv.Reply("/rest/ping", 500, std::string(15 << 20, 'x') + "\n\x1B[2J", "text/plain");
  auto cl = MustNew(srv.URL());
  ASSERT_TRUE(cl);
  bl::Error err = cl->Ping(Context());
  ASSERT_TRUE(err);
  const std::string prefix = "ping: HTTP 500 Internal Server Error: ";
  // 512 bytes of the body are kept and an ellipsis (E2 80 A6) marks the cut, so the tail never
  // shows.
  EXPECT_EQ(err.Text(), prefix + std::string(512, 'x') + "\xE2\x80\xA6");
}

TEST(HostileServer, StreamStatusIsEscaped) {
  RawServer srv(Answer("HTTP/1.1 404 \x1B]2;title\x07gone\xC2\x9B", "x"));
  auto cl = MustNew(srv.URL(), "raw");
  ASSERT_TRUE(cl);
  auto res = cl->Stream("1", 0);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "stream failed: HTTP 404 \\x1b]2;title\\x07gone\\u009b");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied because the pointer from getenv may not survive the setenv below. A
  // null value means the variable is removed for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An absent variable is removed again rather than set to an empty string, which programs can
  // tell apart.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not a copy: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostileServer, ProxyCredentialsNeverShow) {
  struct Case {
    const char* var;
    const char* proxy;
  };
  // These schemes make the request fail with a text that names the proxy. The last row has a user
  // name without a password, which must be hidden as well.
  const Case cases[] = {
      {"http_proxy", "ftp://bob:ProxyPassw0rd@x:3128"},
      {"HTTP_PROXY", "ftp://bob:ProxyPassw0rd@x:3128"},
      {"http_proxy", "gopher://ProxyPassw0rd@x:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    // All four variables are cleared first so that the machine's own proxy settings cannot decide
    // the result. Destruction runs in reverse order: the row's variable goes back to unset before
    // the original values return.
    ScopedEnv lower("http_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", nullptr);
    ScopedEnv all("ALL_PROXY", nullptr);
    ScopedEnv all_lower("all_proxy", nullptr);
    ScopedEnv set(c.var, c.proxy);
    // Names under .invalid never resolve, so a request that skipped the proxy would still fail,
    // but without naming x:3128.
    auto cl = MustNew("http://music.invalid:4533");
    ASSERT_TRUE(cl);
    bl::Error err = cl->Ping(Context());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("x:3128")) << "the proxy is still named";
    EXPECT_THAT(err.Text(), Not(HasSubstr("ProxyPassw0rd")));
  }
}

TEST(CleanCurlText, RemovesUserInformationFromEveryURL) {
  struct Case {
    std::string in, want;
  };
  // User information ends at the last @ before the host, so a@b@c leaves c. Text without a full
  // URL passes unchanged, even when it contains ://, and control characters are escaped in the
  // same step.
  const Case cases[] = {
      {"Unsupported proxy scheme for 'ftp://bob:ProxyPassw0rd@x:3128'", "Unsupported proxy scheme for 'ftp://x:3128'"},
      {"a http://u:p@h/p?q=1 and https://v@w:1 end", "a http://h/p?q=1 and https://w:1 end"},
      {"weird http://a@b@c/x", "weird http://c/x"},
      {"Could not resolve host: music.invalid", "Could not resolve host: music.invalid"},
      {"no scheme :// here", "no scheme :// here"},
      {"ends with ://", "ends with ://"},
      {"control \x1B[31m", "control \\x1b[31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanCurlText(c.in), c.want) << c.in;
}

TEST(Redirects, DowngradeDecision) {
  struct Case {
    std::string from, location;
    bool want;
  };
  const Case cases[] = {
      {"https://h/rest/ping?x", "http://evil/rest/ping", true},
      {"https://h/rest/ping", "HTTP://evil/", true},
      {"HTTPS://h/", " http://evil/", true},
      {"https://h/", "http:evil", true},
      {"https://h/", "https://other/", false},
      {"https://h/", "/rest/ping", false},
      {"https://h/", "//other/rest", false},
      {"https://h/", "ftp://other/", false},  // refused as a protocol, not as a downgrade
      {"http://h/", "http://other/", false},
      {"http://h/", "https://other/", false},
      {"https://h/", "rest/ping?a=http://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDowngrade(c.from, c.location), c.want) << c.from << " -> " << c.location;
}

// A server whose /hop/<n> redirects to /hop/<n-1> and whose /hop/0 (and
// the API's and stream's own paths) answer normally.
void ServeHops(FakeServer& srv, const std::string& body) {
  // Goes past the eleven hops the test needs, so a chain that is too long fails by the client's
  // limit and not by a missing path.
  for (int n = 0; n <= 12; ++n) {
    srv.Handle("/hop/" + std::to_string(n) + "/rest/ping", [n, &srv](const httplib::Request& req,
                                                                     httplib::Response& res) {
      if (n == 0) {
        res.set_content(R"({"subsonic-response":{"status":"ok"}})", "application/json");
        return;
      }
      res.status = 302;
      // target carries the query and path does not. The last 10 characters of path are /rest/ping,
      // so the cut keeps that and the query: /hop/3/rest/ping?a=1 leads to /hop/2/rest/ping?a=1.
      res.set_header("Location", srv.URL() + "/hop/" + std::to_string(n - 1) + req.target.substr(req.path.size() - 10));
    });
    srv.Handle("/hop/" + std::to_string(n) + "/rest/stream",
               [n, body](const httplib::Request& req, httplib::Response& res) {
                 if (n == 0) {
                   res.set_content(body, "audio/mpeg");
                   return;
                 }
                 // Odd hops answer 302 and even ones 307, so one chain mixes both codes.
                 res.status = n % 2 ? 302 : 307;
                 // Here the location has no host and must be resolved against the current URL; the
                 // ping handler sends a full one. 12 is the length of /rest/stream.
                 res.set_header("Location", "/hop/" + std::to_string(n - 1) + req.target.substr(req.path.size() - 12));
               });
  }
}

TEST(Redirects, CallsAndStreamsFollowUpToTen) {
  const std::string body(100000, 'a');
  FakeServer srv;
  ServeHops(srv, body);
  struct Case {
    int hops;
    bool ok;
  };
  // The hop number is also the number of redirects, since /hop/0 answers directly. 10 and 11 stand
  // on either side of the limit.
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.hops);
    auto cl = MustNew(srv.URL() + "/hop/" + std::to_string(c.hops), "raw");
    ASSERT_TRUE(cl);
    bl::Error err = cl->Ping(Context());
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.Text();
    auto res = cl->Stream("1", 0);
    if (!c.ok) {
      ASSERT_FALSE(res.ok());
      // The error names the URL that was requested, which carries the login parameters, so the
      // value of s must be replaced.
      EXPECT_THAT(res.error().Text(), StartsWith("stream: Get "));
      EXPECT_THAT(res.error().Text(), HasSubstr("s=redacted"));
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().Text();
    // The status has to be that of the final answer, not of a redirect on the way.
    EXPECT_EQ(res->body->Status(), 200);
    auto all = ReadAll(*res->body);
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_EQ(all->size(), body.size());
  }
}

TEST(Redirects, OnlyHttpAndHttpsAreFollowed) {
  // The file target would make the client read a local file if it were followed.
  for (const char* target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(target);
    FakeServer srv;
    for (const char* path : {"/rest/ping", "/rest/stream"}) {
      srv.Handle(path, [target](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", target);
      });
    }
    auto cl = MustNew(srv.URL(), "raw");
    ASSERT_TRUE(cl);
    bl::Error err = cl->Ping(Context());
    ASSERT_TRUE(err);
    // The refusal is reported as a failed request, not as an HTTP 302 answer.
    EXPECT_THAT(err.Text(), StartsWith("ping: Get "));
    auto res = cl->Stream("1", 0);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Text(), StartsWith("stream: Get "));
  }
}

// The descriptors of this process's sockets connected to port.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  // On Linux this directory has one entry for each open descriptor, named by its number.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    // getpeername overwrites the length, so it is set afresh for each descriptor.
    socklen_t len = sizeof peer;
    // The call fails for files and for listening sockets, which drops them. The server's own ends
    // live in this process too, but their peer port is the client's, so only the client's ends
    // match. The port arrives in network byte order.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

TEST(Sockets, AreClosedOnExec) {
  FakeServer srv;
  srv.ReplyOK("/rest/ping");
  // The stream sends four bytes at a time and keeps going, so its connection is still open when
  // the descriptors are examined.
  srv.Handle("/rest/stream", [&srv](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/mpeg", [&srv](size_t, httplib::DataSink& sink) {
      sink.write("abcd", 4);
      return srv.SleepUnlessStopped(50ms);
    });
  });
  auto cl = MustNew(srv.URL(), "raw");
  ASSERT_TRUE(cl);
  ASSERT_FALSE(cl->Ping(Context()));  // its connection stays in the pool
  auto res = cl->Stream("1", 0);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::vector<int> fds = SocketsTo(srv.Port());
  // Without this check an empty list would let the loop below pass with nothing tested.
  EXPECT_GE(fds.size(), 2u) << "the pooled API connection and the stream";
  // Without this flag a program started by exec would inherit the connection.
  for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  // Closed only now, because closing earlier could remove the descriptor under test.
  EXPECT_FALSE(res->body->Close());
}

}  // namespace
}  // namespace bl::subsonic
