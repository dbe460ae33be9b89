/*
 * Feeds JSON to the decoder and compares the resulting record, or the exact error text, with
 * tables of expectations. Single values are parsed here with simdjson and handed to DecodeValue by
 * a local helper, while whole response bodies go through DecodeResponse with a typed payload.
 * Error texts are compared in full, so field paths and the way numbers are printed are pinned too.
 * A body for DecodeResponse is a mutable string whose capacity must be raised by the simdjson
 * padding before the call.
 */
#include "subsonic/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subsonic/record_fields.h"

namespace bl::subsonic::json {
namespace {

// Decodes one JSON value into a record of type T.
template <class T>
bl::Error Decode(std::string text, T& out) {
  // The element in root refers to memory owned by the parser, so both must live until DecodeValue
  // returns. They are gone when the caller looks at out, which therefore has to own what it keeps.
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(padded).get(root)) return bl::Error::New(simdjson::error_message(code));
  return DecodeValue(root, out, nullptr);
}

TEST(DecodeInteger, OnlyWholeDecimalNumbersWithinInt64) {
  struct Case {
    std::string json;
    int64_t want;
    std::string want_err;  // empty: success
  };
  // The bounds of int64 are accepted exactly. One above the maximum still fits an unsigned 64-bit
  // number and gets the overflow text. 215.0 and 2e2 are refused although their values are whole,
  // because JSON spells them as floating point; the text prints the parsed value, so 2e2 appears
  // as 200.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"215", 215, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"null", 7, ""},  // null leaves the value as it was
      {"215.5", 0, "number 215.5 is not a whole number within int64 for field duration"},
      {"215.0", 0, "number 215 is not a whole number within int64 for field duration"},
      {"2e2", 0, "number 200 is not a whole number within int64 for field duration"},
      {"9223372036854775808", 0, "number 9223372036854775808 overflows integer field duration"},
      {"\"192\"", 0, "cannot decode string into integer field duration"},
      {"true", 0, "cannot decode bool into integer field duration"},
      {"[1]", 0, "cannot decode array into integer field duration"},
  };
  for (const auto& c : cases) {
    Song s;
    // 7 differs from the wanted value of each numeric row, so a field that was never written shows
    // up, and null can be seen to keep it.
    s.duration = 7;
    bl::Error err = Decode(R"({"duration":)" + c.json + "}", s);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.Text();
      EXPECT_EQ(s.duration, c.json == "null" ? 7 : c.want) << c.json;
    } else {
      // Failing rows check the text alone; what the field holds after an error is not pinned.
      EXPECT_EQ(err.Text(), c.want_err) << c.json;
    }
  }
}

TEST(DecodeKeys, ExactFirstThenAnyCase) {
  struct Case {
    std::string json;
    std::string want_id;
  };
  // Only letter case may differ: a trailing space or an underscore makes another key, which is
  // ignored and leaves id empty.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "a"},
      {R"({"ID":"a"})", "a"},
      {R"({"iD":"a","other":1})", "a"},
      // A repeated key overwrites, whichever spelling comes last.
      {R"({"id":"a","ID":"b"})", "b"},
      {R"({"ID":"b","id":"a"})", "a"},
      {R"({"id ":"x","i_d":"y"})", ""},
      {R"({"id":null})", ""},
  };
  for (const auto& c : cases) {
    Song s;
    ASSERT_FALSE(Decode(c.json, s)) << c.json;
    EXPECT_EQ(s.id, c.want_id) << c.json;
  }
  // Unicode letters that fold to ASCII ones match as well.
  Artist a;
  // Both spellings reach the same field in document order, so 2 replaces 1.
  ASSERT_FALSE(Decode("{\"albumCount\":1,\"albumcount\":2}", a));
  EXPECT_EQ(a.album_count, 2);
  // Folding applies to keys, not values: the long s (C5 BF) in the name must come back unchanged.
  ASSERT_FALSE(Decode("{\"\xE2\x84\xAA\":1,\"name\":\"\xC5\xBF\"}", a));  // KELVIN SIGN is not a field
  EXPECT_EQ(a.name, "\xC5\xBF");
  OpenSubsonicExtension e;
  // With each long s folded to s, this key reads as versions. The list keeps its order, 3 before
  // 1.
  ASSERT_FALSE(Decode("{\"name\":\"x\",\"ver\xC5\xBFion\xC5\xBF\":[3,1]}", e));
  EXPECT_EQ(e.versions, (std::vector<int64_t>{3, 1}));
  // The literal is split because e is a hex digit and would otherwise be taken into the \xAA
  // escape.
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));
  // A prefix is not a match, and an accent is not a difference of case.
  EXPECT_FALSE(EqualFold("ke", "key"));
  EXPECT_FALSE(EqualFold("kéy", "key"));
}

TEST(DecodeText, StringsBooleansListsAndObjects) {
  Playlist p;
  ASSERT_FALSE(Decode(R"({"name":"\ud83c\udfb5 caf\u00e9","public":true,"entry":[{"id":"2"},{"id":"1"}]})", p));
  EXPECT_EQ(p.name, "\xF0\x9F\x8E\xB5 caf\xC3\xA9");
  EXPECT_TRUE(p.Public);
  ASSERT_EQ(p.entry.size(), 2u);
  EXPECT_EQ(p.entry[0].id, "2");
  // The same playlist is decoded into again on purpose: only a filled list and a true flag can
  // show what null does to each.
  ASSERT_FALSE(Decode(R"({"entry":null,"public":null})", p));
  EXPECT_TRUE(p.entry.empty()) << "null empties a list";
  EXPECT_TRUE(p.Public) << "null leaves a scalar alone";

  struct Case {
    std::string json;
    std::string want_err;
  };
  // Scalars are not converted into one another. The path in a text grows with nesting, as in
  // entry[0].title, and is absent when the outermost value itself has the wrong type.
  const std::vector<Case> cases = {
      {R"({"public":"true"})", "cannot decode string into boolean field public"},
      {R"({"public":1})", "cannot decode number into boolean field public"},
      {R"({"name":false})", "cannot decode bool into text field name"},
      {R"({"name":{}})", "cannot decode object into text field name"},
      {R"({"entry":"x"})", "cannot decode string into list field entry"},
      {R"({"entry":[{"title":1}]})", "cannot decode number into text field entry[0].title"},
      {R"([])", "cannot decode array into object"},
  };
  for (const auto& c : cases) {
    Playlist q;
    EXPECT_EQ(Decode(c.json, q).Text(), c.want_err) << c.json;
  }
}

TEST(DecodeResponse, RepairsBrokenTextInsteadOfFailing) {
  struct Case {
    std::string body;
    std::string want_name;
  };
  const std::vector<Case> cases = {
      {"{\"subsonic-response\":{\"status\":\"ok\",\"artist\":{\"name\":\"caf\xE9 \\ud83c\\udfb5\"}}}",
       "caf\xEF\xBF\xBD \xF0\x9F\x8E\xB5"},
      {R"({"subsonic-response":{"status":"ok","artist":{"name":"a\udc80b\ud83c"}}})",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {R"({"subsonic-response":{"status":"ok","artist":{"name":"\ud83cx\\\ud800\\"}}})",
       "\xEF\xBF\xBDx\\\xEF\xBF\xBD\\"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    // simdjson may read up to its padding past the end, so that memory must exist; the size passed
    // on still counts only the body.
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    PayloadOf<ArtistPayload> p;
    Response r = DecodeResponse(body.data(), body.size(), &p);
    ASSERT_EQ(r.kind, Response::kOK) << c.body << ": " << r.err.Text();
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(p.value.artist);
    EXPECT_EQ(p.value.artist->name, c.want_name);
  }
  // Integers beyond 64 bits are valid JSON: ignored where no field wants
  // them, refused by an integer field.
  for (std::string body :
       {std::string(R"({"subsonic-response":{"status":"ok","size":123456789012345678901234,"artist":{}}})"),
        std::string(R"({"subsonic-response":{"status":"ok","artist":{"albumCount":-99999999999999999999}}})")}) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    PayloadOf<ArtistPayload> p;
    Response r = DecodeResponse(body.data(), body.size(), &p);
    // A field that cannot be decoded leaves the kind at kOK and is reported in err alone, so
    // callers have to look at both.
    EXPECT_EQ(r.kind, Response::kOK) << body;
    EXPECT_EQ(r.err.Text(), body.find("albumCount") == std::string::npos
                                ? ""
                                : "number -1e+20 is not a whole number within int64 for field artist.albumCount");
  }
  // Bad bytes outside strings still make the body invalid.
  std::string bad = "{\"subsonic-response\":{\"status\":\"ok\"}\xFF}";
  bad.reserve(bad.size() + simdjson::SIMDJSON_PADDING);
  EXPECT_EQ(DecodeResponse(bad.data(), bad.size(), nullptr).kind, Response::kInvalidJSON);
}

TEST(DecodeResponse, EveryTruncationFailsCleanly) {
  // Each cut of a body that needs repairing (bad bytes, lone surrogates,
  // long integers, escapes) must end as invalid JSON, never read past the
  // end or crash.
  const std::string full =
      "{\"subsonic-response\":{\"status\":\"ok\",\"n\":123456789012345678901234567,"
      "\"album\":{\"name\":\"a\xE9\xF0\x9F\\ud83c\\udfb5\\ud800\\\"\\u00e9\",\"song\":[{\"duration\":1}]}}}";
  // Starts with the empty body and stops one byte short of the whole, so the outermost brace is
  // missing in each cut.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string body = full.substr(0, n);
    body.reserve(n + simdjson::SIMDJSON_PADDING);
    PayloadOf<AlbumPayload> p;
    Response r = DecodeResponse(body.data(), body.size(), &p);
    EXPECT_EQ(r.kind, Response::kInvalidJSON) << n;
  }
  // The uncut body must decode, which shows that the failures above come from the cuts and not
  // from the bad text.
  std::string body = full;
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  PayloadOf<AlbumPayload> p;
  Response r = DecodeResponse(body.data(), body.size(), &p);
  ASSERT_EQ(r.kind, Response::kOK) << r.err.Text();
  ASSERT_TRUE(p.value.album);
  EXPECT_EQ(p.value.album->name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x8E\xB5\xEF\xBF\xBD\"\xC3\xA9");
}

}  // namespace
}  // namespace bl::subsonic::json
