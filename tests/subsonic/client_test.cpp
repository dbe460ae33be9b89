/*
 * Runs the Subsonic client over real HTTP against a FakeServer in the same process. Most tests
 * script a reply for a path, build a client from TokenOptions through MustNew, make a call, then
 * check the returned error and the requests the server recorded. An error object is true when it
 * holds a failure, so ASSERT_FALSE on a call means that it succeeded. Error texts are compared
 * closely because they reach the user, and ExpectNoSecrets searches them for the credentials held
 * and sent. Time and cancel tests use server delays far longer than the client's limit, so a quick
 * return can only be the client's doing.
 */
#include "subsonic/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "subsonic/url.h"
#include "support/fake_server.h"
#include "support/fixtures.h"

namespace bl::subsonic {
namespace {

using bl::testing::FakeServer;
using bl::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ExpectNoSecrets looks for these two as plain substrings, so neither may occur in ordinary error
// text.
constexpr const char* kPassword = "s3cret-Pass";
constexpr const char* kAPIKey = "key-0123456789abcdef";

// Computes the digest apart from the client, as two lowercase hex digits for each byte. The
// padding matters: byte 10 must give "0a", not "a", to reach 32 characters.
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// and null returned. Callers must check the pointer before using it.
std::shared_ptr<Client> MustNew(Options o) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Leaves api_key empty, which selects the token scheme. A test that sets a key on top of these
// options gets the key scheme, although user and password are still there.
Options TokenOptions(const std::string& url) {
  Options o;
  o.base_url = url;
  o.username = "bob";
  o.password = kPassword;
  return o;
}

// No secret the client holds or sent may appear in an error text.
void ExpectNoSecrets(const std::string& text, const std::vector<RecordedRequest>& sent) {
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kPassword))) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kAPIKey))) << text;
  for (const auto& r : sent) {
    for (const char* k : {"t", "s", "apiKey"}) {
      // An empty value counts as a substring of any text, so parameters the request did not carry
      // are skipped.
      if (r.HasParam(k)) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr(r.Param(k)))) << k << " in " << text;
      }
    }
  }
}

TEST(ClientNew, NormalisesAndValidates) {
  struct Case {
    std::string url{}, user{}, pass{}, key{}, format{};
    std::string want_base{};  // when empty, want_err applies
    std::string want_err{};
    // Also the result expected when a case leaves the format empty.
    std::string want_format = "mp3";
  };
  // A missing scheme becomes http, while query, fragment and trailing slashes are dropped. One
  // final "rest" segment is removed, and only one: /rest/rest keeps /rest, and /rest/x stays
  // whole. Formats are trimmed and lowercased before they are checked. An API key makes user and
  // password unnecessary, and a password inside a malformed URL is redacted in the error.
  const std::vector<Case> cases = {
      {"", "u", "p", "", "", "", "server URL is empty"},
      {"  \t ", "u", "p", "", "", "", "server URL is empty"},
      {"localhost:4533", "u", "p", "", "", "http://localhost:4533"},
      {"  http://music.example:4533  ", "u", "p", "", "", "http://music.example:4533"},
      {"HTTPS://music.example", "u", "p", "", "", "https://music.example"},
      {"http://h/rest", "u", "p", "", "", "http://h"},
      {"http://h/rest/", "u", "p", "", "", "http://h"},
      {"http://h///", "u", "p", "", "", "http://h"},
      {"http://h/music/rest/", "u", "p", "", "", "http://h/music"},
      {"http://h/rest/rest", "u", "p", "", "", "http://h/rest"},
      {"http://h/rest/x", "u", "p", "", "", "http://h/rest/x"},
      {"http://h:4533/sub/?u=x&p=y#frag", "u", "p", "", "", "http://h:4533/sub"},
      {"ftp://h", "u", "p", "", "", "", "unsupported URL scheme \"ftp\""},
      {"http://", "u", "p", "", "", "", "server URL has no host"},
      {"http:///music", "u", "p", "", "", "", "server URL has no host"},
      {"http://h:abc", "u", "p", "", "", "",
       "invalid server URL: parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://a b/", "u", "p", "", "", "",
       "invalid server URL: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://bob:hunter2@h:x/", "u", "p", "", "", "",
       "invalid server URL: parse \"http://bob:redacted@h:x/\": invalid port \":x\" after host"},
      {"http://h", "", "p", "", "", "", "username is empty"},
      {"http://h", "u", "", "", "", "", "password is empty"},
      {"http://h", "", "", "k", "", "http://h"},
      {"http://h", "u", "p", "", " FLAC ", "http://h", "", "flac"},
      {"http://h", "u", "p", "", "Raw", "http://h", "", "raw"},
      {"http://h", "u", "p", "", "ogg", "", "unsupported streaming format \"ogg\""},
      {"http://h", "u", "p", "", " OGG ", "", "unsupported streaming format \"ogg\""},
  };
  for (const auto& c : cases) {
    Options o;
    o.base_url = c.url;
    o.username = c.user;
    o.password = c.pass;
    o.api_key = c.key;
    o.format = c.format;
    auto r = Client::New(o);
    if (c.want_base.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Text(), c.want_err) << c.url;
      // A refused configuration has no client to inspect.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Text();
    EXPECT_EQ((*r)->base(), c.want_base) << c.url;
    EXPECT_EQ((*r)->opts().format, c.want_format) << c.format;
    // No case sets a client name, so this is the default.
    EXPECT_EQ((*r)->opts().client, "brassleaf");
  }
}

TEST(ClientSign, TokenSchemeWithFreshSaltPerRequest) {
  FakeServer srv;
  srv.ReplyOK("/rest/ping");
  auto c = MustNew(TokenOptions(srv.URL()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Ping(Context()));
  // The second call is there for comparison: its salt and token must differ from the first.
  ASSERT_FALSE(c->Ping(Context()));
  auto reqs = srv.RequestsTo("/rest/ping");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    std::string salt = r.Param("s");
    EXPECT_THAT(salt, ::testing::MatchesRegex("[0-9a-f]{16}"));
    // The token is the MD5 of password followed by salt, recomputed from the salt the server saw.
    EXPECT_EQ(r.Param("t"), Md5Hex(std::string(kPassword) + salt));
    EXPECT_EQ(r.Param("u"), "bob");
    EXPECT_EQ(r.Param("v"), "1.16.1");
    EXPECT_EQ(r.Param("c"), "brassleaf");
    EXPECT_EQ(r.Param("f"), "json");
    EXPECT_FALSE(r.HasParam("p"));
    EXPECT_FALSE(r.HasParam("apiKey"));
    // The six are u, t, s, v, c and f; the count rules out any further parameter.
    EXPECT_EQ(r.params.size(), 6u);
    // Names in ascending order, each once.
    EXPECT_EQ(r.RawQuery(), fmt::format("c=brassleaf&f=json&s={}&t={}&u=bob&v=1.16.1", salt, r.Param("t")));
  }
  EXPECT_NE(reqs[0].Param("s"), reqs[1].Param("s"));
  EXPECT_NE(reqs[0].Param("t"), reqs[1].Param("t"));
}

TEST(ClientSign, APIKeyReplacesUserAndToken) {
  FakeServer srv;
  srv.ReplyOK("/rest/ping");
  Options o;
  // The trailing /rest/ must be removed from the base, or the path below would be /rest/rest/ping.
  o.base_url = srv.URL() + "/rest/";
  o.api_key = kAPIKey;
  o.client = "tester";
  auto c = MustNew(o);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Ping(Context()));
  auto r = srv.LastRequest();
  EXPECT_EQ(r.path, "/rest/ping");
  // Comparing the whole query also proves that no user, token or salt goes along with the key.
  EXPECT_EQ(r.RawQuery(), fmt::format("apiKey={}&c=tester&f=json&v=1.16.1", kAPIKey));
}

TEST(ClientSign, ReplacesCallerValues) {
  auto c = MustNew(TokenOptions("http://h"));
  ASSERT_TRUE(c);
  // Signing alone sends nothing. The caller's two values for u must be replaced, not added to,
  // while id, which signing does not use, passes through.
  Params p = *c->sign({{"u", {"mallory", "eve"}}, {"f", {"xml"}}, {"id", {"7"}}});
  EXPECT_EQ(p["u"], std::vector<std::string>{"bob"});
  EXPECT_EQ(p["f"], std::vector<std::string>{"json"});
  EXPECT_EQ(p["id"], std::vector<std::string>{"7"});
  // Names are sorted, and values under one name keep their order. A space becomes a plus sign, the
  // marks !*'() are escaped, and é turns into its two UTF-8 bytes.
  EXPECT_EQ(EncodeQuery({{"b", {"x y", "é&="}}, {"a", {"-_.~!*'()"}}}), "a=-_.~%21%2A%27%28%29&b=x+y&b=%C3%A9%26%3D");
}

TEST(ClientCall, FailuresHaveTheirExactTexts) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // exact text, or a prefix when prefix is set
    bool prefix = false;
  };
  // The envelope key must match exactly, but keys inside it match in any case, and the status
  // value is again exact: "OK" is a failure. A null envelope reads as an empty status. Failures of
  // transport or format start with the call's name, while an error the server states in full is
  // shown without it. Body text after an HTTP status is trimmed.
  const std::vector<Case> cases = {
      {"http 401", 401, "  Unauthorized access \n", "ping: HTTP 401 Unauthorized: Unauthorized access"},
      {"http 500 empty", 500, "", "ping: HTTP 500 Internal Server Error: "},
      {"html", 200, "<html><body>hi</body></html>", "ping: invalid JSON: ", true},
      {"truncated", 200, R"({"subsonic-response":{"status":"ok")", "ping: invalid JSON: ", true},
      {"trailing", 200, R"({"subsonic-response":{"status":"ok"}} {})", "ping: invalid JSON: ", true},
      {"empty body", 200, "", "ping: invalid JSON: ", true},
      {"not an object", 200, "[1,2]", "ping: invalid JSON: cannot decode array into an object"},
      {"no envelope", 200, R"({"other":{}})", "ping: missing subsonic-response"},
      {"envelope key case", 200, R"({"Subsonic-Response":{"status":"ok"}})", "ping: missing subsonic-response"},
      {"envelope not object", 200, R"({"subsonic-response":"ok"})",
       "ping: invalid response envelope: cannot decode string into object"},
      {"status not text", 200, R"({"subsonic-response":{"status":1}})",
       "ping: invalid response envelope: cannot decode number into text field status"},
      {"code not integer", 200, R"({"subsonic-response":{"status":"failed","error":{"code":"40"}}})",
       "ping: invalid response envelope: cannot decode string into integer field error.code"},
      {"status OK in capitals", 200, R"({"subsonic-response":{"status":"OK"}})", "ping: status \"OK\""},
      {"failed without error", 200, R"({"subsonic-response":{"status":"failed","error":null}})",
       "ping: status \"failed\""},
      {"null envelope", 200, R"({"subsonic-response":null})", "ping: status \"\""},
      {"server error", 200,
       R"({"subsonic-response":{"status":"failed","error":{"code":40,"message":"Wrong username or password"}}})",
       "subsonic error 40: Wrong username or password"},
      {"server error keys in any case", 200,
       R"({"subsonic-response":{"Status":"failed","ERROR":{"Code":50,"Message":"nope"}}})", "subsonic error 50: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its recorded requests, and with them the secrets searched
    // for, to that case.
    FakeServer srv;
    srv.Reply("/rest/ping", c.status, c.body);
    auto cl = MustNew(TokenOptions(srv.URL()));
    ASSERT_TRUE(cl);
    bl::Error err = cl->Ping(Context());
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_THAT(err.Text(), StartsWith(c.want));
      EXPECT_GT(err.Text().size(), c.want.size());  // the parser's reason follows
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    ExpectNoSecrets(err.Text(), srv.Requests());
  }
}

TEST(ClientCall, BodyCutShortIsAReadFailure) {
  FakeServer srv;
  // Promises 100 bytes, sends 10, then drops the connection.
  srv.Handle("/rest/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json", [](size_t off, size_t, httplib::DataSink& sink) {
      // The offset is the number of bytes already sent. The first call gets 0 and writes 10 bytes;
      // the next gets 10 and returns false, which makes httplib give up the response.
      if (off == 0) return sink.write(R"({"subsonic)", 10);
      return false;
    });
  });
  auto c = MustNew(TokenOptions(srv.URL()));
  ASSERT_TRUE(c);
  bl::Error err = c->Ping(Context());
  ASSERT_TRUE(err);
  // The ten bytes are not valid JSON either, so this also shows that the short read is noticed
  // before any parsing.
  EXPECT_THAT(err.Text(), StartsWith("ping: reading response: "));
  ExpectNoSecrets(err.Text(), srv.Requests());
}

TEST(ClientCall, ServerErrorIsTypedThroughWraps) {
  FakeServer srv;
  srv.Reply("/rest/ping", 200,
            R"({"subsonic-response":{"status":"failed","error":{"code":44,"message":"Invalid API key"}}})");
  Options o;
  o.base_url = srv.URL();
  o.api_key = kAPIKey;
  auto c = MustNew(o);
  ASSERT_TRUE(c);
  bl::Error err = c->Ping(Context());
  // Inside this namespace the plain name Error is the Subsonic error with code and message;
  // bl::Error is the general one that carries it.
  const Error* e = err.As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), 44);
  EXPECT_EQ(e->Message(), "Invalid API key");
  EXPECT_TRUE(IsInvalidAPIKey(err));
  // The type and code must be found through two layers of added context.
  EXPECT_TRUE(IsInvalidAPIKey(bl::Error::Wrap("server", bl::Error::Wrap("again", err))));
  EXPECT_FALSE(IsInvalidAPIKey(bl::Error::Make<Error>(40, "Wrong username or password")));
  // The same text without the type does not count: recognition goes by type and code, never by
  // wording.
  EXPECT_FALSE(IsInvalidAPIKey(bl::Error::New("subsonic error 44: Invalid API key")));
  EXPECT_FALSE(IsInvalidAPIKey(bl::Error()));
}

TEST(ClientCall, EchoedSecretsAreRedacted) {
  // A server that repeats the request back must not make the client show
  // the token, salt or key.
  FakeServer srv;
  srv.Handle("/rest/ping", [](const httplib::Request& req, httplib::Response& res) {
    // The target includes the query, so the reply repeats every signed parameter.
    res.status = 404;
    res.set_content("no route for " + req.target, "text/plain");
  });
  srv.Handle("/rest/getArtists", [](const httplib::Request& req, httplib::Response& res) {
    // In the format string doubled braces stand for literal ones; the single pair left in the
    // message takes the key.
    res.set_content(
        fmt::format(R"({{"subsonic-response":{{"status":"failed","error":{{"code":10,"message":"bad {}"}}}}}})",
                    req.get_param_value("apiKey")),
        "application/json");
  });
  // First the token scheme, then the key scheme on the same options.
  for (bool key : {false, true}) {
    Options o = TokenOptions(srv.URL());
    if (key) o.api_key = kAPIKey;
    auto c = MustNew(o);
    ASSERT_TRUE(c);
    bl::Error err = c->Ping(Context());
    ASSERT_TRUE(err);
    // The echoed query is still shown after the question mark; only the secret values in it must
    // be gone, which the next check covers.
    EXPECT_THAT(err.Text(), StartsWith("ping: HTTP 404 Not Found: no route for /rest/ping?"));
    ExpectNoSecrets(err.Text(), srv.Requests());
    // This handler repeats only apiKey, so it has something to echo only in the key round.
    if (key) {
      auto r = c->GetArtists(Context());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "subsonic error 10: bad redacted");
    }
  }
}

// A loopback port that refuses connections for as long as the object
// lives: bound, never listening, so no other test can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname writes
    // the choice back in network byte order. If either call fails, port_ stays 0 and the test
    // stops at its first assertion.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // Ends the reservation: from here on another socket may be given the port.
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClientCall, ConnectionFailureShowsRedactedURL) {
  RefusingPort refusing;
  int port = refusing.port();
  ASSERT_GT(port, 0);
  for (bool key : {false, true}) {
    Options o = TokenOptions(fmt::format("127.0.0.1:{}", port));
    if (key) o.api_key = kAPIKey;
    auto c = MustNew(o);
    ASSERT_TRUE(c);
    bl::Error err = c->Ping(Context());
    ASSERT_TRUE(err);
    // Parameters appear in sorted order with secrets replaced in place, so the URL stays useful
    // for finding the fault. The key scheme has no s, t or u.
    std::string want =
        key ? fmt::format("ping: Get http://127.0.0.1:{}/rest/ping?apiKey=redacted&c=brassleaf&f=json&v=1.16.1: ", port)
            : fmt::format(
                  "ping: Get http://127.0.0.1:{}/rest/ping?c=brassleaf&f=json&s=redacted&t=redacted&u=bob&v=1.16.1: ",
                  port);
    EXPECT_THAT(err.Text(), StartsWith(want));
    // The system's own reason must follow, but its wording is not fixed here.
    EXPECT_GT(err.Text().size(), want.size());
    // No server recorded this request, so only password and key can be searched for; the salt and
    // token are covered by the exact prefix above.
    ExpectNoSecrets(err.Text(), {});
  }
}

// A JSON body of exactly n bytes that parses when whole.
std::string PaddedBody(size_t n) {
  // The frame around the padding takes 46 bytes, so n = 100 gives 54 fill characters. A smaller n
  // than 46 would wrap the unsigned subtraction and ask for a huge string.
  std::string head = R"({"subsonic-response":{"status":"ok","pad":")";
  std::string tail = "\"}}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// 16 * 1,048,576 = 16,777,216 bytes, the largest body the client reads whole.
constexpr size_t kCap = 16u << 20;

TEST(ClientCall, BodyIsCappedAt16MiB) {
  FakeServer srv;
  srv.Reply("/rest/ping", 200, PaddedBody(kCap));
  // The oversized body is served in chunks so the server can see the
  // client stop reading.
  srv.Handle("/rest/getArtists", [&](const httplib::Request&, httplib::Response& res) {
    // Shared ownership, because the provider runs after this handler has returned and a local
    // string would be gone.
    auto body = std::make_shared<std::string>(PaddedBody(kCap + 1));
    res.set_chunked_content_provider("application/json", [body](size_t off, httplib::DataSink& sink) {
      // At most 64 KiB at a time. The rest shrinks to 0 when the offset reaches the size, and
      // done() then ends the chunked body.
      size_t n = std::min<size_t>(64 << 10, body->size() - off);
      if (n == 0) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + off, n);
    });
  });
  auto c = MustNew(TokenOptions(srv.URL()));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Ping(Context())) << "a body of exactly 16 MiB is read whole";
  auto r = c->GetArtists(Context());
  ASSERT_FALSE(r.ok());
  // One byte over the cap costs the body its closing brace, so the excess shows up as a parse
  // error and not as a message of its own.
  EXPECT_THAT(r.error().Text(), StartsWith("getArtists: invalid JSON: "));
  // Abandoning a body half way must not leave unread bytes for the next call to trip over.
  EXPECT_FALSE(c->Ping(Context())) << "the client stays usable";
}

TEST(ClientCall, WholeExchangeTimeLimit) {
  FakeServer srv;
  srv.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
    // Much longer than the client's 300 ms, so no headers arrive in time.
    srv.SleepUnlessStopped(5s);
    res.set_content(R"({"subsonic-response":{"status":"ok"}})", "application/json");
  });
  // Headers at once, then a body that stalls half way.
  srv.Handle("/rest/getArtists", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t off, httplib::DataSink& sink) {
      // The 21 bytes end just after the envelope's colon; the client has its headers by then and
      // waits for the body.
      if (off == 0) return sink.write(R"({"subsonic-response":)", 21);
      srv.SleepUnlessStopped(5s);
      return false;
    });
  });
  Options o = TokenOptions(srv.URL());
  // One limit for the whole exchange: both the wait for headers and the stalled body below must
  // run into it.
  o.api_timeout = 300ms;
  auto c = MustNew(o);
  ASSERT_TRUE(c);

  auto start = std::chrono::steady_clock::now();
  bl::Error err = c->Ping(Context());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("ping: Get http://127.0.0.1:"));
  EXPECT_THAT(err.Text(), HasSubstr("s=redacted&t=redacted"));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(": timeout: no complete response within 300ms"));
  // The lower bound, with some slack under 300 ms, rules out an early failure for another reason.
  // The upper one lies below the server's 5 s, so the client did not just wait for the reply.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ExpectNoSecrets(err.Text(), srv.Requests());

  start = std::chrono::steady_clock::now();
  auto r = c->GetArtists(Context());
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // Once headers have arrived, the failure is named as a read of the response and carries no URL.
  EXPECT_EQ(r.error().Text(), "getArtists: reading response: timeout: no complete response within 300ms");
  EXPECT_LT(took, 3s);
}

TEST(ClientCall, CancellingTheContextEndsTheCall) {
  FakeServer srv;
  srv.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
    srv.SleepUnlessStopped(10s);
    res.set_content("{}", "application/json");
  });
  srv.Handle("/rest/getArtists", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t off, httplib::DataSink& sink) {
      if (off == 0) return sink.write("{", 1);
      srv.SleepUnlessStopped(10s);
      return false;
    });
  });
  auto c = MustNew(TokenOptions(srv.URL()));
  ASSERT_TRUE(c);

  struct Case {
    std::string name;
    // Gives both calls one shape; the result of getArtists is reduced to its error.
    std::function<bl::Error(const Context&)> run;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"waiting for headers", [&](const Context& ctx) { return c->Ping(ctx); }, "ping: Get http://127.0.0.1:"},
      {"reading the body", [&](const Context& ctx) { return c->GetArtists(ctx).error(); },
       "getArtists: reading response: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context ctx = Context::WithCancel(Context::Background());
    std::atomic<int64_t> cancelled_at{0};
    // The context is captured as a copy, and cancelling the copy must reach the call that runs on
    // the original.
    std::thread canceller([ctx, &cancelled_at] {
      std::this_thread::sleep_for(300ms);
      // Stored before the cancel, so the time measured includes the cancel itself.
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      ctx.Cancel();
    });
    bl::Error err = tc.run(ctx);
    // Taken before the join, so waiting for the thread does not count as time spent in the call.
    auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
    // The prefix proves in which phase the cancel struck: before the headers or during the body.
    EXPECT_THAT(err.Text(), StartsWith(tc.want_prefix));
    EXPECT_THAT(err.Text(), ::testing::EndsWith("context canceled"));
    // Both values are raw clock ticks, so their difference is turned back into a duration before
    // it is compared.
    EXPECT_LT(std::chrono::steady_clock::duration(returned_at - cancelled_at.load()), 1s)
        << "ended within a second of the cancel";
    ExpectNoSecrets(err.Text(), srv.Requests());
  }

  // A context that is cancelled before the call must fail it without reaching the server, yet with
  // the same redacted URL in the text.
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  size_t before = srv.RequestCount();
  bl::Error err = c->Ping(done);
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_THAT(err.Text(), HasSubstr("s=redacted&t=redacted"));
  EXPECT_EQ(srv.RequestCount(), before) << "a cancelled context sends nothing";
}

TEST(ClientCall, ReusesConnectionsAcrossCallsAndThreads) {
  FakeServer srv;
  srv.ReplyOK("/rest/ping");
  auto c = MustNew(TokenOptions(srv.URL()));
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Ping(Context()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The client's port stays the same as long as the connection does, so equal ports mean reuse.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Pings from eight threads share one client; failures are added up atomically and checked
        // after the join.
        if (c->Ping(Context())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  reqs = srv.Requests();
  // 3 calls in sequence plus 8 threads with 10 each make 83.
  ASSERT_EQ(reqs.size(), 83u);
  std::set<std::string> salts;
  std::set<int> ports;
  for (const auto& r : reqs) {
    salts.insert(r.Param("s"));
    ports.insert(r.remote_port);
  }
  EXPECT_EQ(salts.size(), reqs.size()) << "every request has its own salt";
  // At most eight calls run at once, so eight connections and the earlier one are the upper limit;
  // one for each request would give far more.
  EXPECT_LE(ports.size(), 9u) << "connections come from a small pool";
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned. No value at all
    // is kept apart from an empty one, so that the destructor can unset the variable again.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientCall, ProxyFromTheEnvironmentExceptForLoopback) {
  FakeServer proxy;
  proxy.Handle("/rest/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"subsonic-response":{"status":"ok"}})", "application/json");
  });
  FakeServer direct;
  direct.ReplyOK("/rest/ping");
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(var);
    // Empties the lowercase name, so that in the HTTP_PROXY round a value from the surrounding
    // environment cannot interfere. The two objects are undone in reverse order, which brings back
    // the original value even when both hold the same name.
    ScopedEnv unset_lower("http_proxy", "");
    ScopedEnv set(var, proxy.URL());
    // Each round counts from zero, so the single request expected at the end is this round's own.
    proxy.ClearRequests();
    // Names under .invalid never resolve, so the call can succeed only through the proxy.
    auto remote = MustNew(TokenOptions("http://music.invalid:4533"));
    ASSERT_TRUE(remote);
    bl::Error perr = remote->Ping(Context());
    ASSERT_FALSE(perr) << perr.Text();
    auto r = proxy.LastRequest();
    EXPECT_EQ(r.path, "/rest/ping");
    // The proxy gets the connection, but the Host header must still name the server that was asked
    // for.
    EXPECT_EQ(r.Header("Host"), "music.invalid:4533") << "the request went through the proxy";

    auto local = MustNew(TokenOptions(direct.URL()));
    ASSERT_TRUE(local);
    ASSERT_FALSE(local->Ping(Context()));
    // Still the one request of the remote client: the loopback call left no trace at the proxy.
    EXPECT_EQ(proxy.RequestsTo("/rest/ping").size(), 1u) << "loopback servers are reached directly";
  }
}

}  // namespace
}  // namespace bl::subsonic
