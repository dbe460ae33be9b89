// Streams that start at a time ("timeOffset", for servers that transcode)
// and the extension list that says whether the server takes it, asked once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/reader.h"
#include "subsonic/client.h"
#include "support/fake_server.h"

namespace bl::subsonic {
namespace {

using bl::testing::FakeServer;

// Leaves the format option at its default, and StreamAt's check for "mp3" below relies on that. A
// failed construction is recorded by EXPECT_TRUE without ending the test, and the caller then gets
// a null pointer.
std::shared_ptr<Client> MakeClient(const FakeServer& s) {
  Options o;
  o.base_url = s.URL();
  o.username = "alice";
  o.password = "pw";
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Pins how a start time travels: 42 goes out as the query parameter timeOffset=42, and no Range
// header goes with it. With an offset of 0 the parameter must be absent, not sent as "0".
TEST(StreamAt, AsksForTheTimeWithoutARange) {
  FakeServer s;
  s.Reply("/rest/stream", 200, "abc", "audio/mpeg");
  auto c = MakeClient(s);
  auto r = c->StreamAt("song 1", 42);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->partial);
  EXPECT_EQ(ReadAll(*r->body).value(), "abc");
  // Copied out here because LastRequest returns whichever request came last, and the StreamAt call
  // for "x" below replaces it.
  auto req = s.LastRequest();
  EXPECT_EQ(req.Param("timeOffset"), "42");
  EXPECT_EQ(req.Param("id"), "song 1");
  EXPECT_EQ(req.Param("format"), "mp3");
  EXPECT_FALSE(req.HasHeader("Range"));
  // Zero is the plain stream.
  ASSERT_TRUE(c->StreamAt("x", 0).ok());
  EXPECT_FALSE(s.LastRequest().HasParam("timeOffset"));
  EXPECT_EQ(c->StreamURL("x")->find("timeOffset"), std::string::npos);
}

TEST(TranscodeOffset, AskedOnceAndRemembered) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> serve;
    bool want;
  } cases[] = {
      {"advertised",
       [](FakeServer& s) {
         s.ReplyOK("/rest/getOpenSubsonicExtensions",
                   R"("openSubsonicExtensions":[{"name":"apiKeyAuthentication","versions":[1]},)"
                   R"({"name":"transcodeOffset","versions":[1]}])");
       },
       true},
      {"not advertised",
       [](FakeServer& s) {
         // Differs from the advertised name only in its capital T, so this case fails if names are
         // compared without regard to case.
         s.ReplyOK("/rest/getOpenSubsonicExtensions", R"("openSubsonicExtensions":[{"name":"TranscodeOffset"}])");
       },
       false},
      {"no extensions at all (a server error)",
       [](FakeServer& s) { s.Reply("/rest/getOpenSubsonicExtensions", 200, FakeServer::FailedBody(0, "unknown")); },
       false},
      {"not found", [](FakeServer& s) { s.Reply("/rest/getOpenSubsonicExtensions", 404, "no"); }, false},
  };
  // A fresh server and client for each case, so that neither a remembered answer nor the request
  // count carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s;
    c.serve(s);
    auto client = MakeClient(s);
    bl::Context ctx = bl::Context::Background();
    EXPECT_EQ(client->SupportsTranscodeOffset(ctx), c.want);
    // The repeat must give the same answer without a second request. This holds for the false
    // cases too: an error body or a 404 is still an answer from the server, and it is remembered.
    EXPECT_EQ(client->SupportsTranscodeOffset(ctx), c.want);
    EXPECT_EQ(s.RequestsTo("/rest/getOpenSubsonicExtensions").size(), 1u);
  }
}

TEST(TranscodeOffset, NoAnswerIsAskedAgain) {
  // The first call times out: that is no word of the server's, so the next
  // call asks again and its answer is the one kept.
  FakeServer s;
  // Atomic because the handler runs on the server's worker threads while the test thread reads the
  // count at the end.
  std::atomic<int> calls{0};
  s.Handle("/rest/getOpenSubsonicExtensions", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first request sees 0 and stalls, for 1500 ms against the client's 300 ms timeout.
    // The sleep ends early when the server stops, so joining its thread need not wait it out.
    if (calls++ == 0) s.SleepUnlessStopped(std::chrono::milliseconds(1500));
    res.set_content(
        R"({"subsonic-response":{"status":"ok","version":"1.16.1","openSubsonicExtensions":[{"name":"transcodeOffset"}]}})",
        "application/json");
  });
  Options o;
  o.base_url = s.URL();
  o.username = "alice";
  o.password = "pw";
  o.api_timeout = std::chrono::milliseconds(300);
  auto client = Client::New(std::move(o));
  ASSERT_TRUE(client.ok());
  bl::Context ctx = bl::Context::Background();
  EXPECT_FALSE((*client)->SupportsTranscodeOffset(ctx));
  EXPECT_TRUE((*client)->SupportsTranscodeOffset(ctx));
  EXPECT_TRUE((*client)->SupportsTranscodeOffset(ctx));
  // Three calls but two requests: the one that timed out and the one that was answered. The third
  // call used the kept answer.
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace bl::subsonic
