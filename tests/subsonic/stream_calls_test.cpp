// The stream URL, ranged stream requests and the two listening reports,
// against the in-process fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/reader.h"
#include "subsonic/client.h"
#include "support/fake_server.h"
#include "support/fixtures.h"

namespace bl::subsonic {
namespace {

using namespace std::chrono_literals;
using bl::testing::FakeServer;

// ExpectRedacted looks for these two strings literally, so they must stay unlike any other text an
// error could hold.
constexpr char kPassword[] = "pw-Secret-9f1";
constexpr char kAPIKey[] = "key-Secret-77ab";

// Fills in what the test left empty, and does so only without an API key, so a keyed client gets
// no user name or password. A failed construction is recorded by EXPECT, because ASSERT cannot be
// used in a function that returns a value. The result is then null, and the caller has to stop
// with ASSERT_TRUE before using it.
std::shared_ptr<Client> MakeClient(Options o) {
  if (o.username.empty() && o.api_key.empty()) o.username = "alice";
  if (o.password.empty() && o.api_key.empty()) o.password = kPassword;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// The query of a URL split into names and raw values, in order.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t start = 0;
  // The bound is inclusive so that a trailing '&' still yields its empty last piece: for "a=1&"
  // start becomes 4, equal to the size, and a pair of empty strings is added. Without the trailing
  // '&' start passes the size and the loop ends.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    std::string pair = rest.substr(start, amp - start);
    size_t eq = pair.find('=');
    // Splits at the first '=' and leaves further ones in the value. With no '=' the name takes the
    // whole piece, as substr(0, npos) runs to the end, and the value is empty.
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = amp + 1;
  }
  return out;
}

// Returns the first match, so a repeated parameter shows its first value. The marker keeps a
// missing parameter apart from one sent with an empty value.
std::string Value(const std::vector<std::pair<std::string, std::string>>& q, const std::string& name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return "<absent>";
}

// A handler that serves body as a real file server would: the range when
// asked for one (206 with Content-Range; 416 past the end), else all of it.
// httplib would otherwise slice bodies by itself, so its parsed ranges are
// dropped and the header is read here.
FakeServer::Handler FileHandler(std::string body, bool honour_range) {
  // The lambda owns its copy of the body, since it runs on the server's side long after
  // FileHandler has returned.
  return [body = std::move(body), honour_range](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string range = req.get_header_value("Range");
    if (!honour_range || range.empty()) {
      res.status = 200;
      res.set_content(body, "audio/flac");
      return;
    }
    // stoul stops at the dash, so "bytes=1234-" gives 1234. An end position after the dash would
    // be ignored.
    size_t from = std::stoul(range.substr(std::string("bytes=").size()));
    // An offset equal to the size is already past the end. With an empty body this branch catches
    // each offset, so size() - 1 below cannot wrap around.
    if (from >= body.size()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
      return;
    }
    res.status = 206;
    // The end position is inclusive: offset 1234 of 5000 bytes gives "bytes 1234-4999/5000".
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
    res.set_content(body.substr(from), "audio/flac");
  };
}

std::string Body(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes. The i / 256 term raises the value by one per block,
  // so byte 0 is 0 and byte 256 is 1, and data shifted by a whole block no longer matches.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

// Every secret-bearing parameter in text shows "redacted", at least one URL
// is shown, and neither the password nor the key appears anywhere.
void ExpectRedacted(const std::string& text) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find(kAPIKey), std::string::npos) << text;
  // Group 1 is the name and group 2 the value, which ends at '&', a quote or white space, so the
  // match stops where the URL ends inside an error text. The leading '?' or '&' keeps short names
  // such as t from matching the tail of a longer name.
  static const std::regex kSecret(R"([?&](t|s|p|password|apiKey)=([^&"\s]*))");
  int seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSecret); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str(), "redacted") << text;
    ++seen;
  }
  // Without this count a text holding none of these parameters would pass with nothing checked.
  EXPECT_GT(seen, 0) << "no URL in: " << text;
}

TEST(StreamURL, ParametersAndBitrateRule) {
  struct Case {
    std::string format;
    int64_t bitrate;
    std::string want_format;
    std::string want_max;  // "<absent>" when not sent
  };
  // The rows pin two rules. The format is trimmed and lower-cased, and an empty one becomes mp3.
  // The bitrate is sent as maxBitRate when it is positive and the format is mp3, but not for raw
  // or flac: an empty format with 128 expects mp3 and "128", while " FLAC " with 320 expects flac
  // and no limit.
  const std::vector<Case> cases = {
      {"mp3", 320, "mp3", "320"},     {"", 128, "mp3", "128"},         {"mp3", 0, "mp3", "<absent>"},
      {"mp3", -5, "mp3", "<absent>"}, {"raw", 320, "raw", "<absent>"}, {" FLAC ", 320, "flac", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.bitrate));
    Options o;
    // The base already ends in "/rest/", and the URL check below fails if the client adds that
    // segment or the slash a second time.
    o.base_url = "http://music.example:4533/sub/rest/";
    o.format = c.format;
    o.bitrate = c.bitrate;
    auto client = MakeClient(o);
    ASSERT_TRUE(client);
    std::string url = *client->StreamURL("al-1 2&3");
    EXPECT_TRUE(url.starts_with("http://music.example:4533/sub/rest/stream?")) << url;
    auto q = QueryPairs(url);
    // QueryPairs does not decode, so this compares the form on the wire: the space as '+' and the
    // '&' as %26, without which the id would end early and start a new parameter.
    EXPECT_EQ(Value(q, "id"), "al-1+2%263");
    EXPECT_EQ(Value(q, "format"), c.want_format);
    EXPECT_EQ(Value(q, "maxBitRate"), c.want_max);
    EXPECT_EQ(Value(q, "u"), "alice");
    EXPECT_EQ(Value(q, "v"), "1.16.1");
    EXPECT_EQ(Value(q, "c"), "brassleaf");
    EXPECT_EQ(Value(q, "f"), "json");
    // In the Subsonic scheme the token is the MD5 of password and salt in hexadecimal, hence 32
    // characters. The password itself must not go out, which the check on p covers.
    EXPECT_EQ(Value(q, "t").size(), 32u);
    EXPECT_EQ(Value(q, "s").size(), 16u);
    EXPECT_EQ(Value(q, "p"), "<absent>");
    // Strictly ascending names also rule out a parameter that is sent twice.
    for (size_t i = 1; i < q.size(); ++i) EXPECT_LT(q[i - 1].first, q[i].first) << url;
  }
}

TEST(StreamURL, FreshSaltEachTimeAndAPIKey) {
  Options o;
  // The base has no scheme here, so the client must accept a bare host and port.
  o.base_url = "127.0.0.1:4533";
  auto client = MakeClient(o);
  ASSERT_TRUE(client);
  // The same id is asked for twice. The token is derived from the salt, so a fresh salt has to
  // change both values.
  auto a = QueryPairs(*client->StreamURL("x")), b = QueryPairs(*client->StreamURL("x"));
  EXPECT_NE(Value(a, "s"), Value(b, "s"));
  EXPECT_NE(Value(a, "t"), Value(b, "t"));

  Options k;
  k.base_url = "127.0.0.1:4533";
  k.api_key = kAPIKey;
  auto keyed = MakeClient(k);
  ASSERT_TRUE(keyed);
  // The key replaces the whole user name, token and salt group, so none of those three may appear
  // beside it.
  auto q = QueryPairs(*keyed->StreamURL("x"));
  EXPECT_EQ(Value(q, "apiKey"), kAPIKey);
  EXPECT_EQ(Value(q, "u"), "<absent>");
  EXPECT_EQ(Value(q, "t"), "<absent>");
  EXPECT_EQ(Value(q, "s"), "<absent>");
}

TEST(Stream, RangesAndStatuses) {
  const std::string file = Body(5000);
  struct Case {
    std::string name;
    bool honour_range;
    int64_t offset;
    std::string want_range_header;  // "" for none
    bool want_partial;
    std::string want_body;
    std::string want_content_range;
  };
  // Offsets of zero or less send no Range header. The partial flag follows the server's answer and
  // not the request: in the last row the range is sent but answered with 200, so partial is false
  // and the body starts at byte 0 instead of 1234.
  const std::vector<Case> cases = {
      {"from the start", true, 0, "", false, file, ""},
      {"negative offset is the start", true, -3, "", false, file, ""},
      {"from the middle", true, 1234, "bytes=1234-", true, file.substr(1234), "bytes 1234-4999/5000"},
      {"last byte", true, 4999, "bytes=4999-", true, file.substr(4999), "bytes 4999-4999/5000"},
      {"server ignores the range", false, 1234, "bytes=1234-", false, file, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps the request count below at exactly one.
    FakeServer srv;
    srv.Handle("/rest/stream", FileHandler(file, c.honour_range));
    Options o;
    o.base_url = srv.URL();
    o.format = "raw";
    auto client = MakeClient(o);
    ASSERT_TRUE(client);
    auto res = client->Stream("song-7", c.offset);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->partial, c.want_partial);
    EXPECT_EQ(res->body->Header("Content-Range"), c.want_content_range);
    EXPECT_EQ(res->body->ContentLength(), static_cast<int64_t>(c.want_body.size()));
    auto all = ReadAll(*res->body);
    ASSERT_TRUE(all.ok()) << all.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not thousands of binary
    // bytes.
    EXPECT_TRUE(*all == c.want_body) << all->size();
    EXPECT_FALSE(res->body->Close());

    auto reqs = srv.RequestsTo("/rest/stream");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].Param("id"), "song-7");
    EXPECT_EQ(reqs[0].Param("format"), "raw");
    // Presence is checked apart from the value, since comparing with "" alone would not tell a
    // missing header from an empty one.
    EXPECT_EQ(reqs[0].HasHeader("Range"), !c.want_range_header.empty());
    EXPECT_EQ(reqs[0].Header("Range"), c.want_range_header);
  }
}

TEST(Stream, FailedStatusClosesTheBody) {
  struct Case {
    int status;
    int64_t offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {404, 0, "stream failed: HTTP 404 Not Found"},
      {416, 99999, "stream failed: HTTP 416 Range Not Satisfiable"},
      {500, 0, "stream failed: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // An endless body: the server notices the client hanging up only when
    // the connection is really closed. (Declared before the server, which
    // must stop before they go.)
    std::promise<void> hung_up;
    // A promise may be set once and throws the second time, so the exchange lets just the first
    // failed write through.
    std::atomic<bool> signalled{false};
    FakeServer srv;
    srv.Handle("/rest/stream", [&](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = c.status;
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        std::string chunk(16384, 'x');
        if (!sink.write(chunk.data(), chunk.size())) {
          if (!signalled.exchange(true)) hung_up.set_value();
          return false;
        }
        // The result tells httplib whether to go on, so a stopping server ends the endless body
        // here instead of waiting for the client.
        return srv.SleepUnlessStopped(1ms);
      });
    });
    Options o;
    o.base_url = srv.URL();
    auto client = MakeClient(o);
    ASSERT_TRUE(client);
    auto res = client->Stream("s", c.offset);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), c.want);
    // The result and the client are both still alive at this point, so the hang-up seen by the
    // server comes from Stream itself and not from a destructor.
    EXPECT_EQ(hung_up.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(Stream, TransportFailuresAreRedacted) {
  FakeServer stalling;
  stalling.Handle("/rest/stream", [&](const httplib::Request&, httplib::Response& res) {
    // Holds back the head far longer than the 300 ms allowed below, yet wakes early when the
    // server is stopped.
    stalling.SleepUnlessStopped(20s);
    res.status = 200;
  });
  // No server is started on this port, so a connection to it is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(bl::testing::FreePort());
  struct Case {
    std::string name;
    std::string base;
    bool api_key;
    std::string cause;  // a part of the text after the URL
  };
  const std::vector<Case> cases = {
      {"refused, token", refused, false, ""},
      {"refused, API key", refused, true, ""},
      {"no head in time", stalling.URL(), false, "timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.base_url = c.base;
    if (c.api_key) o.api_key = kAPIKey;
    o.stream.headers = 300ms;
    auto client = MakeClient(o);
    ASSERT_TRUE(client);
    auto start = std::chrono::steady_clock::now();
    auto res = client->Stream("song-9", 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(res.ok());
    std::string text = res.error().Text();
    EXPECT_TRUE(text.starts_with("stream: Get " + c.base + "/rest/stream?")) << text;
    EXPECT_NE(text.find("id=song-9"), std::string::npos) << text;
    // An empty cause is found in every text, which leaves the wording of a refused connection to
    // the system.
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    ExpectRedacted(text);
  }
}

TEST(Stream, BodyFaultsNeverHang) {
  const std::string head = Body(3000);
  FakeServer srv;
  srv.Handle("/rest/stream", [&](const httplib::Request& req, httplib::Response& res) {
    bool cut = req.get_param_value("id") == "cut";
    res.status = 200;
    // Announces 10000 bytes but delivers 3000: the first call, at offset 0, sends head and the
    // next one either drops the connection or stalls. cut is captured by value because the
    // provider runs after the handler has returned, while head and srv outlive it.
    res.set_content_provider(10000, "audio/mpeg", [&, cut](size_t off, size_t, httplib::DataSink& sink) {
      if (off == 0) return sink.write(head.data(), head.size());
      if (cut) return false;        // the server drops the connection mid-body
      srv.SleepUnlessStopped(30s);  // or just stops sending
      return false;
    });
  });
  Options o;
  o.base_url = srv.URL();
  o.stream.headers = 1000ms;  // must not limit the body
  auto client = MakeClient(o);
  ASSERT_TRUE(client);

  {
    SCOPED_TRACE("cut mid-body");
    auto res = client->Stream("cut", 0);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    auto all = ReadAll(*res->body);
    ASSERT_FALSE(all.ok());
    // The missing 7000 bytes must show as an error, or a broken track would look like one that
    // ended normally.
    EXPECT_TRUE(all.error().Is(ErrUnexpectedEOF)) << all.error().Text();
  }
  {
    SCOPED_TRACE("stalled mid-body, closed from another thread");
    auto res = client->Stream("stall", 0);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    StreamResponse& body = *res->body;
    std::vector<uint8_t> buf(head.size());
    // Takes exactly the 3000 bytes the server sends, so the next Read finds nothing left and has
    // to block.
    ASSERT_TRUE(ReadFull(body, buf).err.ok());
    auto pending = std::async(std::launch::async, [&] { return body.Read(buf); });
    // The wait is longer than the 1000 ms header limit, so a limit wrongly applied to the body
    // would end the Read here.
    EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout) << "a stalled body must not time out";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(body.Close());
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(pending.get().err.Is(ErrBodyClosed));
  }
}

TEST(Reports, QueryCarriesSubmissionAndMilliseconds) {
  FakeServer srv;
  srv.ReplyOK("/rest/scrobble");
  Options o;
  o.base_url = srv.URL();
  auto client = MakeClient(o);
  ASSERT_TRUE(client);
  // 2023-11-14T22:13:20.123456789Z: the sub-millisecond part is dropped.
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1700000000123456789)));
  struct Case {
    std::string name;
    std::function<bl::Error()> send;
    std::string submission;
  };
  const Context ctx;
  // The reports share one endpoint and differ in the submission flag. The last row passes that
  // flag to scrobble directly.
  const std::vector<Case> cases = {
      {"now playing", [&] { return client->NowPlaying(ctx, "tr 1/é", t); }, "false"},
      {"scrobble", [&] { return client->Scrobble(ctx, "tr 1/é", t); }, "true"},
      {"shared body", [&] { return client->scrobble(ctx, "tr 1/é", t, true); }, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so earlier requests are dropped to make reqs[0] belong to
    // this one.
    srv.ClearRequests();
    EXPECT_FALSE(c.send()) << c.send().Text();
    auto reqs = srv.RequestsTo("/rest/scrobble");
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Param("id"), "tr 1/é");
    EXPECT_EQ(reqs[0].Param("time"), "1700000000123");
    // Compares the whole list of values, so a flag sent twice fails even if both agree.
    EXPECT_EQ(reqs[0].ParamValues("submission"), std::vector<std::string>{c.submission});
    EXPECT_EQ(reqs[0].Param("u"), "alice");
  }
}

TEST(Reports, FailuresAreTheCallErrors) {
  FakeServer srv;
  // Subsonic reports a failed call inside an HTTP 200 answer, so the client has to find the error
  // in the JSON and cannot rely on the status code.
  srv.Reply(
      "/rest/scrobble", 200,
      R"({"subsonic-response":{"status":"failed","version":"1.16.1","error":{"code":70,"message":"not found"}}})");
  Options o;
  o.base_url = srv.URL();
  auto client = MakeClient(o);
  ASSERT_TRUE(client);
  bl::Error err = client->Scrobble(Context(), "nope", std::chrono::system_clock::now());
  // Error without a prefix is this namespace's own type with the server's code, looked up inside
  // the general bl::Error.
  const Error* server = err.As<Error>();
  ASSERT_NE(server, nullptr) << err.Text();
  EXPECT_EQ(server->Code(), 70);
  EXPECT_EQ(err.Text(), "subsonic error 70: not found");

  // A cancelled context fails the report with the endpoint's name in front.
  Context cancelled;
  // Cancelled before the call, so the outcome does not depend on timing.
  cancelled.Cancel();
  bl::Error c = client->NowPlaying(cancelled, "x", std::chrono::system_clock::now());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.Text().starts_with("scrobble: ")) << c.Text();
}

}  // namespace
}  // namespace bl::subsonic
