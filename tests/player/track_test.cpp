/*
 * Exercises the way from a remote file to playable sound: a reader that turns seeks into ranged
 * requests, readers that count bytes or swap their source, the chain that converts sample rates,
 * and the opening of a track at a start position. FakeSource stands in for the server. It holds
 * content under an id, can be given a fault per id, and records requests and bodies still open, so
 * tests check both the bytes delivered and what was asked of the server. Digit strings make
 * offsets visible in plain reads, while tests on real media compare against a full decode of the
 * same file.
 */
#include "player/track.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace bl::player {
namespace {

using namespace testing;

// The byte at index i is the last decimal digit of i, so the first byte read tells the offset
// modulo 10, and the length of the rest settles the tens. Digits(100).substr(95) is "56789".
std::string Digits(size_t n) {
  std::string s(n, '0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// A read error is recorded as a non-fatal failure and gives an empty string, so the caller goes on
// to its own checks.
std::string ReadAllOf(Reader& r) {
  auto all = ReadAll(r);
  EXPECT_TRUE(all.ok()) << all.error().Text();
  return all.ok() ? *all : "";
}

// The total is the number after the slash, with spaces around it allowed. An unknown total, a
// negative one, trailing letters or a missing part give no value, which differs from a total of 0.
TEST(ContentRangeTotal, Cases) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  for (const Case& c : {Case{"bytes 0-99/5000", 5000}, Case{"bytes 0-99/ 5000 ", 5000}, Case{"bytes 0-99/*", {}},
                        Case{"bytes 0-99/-1", {}}, Case{"bytes 0-99", {}}, Case{"bytes 0-99/12x", {}},
                        Case{"bytes 0-99/", {}}, Case{"bytes */0", 0}}) {
    EXPECT_EQ(ContentRangeTotal(c.value), c.want) << c.value;
  }
}

TEST(RangeReader, SeeksOnlyWhenTheOffsetChanges) {
  auto src = std::make_shared<FakeSource>();
  src->Put("x", Digits(100));
  auto r = NewRangeReader(src, "x");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto& rr = **r;
  // Opening has already sent one request from the start of the file; the counts below build on it.
  ASSERT_EQ(src->RequestCount(), 1u);
  EXPECT_EQ(rr.size(), 100) << "length from the 200 answer's content length";

  auto at = rr.Seek(0, kSeekStart);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(src->RequestCount(), 1u) << "seeking to the current offset of a live body costs nothing";

  // Position 10 differs from the current 0, so the live body is of no use and a second request
  // starts there.
  at = rr.Seek(10, kSeekStart);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 10);
  ASSERT_EQ(src->RequestCount(), 2u);
  EXPECT_EQ(src->Requests()[1].offset, 10);
  EXPECT_EQ(rr.size(), 100) << "length from Content-Range";
  EXPECT_EQ(ReadAllOf(rr), Digits(100).substr(10));
  EXPECT_EQ(src->OpenBodies(), 0) << "the body is closed at its end";

  // Taken after the body was read to its end, so a reconnect by the next read would show as a
  // higher count.
  size_t before = src->RequestCount();
  uint8_t b[4];
  EXPECT_TRUE(rr.Read(b).err.Is(ErrEOF));
  EXPECT_EQ(src->RequestCount(), before) << "a read after the end makes no request";

  // The length is 100, so this lands on 95 and leaves five bytes to read, which moves the position
  // back to 100.
  at = rr.Seek(-5, kSeekEnd);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(ReadAllOf(rr), Digits(100).substr(95));
  // Relative to the position after that read: 100 - 3 = 97.
  at = rr.Seek(-3, kSeekCurrent);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 97);
}

TEST(RangeReader, SeekErrors) {
  auto src = std::make_shared<FakeSource>();
  src->Put("x", Digits(100));
  // Built directly and not through NewRangeReader, so no request has gone out and no length is
  // known.
  RangeReader unknown(src, "x");
  struct Case {
    int64_t off;
    int whence;
    Error want;
  };
  // The position starts at 0, so -200 from the current one is as negative as -1 from the start. A
  // whence of 3 is refused even with offset 0.
  for (const Case& c : {Case{-1, kSeekStart, ErrNegativePosition}, Case{0, 3, ErrInvalidWhence},
                        Case{-200, kSeekCurrent, ErrNegativePosition}}) {
    auto r = unknown.Seek(c.off, c.whence);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want.Text());
  }
  // Seeking from the end needs the length, which only an answer can bring; the seek fails and does
  // not send a request to learn it.
  auto r = unknown.Seek(0, kSeekEnd);
  ASSERT_FALSE(r.ok()) << "no length known before any answer";
  EXPECT_EQ(r.error().Text(), "unknown stream length");
  EXPECT_EQ(src->RequestCount(), 0u) << "failed seeks make no request";
}

TEST(RangeReader, ClosedReaderRefusesAndClosesOnce) {
  auto src = std::make_shared<FakeSource>();
  src->Put("x", Digits(100));
  auto r = NewRangeReader(src, "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(src->OpenBodies(), 1);
  EXPECT_TRUE((*r)->Close().ok());
  EXPECT_EQ(src->OpenBodies(), 0);
  EXPECT_TRUE((*r)->Close().ok());
  uint8_t b[4];
  EXPECT_EQ((*r)->Read(b).err.Text(), "read from closed stream");
  // Nothing was read, so the position is still 0; even a seek that would not move is refused after
  // Close.
  EXPECT_EQ((*r)->Seek(0, 0).error().Text(), "seek on closed stream");
}

TEST(RangeReader, ServerIgnoringRangesIsSkippedForward) {
  auto src = std::make_shared<FakeSource>();
  // With this fault the answer starts at byte 0 whatever offset was asked for, so the reader has
  // to discard 70000 bytes itself and then deliver the last 30000.
  src->Put("x", Digits(100000), Fault{.ignore_range = true});
  auto r = NewRangeReader(src, "x");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Seek(70000, kSeekStart).ok());
  EXPECT_EQ(ReadAllOf(**r), Digits(100000).substr(70000));

  // An offset past the end of a full answer: end-of-file from connecting,
  // and the body is closed.
  RangeReader past(src, "x");
  auto at = past.Seek(200000, kSeekStart);
  ASSERT_FALSE(at.ok());
  EXPECT_TRUE(at.error().Is(ErrEOF));
  // The first reader's body ended with the read above, so this count speaks for the failed seek
  // alone.
  EXPECT_EQ(src->OpenBodies(), 0);
}

TEST(RangeReader, ErrorsPassThroughAndReconnectingUsesTheStreamError) {
  auto src = std::make_shared<FakeSource>();
  src->Put("x", Digits(1000), Fault{.cut_at = 500});
  auto r = NewRangeReader(src, "x");
  ASSERT_TRUE(r.ok());
  // Larger than the file, so ReadFull cannot stop on a full buffer before it meets the cut at 500.
  std::vector<uint8_t> buf(4096);
  IOResult got = ReadFull(**r, buf);
  EXPECT_EQ(got.n, 500u);
  EXPECT_EQ(got.err.Text(), "connection reset by peer");
  // The position counts the bytes delivered, including those that came before the error.
  EXPECT_EQ((*r)->offset(), 500);

  // Position 500 is not 0, so the seek must send a new request, and that one meets the new fault.
  src->SetFault("x", Fault{.status = 500});
  auto s = (*r)->Seek(0, kSeekStart);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "stream failed: HTTP 500 Internal Server Error");
  src->SetFault("x", Fault{});
  // The failed seek still left the target at 0: the read connects there and returns all 1000
  // bytes.
  EXPECT_EQ(ReadAllOf(**r), Digits(1000)) << "the next read tries again";

  auto missing = NewRangeReader(src, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stream failed: HTTP 404 Not Found");
}

TEST(RangeReader, AbortEndsAStalledReadAndEveryLaterOne) {
  auto src = std::make_shared<FakeSource>();
  src->Put("x", Digits(1000), Fault{.stall_at = 10});
  auto r = NewRangeReader(src, "x");
  ASSERT_TRUE(r.ok());
  std::atomic<bool> done{false};
  std::thread t([&] {
    // More than the 10 bytes sent before the stall, so ReadFull has to block on the rest.
    std::vector<uint8_t> buf(100);
    ReadFull(**r, buf);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  (*r)->Abort();
  // Returns only if the abort ended the read; otherwise the test would hang here.
  t.join();
  // With the stall gone, a failing seek can come only from the abort.
  src->SetFault("x", Fault{});
  ASSERT_FALSE((*r)->Seek(0, kSeekStart).ok()) << "an aborted reader does not reconnect";
}

TEST(CountingReader, CountsAlsoWithAnError) {
  struct Failing : Reader {
    // Returns bytes and an error together: half of a 10-byte buffer is 5, so two reads must add up
    // to 10.
    IOResult Read(std::span<uint8_t> b) override { return {b.size() / 2, Error::New("boom")}; }
  } f;
  CountingReader c(f);
  uint8_t b[10];
  auto r = c.Read(b);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err.Text(), "boom");
  c.Read(b);
  EXPECT_EQ(c.bytes(), 10);
}

TEST(SwapReader, SeekIsAcceptedAndSetSourceWaitsForARead) {
  struct Slow : Reader {
    std::atomic<bool> in_read{false};
    IOResult Read(std::span<uint8_t> b) override {
      in_read = true;
      // Keeps the read open long enough for SetSource to be called in the middle of it.
      std::this_thread::sleep_for(100ms);
      b[0] = 'a';
      in_read = false;
      return {1, Error()};
    }
  };
  auto slow = std::make_shared<Slow>();
  auto sw = NewSwapReader(slow);
  // The offset comes back unchanged whatever the whence: 123 from the end is answered with 123.
  auto at = sw->Seek(123, kSeekEnd);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 123);
  std::thread t([&] {
    uint8_t b[1];
    sw->Read(b);
  });
  // Without this wait SetSource could run before the read began, and the check below would prove
  // nothing.
  ASSERT_TRUE(WaitUntil([&] { return slow->in_read.load(); }));
  sw->SetSource(std::make_shared<BytesReader>("b"));
  EXPECT_FALSE(slow->in_read) << "SetSource returned during a read of the old source";
  t.join();
  uint8_t b[1];
  ASSERT_EQ(sw->Read(b).n, 1u);
  EXPECT_EQ(b[0], 'b');
}

TEST(FormatSeconds, OneDecimal) {
  EXPECT_EQ(FormatSeconds(83.46), "83.5s");
  EXPECT_EQ(FormatSeconds(0), "0.0s");
  EXPECT_EQ(FormatSeconds(2), "2.0s");
}

// A decoder of silence at a given rate, for the chain's converter choice.
class Silence : public PcmDecoder {
 public:
  // A frame is four bytes, so left_ counts bytes and stays a multiple of 4.
  Silence(int rate, int64_t frames) : rate_(rate), left_(frames * 4) {}
  IOResult Read(std::span<uint8_t> b) override {
    if (left_ == 0) return {0, ErrEOF};
    // Rounded down to whole frames: a 4098-byte buffer gets 4096 bytes. The end is reported by the
    // call after the last bytes, not along with them.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(b.size()))) & ~size_t{3};
    std::memset(b.data(), 0, n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }
  int SampleRate() const override { return rate_; }

 private:
  int rate_;
  int64_t left_;
};

// Output is at 44100 frames a second. That rate and a rate of 0 pass through unchanged, while one
// second at 48000 or 22050 becomes 44100 frames, give or take two for the converter's edges.
TEST(ReaderChain, ConvertsOnlyOtherRates) {
  struct Case {
    int rate;
    int64_t frames;
    int64_t want_frames;
  };
  for (const Case& c :
       {Case{44100, 44100, 44100}, Case{0, 1000, 1000}, Case{48000, 48000, 44100}, Case{22050, 22050, 44100}}) {
    Silence s(c.rate, c.frames);
    auto chain = NewReaderChain(s);
    std::string all = ReadAllOf(*chain);
    EXPECT_NEAR(static_cast<double>(all.size()) / 4, static_cast<double>(c.want_frames), 2) << c.rate;
    // The counter sits behind the conversion: it counts bytes handed out, not bytes decoded.
    EXPECT_EQ(chain->bytes(), static_cast<int64_t>(all.size()));
  }
}

// Decodes the whole file from memory without any seek by the caller, as the reference for what a
// start position must sound like.
std::string DecodeAll(const std::string& file) {
  BytesReader br(file);
  auto d = decode::NewPCMDecoderFromSeeker(br);
  EXPECT_TRUE(d.ok()) << d.error().Text();
  if (!d.ok()) return "";
  return ReadAllOf(**d);
}

TEST(OpenStream, StartPositionsLandOnTheRightSample) {
  const Media& m = GetMedia();
  auto src = std::make_shared<FakeSource>();
  src->Put("mp3", m.mp3);
  src->Put("flac", m.flac_plain);
  src->Put("flacseek", m.flac_seek);
  struct Case {
    std::string id;
    const std::string* file;
    double start;
    bool exact;  // base is the target to the frame
  };
  // Only the file with a seek table may start early, by less than a second; the others must reach
  // the target exactly.
  for (const Case& c :
       {Case{"mp3", &m.mp3, 2, true}, Case{"mp3", &m.mp3, 1.25, true}, Case{"flac", &m.flac_plain, 2, true},
        Case{"flacseek", &m.flac_seek, 2, false}, Case{"mp3", &m.mp3, 0, true}}) {
    SCOPED_TRACE(c.id + " at " + FormatSeconds(c.start));
    std::string ref = DecodeAll(*c.file);
    auto t = OpenStream(Context(), src, c.start, MakeSong(c.id));
    ASSERT_TRUE(t.ok()) << t.error().Text();
    int64_t want = static_cast<int64_t>(c.start * 1e9);
    if (c.exact) {
      EXPECT_EQ((*t)->base.count(), want);
    } else {
      EXPECT_LE((*t)->base.count(), want);
      EXPECT_GT((*t)->base.count(), want - 1'000'000'000);
    }
    // The first bytes played are the reference's bytes at base.
    int64_t at = (*t)->base.count() * 44100 / 1'000'000'000 * 4;
    // Dividing before the factor 4 keeps the byte offset on a frame: 1.25 s is frame 55125, byte
    // 220500.
    std::vector<uint8_t> buf(4096);
    IOResult r = ReadFull(*(*t)->reader, buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    // Guards the comparison below against running past the end of the reference.
    ASSERT_GE(ref.size(), static_cast<size_t>(at) + buf.size());
    EXPECT_EQ(std::memcmp(buf.data(), ref.data() + at, buf.size()), 0);
    // Sound skipped to reach the start is not counted, so base plus these bytes is the playing
    // position.
    EXPECT_EQ((*t)->reader->bytes(), 4096);
    (*t)->CloseBody();
  }
  EXPECT_EQ(src->OpenBodies(), 0);
}

TEST(OpenStream, StartBeyondTheEndOpensAtTheEnd) {
  const Media& m = GetMedia();
  auto src = std::make_shared<FakeSource>();
  src->Put("mp3", m.mp3);
  std::string ref = DecodeAll(m.mp3);
  auto t = OpenStream(Context(), src, 10, MakeSong("mp3"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The base is clamped to the length of the sound: a file of 132300 frames would give
  // 3,000,000,000 ns, not the 10 s asked for.
  EXPECT_EQ((*t)->base.count(), static_cast<int64_t>(ref.size() / 4) * 1'000'000'000 / 44100);
  uint8_t b[16];
  EXPECT_TRUE((*t)->reader->Read(b).err.Is(ErrEOF));
}

TEST(OpenStream, ErrorsNameTheTrackAndCloseTheStream) {
  const Media& m = GetMedia();
  auto src = std::make_shared<FakeSource>();
  src->Put("ogg", "OggS" + std::string(1000, '\0'));
  // Both cut files end before 2.5 s of sound, so decoding up to that start runs into the cut.
  src->Put("cut", m.mp3, Fault{.cut_at = static_cast<int64_t>(m.mp3.size() / 3)});
  // Without a seek table, on a server that does not say it serves ranges,
  // FLAC is decoded up to the start as well.
  src->Put("cutflac", m.flac_plain, Fault{.cut_at = static_cast<int64_t>(m.flac_plain.size() / 3)});
  src->Put("bad", m.mp3, Fault{.status = 500});

  auto t = OpenStream(Context(), src, 0, MakeSong("ogg"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "decoding Title ogg: unsupported audio format: expected MP3 or FLAC");

  t = OpenStream(Context(), src, 2.5, MakeSong("cut"));
  ASSERT_FALSE(t.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; the reason after it
  // is left open.
  EXPECT_EQ(t.error().Text().rfind("skipping to 2.5s in Title cut: ", 0), 0u) << t.error().Text();
  t = OpenStream(Context(), src, 2.5, MakeSong("cutflac"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text().rfind("skipping to 2.5s in Title cutflac: ", 0), 0u) << t.error().Text();

  t = OpenStream(Context(), src, 0, MakeSong("bad"));
  ASSERT_FALSE(t.ok());
  // A failed request passes through as it is, without the title that decoding errors carry.
  EXPECT_EQ(t.error().Text(), "stream failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(src->OpenBodies(), 0) << "a failed open left a request open";

  // A title is the server's text: it reaches an error only terminal-safe.
  Song hostile = MakeSong("ogg");
  // The literal is split because a hex escape takes every hex digit that follows: the E of Evil
  // would otherwise join \x07.
  hostile.title =
      "\x1B]0;x\x07"
      "Evil\xE2\x80\xAE";
  t = OpenStream(Context(), src, 0, hostile);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "decoding \\x1b]0;x\\x07Evil\\u202e: unsupported audio format: expected MP3 or FLAC");
}

TEST(OpenStream, RequestsBeforeSound) {
  // Where the requests of a start come from: the first at 0, the decoder
  // factory's rewind after the 4-byte head, and for FLAC one more after the
  // seek-table probe.
  const Media& m = GetMedia();
  auto src = std::make_shared<FakeSource>();
  src->Put("mp3", m.mp3);
  src->Put("flac", m.flac_seek);
  for (const char* id : {"mp3", "flac"}) {
    // Each format gets its own count, or the second would inherit the requests of the first.
    src->ClearRequests();
    auto t = OpenStream(Context(), src, 0, MakeSong(id));
    ASSERT_TRUE(t.ok());
    std::vector<uint8_t> buf(4096);
    // Reading before counting includes requests that are put off until the first sound is wanted.
    ReadFull(*(*t)->reader, buf);
    EXPECT_LE(src->RequestCount(), 3u) << id;
    EXPECT_EQ(src->Requests()[0].offset, 0) << id;
  }
}

}  // namespace
}  // namespace bl::player
