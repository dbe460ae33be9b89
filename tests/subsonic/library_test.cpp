/*
 * Checks how the Subsonic client's library calls turn a server's JSON into records, and what they
 * put on the wire. A test scripts a reply for an endpoint path on the fake server, calls the
 * client, then compares the decoded record or the exact error text; some tests also look at the
 * request the server recorded. The reply has to be in place before the call that reads it. Replies
 * and recorded requests pile up in the fixture during a test, so a later step in the same test
 * sees what earlier steps left there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subsonic/client.h"
#include "support/fake_server.h"

namespace bl::subsonic {
namespace {

using bl::testing::FakeServer;
using ::testing::StartsWith;

// GoogleTest builds a new fixture object for each test, so scripted replies and recorded requests
// do not leak from one test to the next. A fatal failure in SetUp skips the test body, which may
// therefore use client_ without checking it.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.base_url = srv_.URL();
    o.username = "bob";
    o.password = "s3cret-Pass";
    auto c = Client::New(o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }
  // Looks in the text for the password and for the "t" and "s" values of the requests recorded so
  // far. Call it after the request under test: with nothing recorded, only the password is
  // checked.
  void ExpectNoSecrets(const std::string& text) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret-Pass")));
    for (const auto& r : srv_.Requests()) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(r.Param("t"))));
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(r.Param("s"))));
    }
  }
  // Declared before client_, so it is destroyed after it: members go in reverse order, and the
  // fixture lets go of its client while the server still exists.
  FakeServer srv_;
  std::shared_ptr<Client> client_;
  Context ctx_;
};

TEST_F(Library, EachCallSendsItsEndpointAndParameters) {
  struct Case {
    std::string path;
    std::function<bl::Error()> run;
    // The values are unescaped, as the caller passed them; the escaped form is checked once, at
    // the end of the test.
    std::map<std::string, std::string> want;  // besides the signing parameters
  };
  const std::vector<Case> cases = {
      {"/rest/getArtists", [&] { return client_->GetArtists(ctx_).error(); }, {}},
      {"/rest/getArtist", [&] { return client_->GetArtist(ctx_, "ar-1").error(); }, {{"id", "ar-1"}}},
      {"/rest/getAlbum", [&] { return client_->GetAlbum(ctx_, "al 2/3").error(); }, {{"id", "al 2/3"}}},
      {"/rest/search3",
       [&] { return client_->Search3(ctx_, "rain & \"sun\"").error(); },
       {{"query", "rain & \"sun\""}, {"artistCount", "20"}, {"albumCount", "20"}, {"songCount", "100"}}},
      {"/rest/search3",
       [&] { return client_->Search3(ctx_, "  \xF0\x9F\x8E\xB5 ").error(); },
       {{"query", "  \xF0\x9F\x8E\xB5 "}, {"artistCount", "20"}, {"albumCount", "20"}, {"songCount", "100"}}},
      {"/rest/getPlaylists", [&] { return client_->GetPlaylists(ctx_).error(); }, {}},
      {"/rest/getPlaylist", [&] { return client_->GetPlaylist(ctx_, "pl-9").error(); }, {{"id", "pl-9"}}},
      {"/rest/getOpenSubsonicExtensions", [&] { return client_->SupportsAPIKeyAuth(ctx_).error(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // One payload serves all cases. getPlaylist needs it, because a reply without a playlist is an
    // error there; the other calls do not find their own key and return an empty result without
    // error.
    srv_.ReplyOK(c.path, R"("playlist":{"id":"pl-9"})");
    // Drops the previous case's request, so that LastRequest below can only be one made by this
    // case.
    srv_.ClearRequests();
    EXPECT_FALSE(c.run());
    auto r = srv_.LastRequest();
    EXPECT_EQ(r.path, c.path);
    // Comparing the whole list of values, not just the first, makes a parameter that is sent twice
    // fail.
    for (const auto& [k, v] : c.want) EXPECT_EQ(r.ParamValues(k), std::vector<std::string>{v}) << k;
    // The 6 are the signing parameters u, t, s, v, c and f. search3 adds 4, so it must send
    // exactly 10; an unexpected extra parameter breaks the sum even though no name is looked up
    // for it.
    EXPECT_EQ(r.params.size(), 6 + c.want.size());
  }
  // The raw query keeps names sorted and escapes the search text.
  (void)client_->Search3(ctx_, "rain & \"sun\"");
  // The prefix ends at "s=" because the test does not fix the salt that follows. In the search
  // text a space becomes "+", "&" becomes %26 and a quote %22.
  EXPECT_THAT(srv_.LastRequest().RawQuery(),
              StartsWith("albumCount=20&artistCount=20&c=brassleaf&f=json&query=rain+%26+%22sun%22&s="));
}

TEST_F(Library, ArtistIndexKeepsOrderAndReadsKeysInAnyCase) {
  srv_.ReplyOK("/rest/getArtists", R"("artists":{"ignoredArticles":"The El La",
    "index":[
      {"name":"Z","artist":[{"id":"3","name":"Zed","albumCount":2,"coverArt":"x","starred":"2020"}]},
      {"NAME":"A","Artist":[{"ID":"2","Name":"\ud83c\udfb5 Abba","ALBUMCOUNT":null},{"id":"1","name":"Air"}]},
      {"name":null,"artist":null}
    ]})");
  auto r = client_->GetArtists(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A null albumCount and an absent one both read as 0. The group whose name and artist are null
  // is kept as an empty group, not dropped.
  Artists want{
      "The El La",
      {{"Z", {{"3", "Zed", 2, {}}}}, {"A", {{"2", "\xF0\x9F\x8E\xB5 Abba", 0, {}}, {"1", "Air", 0, {}}}}, {"", {}}}};
  EXPECT_EQ(*r, want);
}

TEST_F(Library, FullRecordsDecode) {
  srv_.ReplyOK("/rest/getArtist", R"("artist":{"id":"ar1","name":"Air","albumCount":1,
    "album":[{"id":"al1","name":"Moon Safari","artist":"Air","artistId":"ar1","year":1998,
              "songCount":10,"duration":2588,"genre":"Electronic","song":[{"id":"ignored-here"}]}]})");
  // size, suffix and path have no counterpart in the expected Song and must not disturb decoding.
  // The second song's -0 counts as the whole number 0, so it equals a Song with track left at its
  // default.
  srv_.ReplyOK("/rest/getAlbum", R"("album":{"id":"al1","name":"Moon Safari","song":[
    {"id":"s1","title":"La femme d'argent","album":"Moon Safari","albumId":"al1","artist":"Air",
     "artistId":"ar1","track":1,"duration":428,"bitrate":320,"year":1998,"genre":"Electronic",
     "size":123,"suffix":"mp3","path":"a/b.mp3"},
    {"id":"s2","title":"Sexy Boy","track":-0,"duration":0}]})");
  // The entries run s2, s1, and that order must survive. The two timestamps are expected back as
  // the same text, with and without fractional seconds.
  srv_.ReplyOK("/rest/getPlaylist", R"("playlist":{"id":"p1","name":"Mix","owner":"alice","public":true,
    "songCount":2,"duration":600,"created":"2024-01-02T03:04:05Z","changed":"2024-02-03T04:05:06.789Z",
    "entry":[{"id":"s2"},{"id":"s1"}]})");
  srv_.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[{"id":"p2","name":"B","public":false},
    {"id":"p1","name":"A"}]})");
  srv_.ReplyOK("/rest/search3", R"("searchResult3":{"artist":[{"id":"ar1"}],"album":[{"id":"al1"}],
    "song":[{"id":"s9","title":"Rain"},{"id":"s8"}]})");

  auto artist = client_->GetArtist(ctx_, "ar1");
  ASSERT_TRUE(artist.ok()) << artist.error().Text();
  // The values are given by position, so reordering the fields of Album, or of the other records
  // built this way below, changes what these expectations mean.
  Album moon{"al1", "Moon Safari", "Air", "ar1", 1998, 10, 2588, "Electronic", {Song{.id = "ignored-here"}}};
  EXPECT_EQ(*artist, (Artist{"ar1", "Air", 1, {moon}}));

  auto album = client_->GetAlbum(ctx_, "al1");
  ASSERT_TRUE(album.ok()) << album.error().Text();
  // Fatal on purpose: the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(album->songs.size(), 2u);
  EXPECT_EQ(album->songs[0],
            (Song{"s1", "La femme d'argent", "Moon Safari", "al1", "Air", "ar1", 1, 428, 320, 1998, "Electronic"}));
  EXPECT_EQ(album->songs[1], (Song{.id = "s2", .title = "Sexy Boy"}));

  auto pl = client_->GetPlaylist(ctx_, "p1");
  ASSERT_TRUE(pl.ok()) << pl.error().Text();
  EXPECT_EQ(*pl, (Playlist{"p1",
                           "Mix",
                           "alice",
                           true,
                           2,
                           600,
                           "2024-01-02T03:04:05Z",
                           "2024-02-03T04:05:06.789Z",
                           {Song{.id = "s2"}, Song{.id = "s1"}}}));

  auto pls = client_->GetPlaylists(ctx_);
  ASSERT_TRUE(pls.ok()) << pls.error().Text();
  ASSERT_EQ(pls->size(), 2u);
  EXPECT_EQ((*pls)[0].id, "p2");
  EXPECT_EQ((*pls)[1].name, "A");

  auto found = client_->Search3(ctx_, "rain");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(*found,
            (SearchResult3{
                {Artist{.id = "ar1"}}, {Album{.id = "al1"}}, {Song{.id = "s9", .title = "Rain"}, Song{.id = "s8"}}}));
}

// A missing payload key is an empty record, an empty list or, for a
// single playlist, an error naming it.
TEST_F(Library, MissingPayloadKeys) {
  for (const char* p : {"/rest/getArtists", "/rest/getArtist", "/rest/getAlbum", "/rest/search3", "/rest/getPlaylists",
                        "/rest/getPlaylist", "/rest/getOpenSubsonicExtensions"}) {
    srv_.ReplyOK(p);
  }
  auto artists = client_->GetArtists(ctx_);
  ASSERT_TRUE(artists.ok());
  EXPECT_EQ(*artists, Artists{});
  auto artist = client_->GetArtist(ctx_, "x");
  ASSERT_TRUE(artist.ok());
  EXPECT_EQ(*artist, Artist{});
  auto album = client_->GetAlbum(ctx_, "x");
  ASSERT_TRUE(album.ok());
  EXPECT_EQ(*album, Album{});
  auto found = client_->Search3(ctx_, "x");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, SearchResult3{});
  auto pls = client_->GetPlaylists(ctx_);
  ASSERT_TRUE(pls.ok());
  EXPECT_TRUE(pls->empty());
  // The quote and the tab in the id show that the error text escapes it: they appear there as \"
  // and \t.
  auto pl = client_->GetPlaylist(ctx_, "a\"b\tc");
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error().Text(), "getPlaylist: no playlist returned for \"a\\\"b\\tc\"");
  auto ext = client_->SupportsAPIKeyAuth(ctx_);
  ASSERT_TRUE(ext.ok());
  EXPECT_FALSE(*ext);

  // An explicit null is the same as a missing key; an empty list is empty.
  srv_.ReplyOK("/rest/getArtists", R"("artists":null)");
  srv_.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[]})");
  srv_.ReplyOK("/rest/getPlaylist", R"("playlist":null)");
  artists = client_->GetArtists(ctx_);
  ASSERT_TRUE(artists.ok());
  EXPECT_EQ(*artists, Artists{});
  pls = client_->GetPlaylists(ctx_);
  ASSERT_TRUE(pls.ok());
  EXPECT_TRUE(pls->empty());
  EXPECT_FALSE(client_->GetPlaylist(ctx_, "p").ok());
}

TEST_F(Library, WrongTypesFailTheWholeCall) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // One bad value fails the call even when its neighbours are good: in the first case song 0 has a
  // valid 200, yet song 1's 215.5 leaves no album at all. The message gives the path to the field,
  // with list positions counted from 0. 2e3 is refused although it equals 2000, since its exponent
  // form is not read as an integer, and 9223372036854775808 is one more than int64 can hold, which
  // has its own wording.
  const std::vector<Case> cases = {
      {R"("album":{"id":"a","song":[{"id":"s1","duration":200},{"id":"s2","duration":215.5}]})",
       "getAlbum: decoding payload: number 215.5 is not a whole number within int64 for field album.song[1].duration"},
      {R"("album":{"year":"1998"})", "getAlbum: decoding payload: cannot decode string into integer field album.year"},
      {R"("album":{"year":2e3})",
       "getAlbum: decoding payload: number 2000 is not a whole number within int64 for field album.year"},
      {R"("album":{"year":9223372036854775808})",
       "getAlbum: decoding payload: number 9223372036854775808 overflows integer field album.year"},
      {R"("album":{"year":true})", "getAlbum: decoding payload: cannot decode bool into integer field album.year"},
      {R"("album":{"name":5})", "getAlbum: decoding payload: cannot decode number into text field album.name"},
      {R"("album":{"name":["x"]})", "getAlbum: decoding payload: cannot decode array into text field album.name"},
      {R"("album":{"song":{"id":"s"}})", "getAlbum: decoding payload: cannot decode object into list field album.song"},
      {R"("album":{"song":["s"]})", "getAlbum: decoding payload: cannot decode string into object field album.song[0]"},
      {R"("album":[])", "getAlbum: decoding payload: cannot decode array into object field album"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    srv_.ReplyOK("/rest/getAlbum", c.payload);
    auto r = client_->GetAlbum(ctx_, "a");
    // Fatal, because error() is read next; the first case that wrongly succeeds therefore ends the
    // whole table.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    // Requests are not cleared in this loop, so each message is checked against the tokens and
    // salts of the earlier cases too.
    ExpectNoSecrets(r.error().Text());
  }
  // The text "true" is not converted to a boolean, just as "1998" above is not converted to a
  // year.
  srv_.ReplyOK("/rest/getPlaylist", R"("playlist":{"id":"p","public":"true"})");
  auto pl = client_->GetPlaylist(ctx_, "p");
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error().Text(),
            "getPlaylist: decoding payload: cannot decode string into boolean field playlist.public");
  // Keys outside the call's payload are not examined.
  srv_.ReplyOK("/rest/getAlbum", R"("album":{"id":"a"},"artist":{"albumCount":1.5})");
  EXPECT_TRUE(client_->GetAlbum(ctx_, "a").ok());
}

TEST_F(Library, SupportsAPIKeyAuth) {
  struct Case {
    std::string payload;
    bool want;
  };
  // The name alone decides: an empty or absent versions list still gives true, at whatever
  // position the entry stands. Unlike JSON keys, the name is matched with its case, so
  // "ApiKeyAuthentication" gives false.
  const std::vector<Case> cases = {
      {R"("openSubsonicExtensions":[{"name":"transcodeOffset","versions":[1]},{"name":"apiKeyAuthentication","versions":[]}])",
       true},
      {R"("openSubsonicExtensions":[{"name":"apiKeyAuthentication"}])", true},
      {R"("openSubsonicExtensions":[{"name":"ApiKeyAuthentication","versions":[1]}])", false},
      {R"("openSubsonicExtensions":[])", false},
      {R"("openSubsonicExtensions":null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    srv_.ReplyOK("/rest/getOpenSubsonicExtensions", c.payload);
    auto r = client_->SupportsAPIKeyAuth(ctx_);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // A server without the extensions answers with a failure: the error, and no true.
  srv_.Reply("/rest/getOpenSubsonicExtensions", 404,
             R"({"subsonic-response":{"status":"failed","error":{"code":0,"message":"Not implemented"}}})");
  auto r = client_->SupportsAPIKeyAuth(ctx_);
  ASSERT_FALSE(r.ok());
  // The HTTP status leads the message even though the body is a well-formed failure envelope; the
  // "{" is where the quoted body begins.
  EXPECT_THAT(r.error().Text(), StartsWith("getOpenSubsonicExtensions: HTTP 404 Not Found: {"));
  // versions never affects the answer, and "x" is not the name looked for, yet the list is still
  // decoded: 1.5 must give an error rather than false.
  srv_.ReplyOK("/rest/getOpenSubsonicExtensions", R"("openSubsonicExtensions":[{"name":"x","versions":[1.5]}])");
  r = client_->SupportsAPIKeyAuth(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "getOpenSubsonicExtensions: decoding payload: number 1.5 is not a whole number within int64 for field "
            "openSubsonicExtensions[0].versions[0]");
}

}  // namespace
}  // namespace bl::subsonic
