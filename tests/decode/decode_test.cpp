// Format sniffing, both decoder factories over generated MP3 and FLAC files
// (checked against the reference command-line decoders), the FLAC adapter's
// seek, and hostile input.
#include "decode/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/decode_flac_stream.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"

namespace bl::decode {
namespace {

using bl::testing::ReadFile;

// The span points into the string and copies nothing, so the string has to outlive it. The callers
// pass strings held in their case tables.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A seekable source over bytes that counts what is asked of it and can be
// told to fail.
class TestSource : public bl::ReadSeeker {
 public:
  explicit TestSource(std::string data) : data_(std::move(data)) {}

  // The failure offset is checked before the end of the data, and a read that would cross it is
  // shortened to stop there. With fail_reads_at = 2, an 8-byte read from offset 0 hands out 2
  // bytes without an error and the next read fails, so a decoder sees good data right up to the
  // break.
  IOResult Read(std::span<uint8_t> buf) override {
    if (fail_reads_at >= 0 && off_ >= fail_reads_at) return {0, read_error};
    size_t n = buf.size();
    if (chunk > 0) n = std::min(n, chunk);
    if (fail_reads_at >= 0) n = std::min<size_t>(n, static_cast<size_t>(fail_reads_at - off_));
    // The end comes as a read of its own with no bytes; a read that returns data carries no error,
    // even when it takes the last byte.
    if (off_ >= static_cast<int64_t>(data_.size())) return {0, ErrEOF};
    n = std::min(n, data_.size() - static_cast<size_t>(off_));
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += static_cast<int64_t>(n);
    bytes_read += static_cast<int64_t>(n);
    return {n, Error()};
  }

  // The counters for seeks go up before the refusal is checked, so a refused seek is counted as a
  // request, but not as a rewind. A position past the end is accepted, and the next Read reports
  // the end.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (seeks == 0) read_before_first_seek = bytes_read;
    seeks++;
    if (whence == kSeekEnd) seeks_from_end++;
    if (fail_seeks) return seek_error;
    int64_t base = whence == kSeekStart ? 0 : whence == kSeekCurrent ? off_ : static_cast<int64_t>(data_.size());
    // Returns before off_ changes, so a rejected seek leaves the position where it was.
    if (base + offset < 0) return Error::New("negative position");
    if (base + offset < off_) rewinds++;
    off_ = base + offset;
    return off_;
  }

  int64_t seeks = 0;
  int64_t seeks_from_end = 0;
  int64_t rewinds = 0;  // seeks to an earlier offset
  int64_t bytes_read = 0;
  int64_t read_before_first_seek = -1;
  size_t chunk = 0;            // largest read handed out; 0 for no limit
  // The default -1 turns this off. Tests set it after opening a decoder to break the stream in the
  // middle, or before to break the opening itself.
  int64_t fail_reads_at = -1;  // offset from which reads fail
  bool fail_seeks = false;
  Error read_error = Error::New("connection reset");
  Error seek_error = Error::New("seek refused");

 private:
  std::string data_;
  int64_t off_ = 0;
};

// The same bytes as a reader that cannot seek.
class PlainSource : public bl::Reader {
 public:
  explicit PlainSource(std::string data, size_t chunk = 0) : src_(std::move(data)) { src_.chunk = chunk; }
  IOResult Read(std::span<uint8_t> buf) override { return src_.Read(buf); }

 private:
  // Held as a member and not as a base class, so that a cast from PlainSource to a seekable type
  // finds nothing.
  TestSource src_;
};

struct Decoded {
  std::string pcm;
  Error err;  // the error that ended reading; empty for a clean end
};

// Reads to the end with reads of the given size, bounded so that a decoder
// that never ends fails the test instead of hanging it.
Decoded ReadToEnd(bl::Reader& r, size_t buf_size = 4096, size_t limit = 64 << 20) {
  // Collects output until the decoder reports an error, stalls or passes the limit. The last two
  // become errors of their own, so a test that expects a clean end fails on them. The limit is
  // checked between reads, so the output can go over it by up to one buffer.
  Decoded d;
  std::vector<uint8_t> buf(buf_size);
  int idle = 0;
  while (d.pcm.size() < limit) {
    IOResult res = r.Read(buf);
    // Bytes are kept before the error is looked at, because one read may return both.
    d.pcm.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      if (!res.err.Is(ErrEOF)) d.err = res.err;
      return d;
    }
    // Counts empty reads over the whole run and is not reset by progress: the 1001st ends the
    // loop.
    if (res.n == 0 && ++idle > 1000) {
      d.err = Error::New("no progress");
      return d;
    }
  }
  d.err = Error::New("too much output");
  return d;
}

// ---------------------------------------------------------------------------

TEST(Sniff, HeadsAndVerdicts) {
  std::string tag2000 = bl::testing::ID3Tag(2000);
  // An empty verdict means that no format was recognised. After 0xFF the next byte needs its top
  // three bits set: 0xE0 passes, 0xDF (1101 1111) does not. A head that starts with an ID3 tag
  // counts as "flac" only if the head reaches the four marker bytes behind the tag; cut at 2003
  // bytes, the 2000-byte tag still gives "mp3".
  struct Case {
    const char* name;
    std::string head;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"fLaC", "fLaC", "flac"},
      {"fLaC and more", "fLaC\0\0\0\x22", "flac"},
      {"fLa only", "fLa", ""},
      {"ID3 alone", "ID3", "mp3"},
      {"ID3 header without fLaC behind", bl::testing::ID3Tag(40) + "\xFF\xFB\x90\x00", "mp3"},
      {"ID3 then fLaC", tag2000 + "fLaC", "flac"},
      {"ID3 then fLaC, head too short", tag2000 + "fLa", "mp3"},
      {"ID3 then fLaC, head stops at the tag", tag2000.substr(0, 100), "mp3"},
      {"ID3 size byte with top bit", std::string("ID3\x04\x00\x00\x80\x00\x00\x00", 10) + "fLaC", "mp3"},
      {"0xFF 0xFB", "\xFF\xFB", "mp3"},
      {"0xFF 0xE0", "\xFF\xE0", "mp3"},
      {"0xFF 0xF3", "\xFF\xF3\x00", "mp3"},
      {"0xFF 0xDF", "\xFF\xDF\x00\x00", ""},
      {"0xFF alone", "\xFF", ""},
      {"Ogg", "OggS\x00\x02", ""},
      {"RIFF", "RIFF\x24\x00\x00\x00WAVE", ""},
      {"fLaC later", "xfLaC", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffStreamFormat(Bytes(c.head)), c.want) << c.name;
  }
}

TEST(Sniff, ID3TagSize) {
  // The size uses the low seven bits of four bytes and includes the 10-byte header. For 1, 2, 3, 4
  // that is 2097152 + 32768 + 384 + 4 + 10 = 2130318. A top bit set in one of the four bytes makes
  // the size invalid, and so does a head shorter than ten bytes.
  struct Case {
    const char* name;
    std::string head;
    bool ok;
    int64_t size;
  } cases[] = {
      {"nine bytes", std::string("ID3\x04\x00\x00\x00\x00\x00", 9), false, 0},
      {"empty tag", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10), true, 10},
      {"seven bits per byte", std::string("ID3\x04\x00\x00\x01\x02\x03\x04", 10), true,
       (1 << 21) + (2 << 14) + (3 << 7) + 4 + 10},
      {"largest", std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10), true, (1 << 28) - 1 + 10},
      {"top bit in byte 6", std::string("ID3\x04\x00\x00\x80\x00\x00\x00", 10), false, 0},
      {"top bit in byte 9", std::string("ID3\x04\x00\x00\x00\x00\x00\x80", 10), false, 0},
      {"generated 2000", bl::testing::ID3Tag(2000), true, 2000},
  };
  for (const auto& c : cases) {
    Id3Size got = Id3TagSize(Bytes(c.head));
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // The size is compared just for valid tags; on failure no value is promised.
    if (c.ok) {
      EXPECT_EQ(got.size, c.size) << c.name;
    }
  }
}

TEST(PCM16, Extremes) {
  // Deeper samples lose their low bits by rounding down, so at 24 bits 255 becomes 0 and -1 stays
  // -1. Shallower ones are scaled up and then clamped: 300 at 8 bits would be 300 * 256 = 76800
  // and ends at 32767. Depths outside the usual range, 0 and 255, must also give a defined result,
  // since the depth is a plain byte.
  struct Case {
    int32_t s;
    uint8_t bits;
    int16_t want;
  } cases[] = {
      {8388607, 24, 32767},
      {-8388608, 24, -32768},
      {-1, 24, -1},  // towards minus infinity
      {255, 24, 0},
      {256, 24, 1},
      {127, 8, 127 * 256},
      {-128, 8, -32768},
      {32767, 16, 32767},
      {-32768, 16, -32768},
      {1234, 16, 1234},
      {7, 4, 7 << 12},
      {-8, 4, -32768},
      {INT32_MAX, 32, 32767},
      {INT32_MIN, 32, -32768},
      {65536, 32, 1},
      {40000, 16, 32767},
      {-40000, 16, -32768},
      {300, 8, 32767},  // out of range for its depth: clamped
      {-300, 8, -32768},
      {INT32_MIN, 255, -1},
      {5, 0, 32767},
  };
  for (const auto& c : cases) {
    // The depth is a uint8_t, which a stream would print as a character, hence the int.
    EXPECT_EQ(Pcm16(c.s, c.bits), c.want) << c.s << " at " << int{c.bits} << " bits";
  }
}

// ---------------------------------------------------------------------------
// Generated files, made once for the whole program.

struct Fixture {
  std::string path;
  std::string data;  // file contents
  std::string ref;   // reference PCM, 16-bit stereo
  int rate = 0;
};

// GoogleTest builds a new fixture object for each test, so the files live in static members and
// are made once in SetUpTestSuite. The outcome is kept in ok_ and why_, and SetUp asserts it, so a
// failed generation fails each test with the reason instead of letting it run on missing data.
class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<bl::testing::TempDir>();
    why_.clear();
    ok_ = Make();
  }
  static void TearDownTestSuite() {
    fixtures_.clear();
    dir_.reset();
  }
  // Make has already run at this point and a missing tool would make it fail too. The tool checks
  // come first so that the missing tool is named before the assertion on ok_.
  void SetUp() override {
    BL_REQUIRE_TOOL("sox");
    BL_REQUIRE_TOOL("lame");
    BL_REQUIRE_TOOL("flac");
    BL_REQUIRE_TOOL("mpg123");
    ASSERT_TRUE(ok_) << why_;
  }

  // Stops at the first file that cannot be made or decoded by the reference tool, with the reason
  // in why_. A fixture enters the map after its steps have succeeded, so the map holds no
  // half-filled entries.
  static bool Make() {
    using bl::testing::FLACOptions;
    using bl::testing::ToneSpec;
    struct MP3 {
      const char* name;
      ToneSpec tone;
      int kbps;
    } mp3s[] = {
        {"mp3_44k", {44100, 2, 16, 2.5}, 128},
        {"mp3_48k", {48000, 2, 16, 2.5}, 192},
        {"mp3_mono", {44100, 1, 16, 2}, 64},
    };
    for (const auto& m : mp3s) {
      Fixture f;
      f.path = (*dir_ / (std::string(m.name) + ".mp3")).string();
      if (!bl::testing::MakeMP3(f.path, m.tone, m.kbps, &why_)) return false;
      if (!bl::testing::ReferenceMP3PCM(f.path, &f.ref, &why_)) return false;
      f.data = ReadFile(f.path);
      f.rate = m.tone.rate;
      fixtures_[m.name] = std::move(f);
    }
    // The set covers the cases the tests tell apart: with and without a seek table, mono, depths
    // of 8, 16, 24 and 32 bits, and two channel counts that must be refused.
    struct FLAC {
      const char* name;
      ToneSpec tone;
      FLACOptions opts;
    } flacs[] = {
        {"flac_16_44k", {44100, 2, 16, 3}, {true, 4096}}, {"flac_no_seektable", {44100, 2, 16, 2}, {false, 0}},
        {"flac_24_96k", {96000, 2, 24, 2}, {true, 0}},    {"flac_mono_22k", {22050, 1, 16, 2}, {true, 0}},
        {"flac_8bit", {8000, 2, 8, 1}, {true, 0}},        {"flac_32bit", {44100, 2, 32, 1}, {true, 0}},
        {"flac_6ch", {44100, 6, 16, 0.5}, {true, 0}},     {"flac_7ch", {44100, 7, 16, 0.5}, {true, 0}},
    };
    for (const auto& c : flacs) {
      Fixture f;
      f.path = (*dir_ / (std::string(c.name) + ".flac")).string();
      if (!bl::testing::MakeFLAC(f.path, c.tone, c.opts, &why_)) return false;
      // Reference PCM is made for mono and stereo alone. The files with 6 and 7 channels serve the
      // refusal test and keep an empty ref, so they must not be used for comparing output.
      if (c.tone.channels <= 2 && !bl::testing::ReferenceFLACPCM(f.path, c.tone.channels, c.tone.bits, &f.ref, &why_)) {
        return false;
      }
      f.data = ReadFile(f.path);
      f.rate = c.tone.rate;
      fixtures_[c.name] = std::move(f);
    }
    return true;
  }

  // at() throws on a misspelt name, where operator[] would quietly add an empty fixture.
  static const Fixture& F(const std::string& name) { return fixtures_.at(name); }

  static std::unique_ptr<bl::testing::TempDir> dir_;
  static std::map<std::string, Fixture> fixtures_;
  static bool ok_;
  static std::string why_;
};

std::unique_ptr<bl::testing::TempDir> Files::dir_;
std::map<std::string, Fixture> Files::fixtures_;
bool Files::ok_ = false;
std::string Files::why_;

TEST_F(Files, BothFactoriesMatchTheReferenceDecoders) {
  // Without a seek table the decoder plays but says it is not seekable, even over a source that
  // can seek. For the MP3 rows the last field is not looked at.
  struct Case {
    const char* fixture;
    bool flac;
    bool seekable_from_seeker;
  } cases[] = {
      {"mp3_44k", false, false},     {"mp3_48k", false, false},          {"mp3_mono", false, false},
      {"flac_16_44k", true, true},   {"flac_no_seektable", true, false}, {"flac_24_96k", true, true},
      {"flac_mono_22k", true, true}, {"flac_8bit", true, true},          {"flac_32bit", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Fixture& f = F(c.fixture);
    ASSERT_FALSE(f.ref.empty());
    {
      TestSource src(f.data);
      auto dec = NewPCMDecoderFromSeeker(src);
      ASSERT_TRUE(dec) << dec.error().Text();
      EXPECT_EQ((*dec)->SampleRate(), f.rate);
      // The cast shows which decoder the factory chose, since both come back through the same
      // interface.
      auto* fp = dynamic_cast<FlacPCM*>(dec->get());
      EXPECT_EQ(fp != nullptr, c.flac);
      if (fp) {
        EXPECT_EQ(fp->seekable(), c.seekable_from_seeker);
      }
      // Odd read sizes: whole frames still come out in order.
      Decoded d = ReadToEnd(**dec, 1001);
      EXPECT_FALSE(d.err) << d.err.Text();
      // Compared inside EXPECT_TRUE and reported by size, because EXPECT_EQ would print both
      // buffers: 3 s at 44100 Hz is 3 * 44100 * 4 = 529200 bytes.
      EXPECT_TRUE(d.pcm == f.ref) << "seekable factory: " << d.pcm.size() << " bytes, reference " << f.ref.size();
      // The MP3 decoder does not peek at the end of the stream.
      EXPECT_EQ(src.seeks_from_end, 0);
    }
    {
      PlainSource src(f.data, 777);  // short reads from the source
      auto dec = NewPCMDecoderFromReader(src);
      ASSERT_TRUE(dec) << dec.error().Text();
      EXPECT_EQ((*dec)->SampleRate(), f.rate);
      auto* fp = dynamic_cast<FlacPCM*>(dec->get());
      EXPECT_EQ(fp != nullptr, c.flac);
      if (fp) {
        // Over a source that cannot seek, the seek table does not help, so seekable() is false for
        // each FLAC file here.
        EXPECT_FALSE(fp->seekable());
      }
      Decoded d = ReadToEnd(**dec, 65536);
      EXPECT_FALSE(d.err) << d.err.Text();
      EXPECT_TRUE(d.pcm == f.ref) << "plain factory: " << d.pcm.size() << " bytes, reference " << f.ref.size();
    }
  }
}

TEST_F(Files, MonoYieldsIdenticalChannels) {
  for (const char* name : {"flac_mono_22k", "mp3_mono"}) {
    TestSource src(F(name).data);
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_TRUE(dec) << dec.error().Text();
    Decoded d = ReadToEnd(**dec);
    ASSERT_GT(d.pcm.size(), 1000u);
    bool nonzero = false;
    // A frame is four bytes, left sample then right, so bytes i and i+1 must equal bytes i+2 and
    // i+3.
    for (size_t i = 0; i + 4 <= d.pcm.size(); i += 4) {
      ASSERT_EQ(d.pcm.compare(i, 2, d.pcm, i + 2, 2), 0) << name << " frame " << i / 4;
      // Silence would pass the comparison above as well, so at least one sample has to be nonzero.
      nonzero = nonzero || d.pcm[i] != 0;
    }
    EXPECT_TRUE(nonzero) << name;
  }
}

TEST_F(Files, StartingReadsTheSourceOnceFromItsStart) {
  // The head read to tell the format, the ID3 tag looked past and the FLAC
  // metadata are replayed from memory: on a range reader every seek of the
  // source would be a request of its own.
  struct Case {
    const char* fixture;
    size_t tag;  // an ID3 tag in front, of this many bytes
  } cases[] = {
      {"mp3_44k", 0},        {"mp3_44k", 3000},        {"flac_16_44k", 0},
      {"flac_16_44k", 8000}, {"flac_no_seektable", 0}, {"flac_no_seektable", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fixture << " tag " << c.tag);
    std::string data = (c.tag ? bl::testing::ID3Tag(c.tag) : "") + F(c.fixture).data;
    TestSource src(data);
    // Small reads make the opening take several calls, which would show a factory that goes back
    // between them.
    src.chunk = 1000;
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_TRUE(dec) << dec.error().Text();
    // Rewinds count moves to an earlier offset. Seeking forward, or to the current position, is
    // allowed.
    EXPECT_EQ(src.rewinds, 0);
    // Reading on to the end never goes back either, and the sound is whole.
    EXPECT_TRUE(ReadToEnd(**dec).pcm == F(c.fixture).ref);
    EXPECT_EQ(src.rewinds, 0);
  }
}

TEST_F(Files, ID3TagInFrontOfFLAC) {
  const Fixture& f = F("flac_16_44k");
  // The two sizes lie on either side of the plain factory's look-ahead: it can see the marker
  // behind 2000 bytes of tag but not behind 8000. The seekable factory has to get past both.
  for (size_t tag_size : {size_t{2000}, size_t{8000}}) {
    SCOPED_TRACE(tag_size);
    std::string data = bl::testing::ID3Tag(tag_size) + f.data;
    TestSource seekable(data);
    auto dec = NewPCMDecoderFromSeeker(seekable);
    ASSERT_TRUE(dec) << dec.error().Text();
    auto* fp = dynamic_cast<FlacPCM*>(dec->get());
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(fp->seekable());
    Decoded d = ReadToEnd(**dec);
    EXPECT_FALSE(d.err) << d.err.Text();
    EXPECT_TRUE(d.pcm == f.ref);
    // The seek works through the tag too.
    auto at = fp->seek(1.0);
    ASSERT_TRUE(at) << at.error().Text();
    // The position is in samples of the FLAC stream, 1.0 * 44100, and does not count the tag's
    // bytes.
    EXPECT_EQ(fp->start(), 44100u);

    PlainSource plain(data);
    auto pdec = NewPCMDecoderFromReader(plain);
    if (tag_size == 2000) {
      ASSERT_TRUE(pdec) << pdec.error().Text();
      ASSERT_NE(dynamic_cast<FlacPCM*>(pdec->get()), nullptr);
      EXPECT_TRUE(ReadToEnd(**pdec).pcm == f.ref);
    } else {
      // Beyond the look-ahead: taken for MP3, which it is not.
      if (pdec) {
        EXPECT_EQ(dynamic_cast<FlacPCM*>(pdec->get()), nullptr);
      } else {
        // rfind with position 0 tests whether the text starts with the prefix; the tests below use
        // the same form.
        EXPECT_EQ(pdec.error().Text().rfind("decoding MP3: ", 0), 0u) << pdec.error().Text();
      }
    }
  }
}

TEST_F(Files, HugeID3TagIsNotLookedPast) {
  // A tag claiming more than 1 MiB: the seekable factory does not read that
  // far, so FLAC behind it goes to the MP3 decoder.
  std::string tag = bl::testing::ID3Tag((1 << 20) + 100);
  TestSource src(tag + F("flac_16_44k").data);
  auto dec = NewPCMDecoderFromSeeker(src);
  // Giving up on the tag must not cost a rewind either: what was read so far is still handed on
  // from memory.
  EXPECT_EQ(src.rewinds, 0);
  if (dec) {
    EXPECT_EQ(dynamic_cast<FlacPCM*>(dec->get()), nullptr);
  } else {
    EXPECT_EQ(dec.error().Text().rfind("decoding MP3: ", 0), 0u) << dec.error().Text();
  }
}

TEST_F(Files, TooManyChannels) {
  // Both factories must refuse at opening with the same text, so a caller does not receive a
  // decoder that fails later.
  for (auto [name, count] : {std::pair{"flac_6ch", 6}, std::pair{"flac_7ch", 7}}) {
    std::string want = fmt::format("decoding FLAC: {} channels; only mono and stereo are supported", count);
    TestSource src(F(name).data);
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().Text(), want);
    PlainSource plain(F(name).data);
    auto pdec = NewPCMDecoderFromReader(plain);
    ASSERT_FALSE(pdec);
    EXPECT_EQ(pdec.error().Text(), want);
  }
}

TEST_F(Files, SeekLandsWhereItSays) {
  const Fixture& f = F("flac_16_44k");  // 3 s, fixed blocks of 4096
  // Four bytes per stereo frame, so 529200 / 4 = 132300 samples.
  const uint64_t total = f.ref.size() / 4;
  TestSource src(f.data);
  auto dec = NewSeekableFLACDecoder(src);
  ASSERT_TRUE(dec) << dec.error().Text();
  FlacPCM& a = **dec;
  ASSERT_TRUE(a.seekable());
  // Times turn into samples at 44100 Hz, so 1.5 s is 66150, and negative times count as 0. A
  // target at or past the end lands on the start of the last block: (132300 - 1) / 4096 = 32 in
  // whole numbers, and 32 * 4096 = 131072.
  struct Case {
    double seconds;
    uint64_t sample;  // where it lands
  } cases[] = {
      {1.5, 66150},
      {-5, 0},
      {0.1, 4410},
      {2.0, 88200},
      {0, 0},
      {1e12, (total - 1) / 4096 * 4096},  // the frame holding the last sample
      {3.0, (total - 1) / 4096 * 4096},
  };
  std::vector<uint8_t> buf(10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Leave something half read so the seek has to drop it.
    ASSERT_TRUE(a.seek(0.5));
    // Six bytes are one and a half frames, so the decoder is left in the middle of a sample pair.
    // If the seek kept the rest, the output after it would be shifted by two bytes.
    ASSERT_EQ(a.Read(std::span<uint8_t>(buf).first(6)).n, 6u);
    auto ns = a.seek(c.seconds);
    ASSERT_TRUE(ns) << ns.error().Text();
    EXPECT_EQ(a.start(), c.sample);
    // The returned time is that of the sample landed on, rounded down to whole nanoseconds: 66150
    // gives 1500000000.
    EXPECT_EQ(*ns, static_cast<int64_t>(c.sample * 1000000000ULL / 44100));
    // The landing point is not later than the time asked for, so a player that seeks does not skip
    // sound.
    EXPECT_LE(static_cast<double>(*ns) / 1e9, std::max(c.seconds, 0.0));
    Decoded rest = ReadToEnd(a);
    EXPECT_FALSE(rest.err) << rest.err.Text();
    // Comparing the whole remainder with the reference proves that start() tells the truth about
    // the position; a wrong offset would shift the bytes.
    EXPECT_TRUE(rest.pcm == f.ref.substr(c.sample * 4)) << rest.pcm.size() << " bytes after the seek";
    // At the end: empty reads stay quiet, others report the end.
    EXPECT_EQ(a.Read({}).n, 0u);
    EXPECT_FALSE(a.Read({}).err);
    EXPECT_TRUE(a.Read(buf).err.Is(ErrEOF));
  }
}

TEST_F(Files, SeekNearTheEndStaysCheap) {
  // Left to itself libFLAC walks backwards through the source to find a
  // target in the last frame: dozens of seeks, each a request on a range
  // reader. The frame's start is known from the fixed block size.
  const Fixture& f = F("flac_24_96k");  // 192000 samples, blocks of 4096
  // 1.99999 * 96000 is just over 191999, the index of the last sample, and 1e9 is far beyond the
  // end. Both must land at 191999 / 4096 * 4096 = 46 * 4096 = 188416.
  for (double at : {1.99999, 1e9}) {
    SCOPED_TRACE(at);
    TestSource src(f.data);
    auto dec = NewSeekableFLACDecoder(src);
    ASSERT_TRUE(dec) << dec.error().Text();
    // Taken after opening, so the limit below applies to the seek alone.
    int64_t before = src.seeks;
    ASSERT_TRUE((*dec)->seek(at));
    EXPECT_LE(src.seeks - before, 3);  // two of them find the length
    EXPECT_EQ((*dec)->start(), 191999u / 4096 * 4096);
    EXPECT_TRUE(ReadToEnd(**dec).pcm == f.ref.substr((*dec)->start() * 4));
  }
}

// A source that states its length, as the range reader does once a response
// has told it.
class SizedTestSource : public TestSource, public SizedSource {
 public:
  using TestSource::TestSource;
  int64_t Size() const override { return size; }
  // Stays at -1 until a test sets it, which has to happen before the decoder asks for the length.
  int64_t size = -1;
};

TEST_F(Files, SeekAsksAStatedLengthInsteadOfSeekingToTheEnd) {
  const Fixture& f = F("flac_16_44k");
  SizedTestSource src(f.data);
  src.size = static_cast<int64_t>(f.data.size());
  auto dec = NewSeekableFLACDecoder(src);
  ASSERT_TRUE(dec) << dec.error().Text();
  ASSERT_TRUE((*dec)->seek(1.5));
  // The stated length replaces the seek to the end that is otherwise used to find it. The checks
  // below show that the landing point and the sound stay right.
  EXPECT_EQ(src.seeks_from_end, 0);
  EXPECT_EQ((*dec)->start(), 66150u);
  EXPECT_TRUE(ReadToEnd(**dec).pcm == f.ref.substr(66150 * 4));
}

TEST_F(Files, ID3TagInFrontOfMP3) {
  const Fixture& f = F("mp3_44k");
  std::string data = bl::testing::ID3Tag(3000) + f.data;
  TestSource src(data);
  auto dec = NewPCMDecoderFromSeeker(src);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_TRUE(ReadToEnd(**dec).pcm == f.ref);
  // The same tagged bytes go through the factory without seeking, and the tag must add nothing to
  // the output there either.
  PlainSource plain(data);
  auto pdec = NewPCMDecoderFromReader(plain);
  ASSERT_TRUE(pdec) << pdec.error().Text();
  EXPECT_TRUE(ReadToEnd(**pdec).pcm == f.ref);
}

TEST_F(Files, SeekWithoutSeekTable) {
  TestSource src(F("flac_no_seektable").data);
  auto dec = NewSeekableFLACDecoder(src);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_FALSE((*dec)->seekable());
  auto r = (*dec)->seek(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "FLAC stream has no seek table");
  // The refused seek must not disturb playback: the decoder still delivers the full sound from the
  // first sample.
  EXPECT_TRUE(ReadToEnd(**dec).pcm == F("flac_no_seektable").ref);

  // The source stands at its end after the read above, so the probe has to go back to the start by
  // itself.
  auto has = FlacHasSeekTable(src);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  TestSource with(F("flac_16_44k").data);
  has = FlacHasSeekTable(with);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

TEST_F(Files, SeekFailureOfTheSource) {
  TestSource src(F("flac_16_44k").data);
  auto dec = NewSeekableFLACDecoder(src);
  ASSERT_TRUE(dec) << dec.error().Text();
  // Set after opening, so it is the seek that fails and not the factory.
  src.fail_seeks = true;
  auto r = (*dec)->seek(1);
  ASSERT_FALSE(r);
  // The seek can be tried again once the source works.
  src.fail_seeks = false;
  r = (*dec)->seek(1);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*dec)->start(), 44100u);
  // The failed attempt may leave no trace: after the retry the output must match the reference
  // from sample 44100 on.
  EXPECT_TRUE(ReadToEnd(**dec).pcm == F("flac_16_44k").ref.substr(44100 * 4));
}

TEST_F(Files, RewindFailuresComeBackUnchanged) {
  // The factory's own rewinds are served from memory: a source that refuses
  // every seek still opens and plays from the start.
  for (const char* name : {"mp3_44k", "flac_16_44k"}) {
    TestSource src(F(name).data);
    src.fail_seeks = true;
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_TRUE(dec) << name << ": " << dec.error().Text();
    EXPECT_TRUE(ReadToEnd(**dec).pcm == F(name).ref) << name;
  }
  // The probe's rewinds, seen directly.
  TestSource src(F("flac_16_44k").data);
  src.fail_seeks = true;
  auto has = FlacHasSeekTable(src);
  ASSERT_FALSE(has.ok());
  // The source's error comes back as it is, with no prefix added, so it equals the one the source
  // holds.
  EXPECT_EQ(has.error(), src.seek_error);
}

TEST_F(Files, SourceFailureWhileReading) {
  struct Case {
    const char* fixture;
    const char* prefix;  // of the error Read returns
  } cases[] = {
      {"flac_16_44k", "decoding FLAC frame: "},
      {"flac_no_seektable", "decoding FLAC frame: "},
      {"mp3_44k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TestSource src(F(c.fixture).data);
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_TRUE(dec) << dec.error().Text();
    // Half the file is served first, and the break is set after opening, so the error turns up in
    // Read and not in the factory.
    src.fail_reads_at = static_cast<int64_t>(F(c.fixture).data.size() / 2);
    Decoded d = ReadToEnd(**dec);
    ASSERT_TRUE(d.err);
    // The cause must stay recognisable through the added text. FLAC puts a prefix in front of it,
    // while MP3 passes the message on bare.
    EXPECT_TRUE(d.err.Is(src.read_error)) << d.err.Text();
    EXPECT_EQ(d.err.Text(), std::string(c.prefix) + "connection reset");
    EXPECT_GT(d.pcm.size(), 0u);
    // What was decoded before the break must match the start of the reference, so a failure may
    // cut the sound short but not corrupt it.
    EXPECT_TRUE(F(c.fixture).ref.compare(0, d.pcm.size(), d.pcm) == 0);
  }
}

TEST_F(Files, TruncatedStreamsEndCleanly) {
  for (const char* name : {"mp3_44k", "flac_16_44k", "flac_24_96k"}) {
    const Fixture& f = F(name);
    // One cut loses two thirds of the file, the other just its last byte. Both end without an
    // error and with less sound than the reference, so the lack of an error does not tell a caller
    // that the stream was complete.
    for (size_t cut : {f.data.size() / 3, f.data.size() - 1}) {
      SCOPED_TRACE(fmt::format("{} cut at {}", name, cut));
      TestSource src(f.data.substr(0, cut));
      auto dec = NewPCMDecoderFromSeeker(src);
      ASSERT_TRUE(dec) << dec.error().Text();
      Decoded d = ReadToEnd(**dec);
      EXPECT_FALSE(d.err) << d.err.Text();
      EXPECT_LT(d.pcm.size(), f.ref.size());
      EXPECT_GT(d.pcm.size(), 0u);
      EXPECT_EQ(d.pcm.size() % 4, 0u);
    }
  }
}

// STREAMINFO lives right after "fLaC" and the 4-byte block header.
std::string PatchStreamInfo(std::string data, int rate, int channels, int bits) {
  auto* si = reinterpret_cast<uint8_t*>(data.data()) + 8;
  if (rate >= 0) {
    si[10] = static_cast<uint8_t>(rate >> 12);
    si[11] = static_cast<uint8_t>(rate >> 4);
    si[12] = static_cast<uint8_t>((si[12] & 0x0F) | ((rate & 0xF) << 4));
  }
  // Byte 12 is shared: the mask 0xF1 keeps the low rate bits above and the top depth bit below.
  // Three channels are stored as 3 - 1 = 2, shifted to 4.
  if (channels > 0) si[12] = static_cast<uint8_t>((si[12] & 0xF1) | ((channels - 1) << 1));
  if (bits > 0) {
    // The depth is stored minus one and split over two bytes. For 24 that is 23, binary 10111: the
    // leading 1 goes to the lowest bit of byte 12 and 0111 to the upper half of byte 13.
    si[12] = static_cast<uint8_t>((si[12] & 0xFE) | (((bits - 1) >> 4) & 1));
    si[13] = static_cast<uint8_t>((si[13] & 0x0F) | (((bits - 1) & 0xF) << 4));
  }
  return data;
}

TEST_F(Files, HostileFLAC) {
  const std::string& good = F("flac_16_44k").data;
  // The fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(20000, '\0');
  for (auto& ch : garbage) ch = static_cast<char>(rng());
  std::string no_frames = good.substr(0, 8 + 34);  // STREAMINFO, then nothing
  std::string bad_block = good;
  bad_block[4] = '\x00';  // STREAMINFO becomes the last metadata block, the rest is read as frames
  struct Case {
    const char* name;
    std::string data;
    // With nullptr the factory has to succeed although the stream is damaged. Reading may then end
    // cleanly or with an error, as long as the output is made of whole frames.
    const char* want_err;  // the factory's error, or nullptr for a decoder
  } cases[] = {
      {"rate 0", PatchStreamInfo(good, 0, -1, -1), "decoding FLAC: unknown sample rate"},
      {"streaminfo says 3 channels", PatchStreamInfo(good, -1, 3, -1),
       "decoding FLAC: 3 channels; only mono and stereo are supported"},
      {"streaminfo says mono, frames stereo", PatchStreamInfo(good, -1, 1, -1), nullptr},
      {"streaminfo says 24 bits", PatchStreamInfo(good, -1, -1, 24), nullptr},
      {"garbage after fLaC", "fLaC" + garbage, "decoding FLAC: missing stream info"},
      {"fLaC alone", "fLaC", "decoding FLAC: missing stream info"},
      {"no frames", no_frames, nullptr},
      {"metadata read as frames", bad_block, nullptr},
      {"frames garbled", good.substr(0, good.size() / 2) + garbage + good.substr(good.size() / 2), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool seekable : {true, false}) {
      TestSource src(c.data);
      PlainSource plain(c.data);
      auto dec = seekable ? NewPCMDecoderFromSeeker(src) : NewPCMDecoderFromReader(plain);
      if (c.want_err) {
        ASSERT_FALSE(dec);
        EXPECT_EQ(dec.error().Text(), c.want_err);
        continue;
      }
      ASSERT_TRUE(dec) << dec.error().Text();
      Decoded d = ReadToEnd(**dec, 4096, 8 << 20);
      EXPECT_EQ(d.pcm.size() % 4, 0u);
      if (d.err) {
        // This also catches a decoder that stalls or runs past 8 MiB, since the errors ReadToEnd
        // makes up for those lack the prefix.
        EXPECT_EQ(d.err.Text().rfind("decoding FLAC frame: ", 0), 0u) << d.err.Text();
      }
    }
  }
}

TEST(HostileHeads, EndInErrorsOrCleanEnd) {
  std::mt19937 rng(11);
  std::string noise(50000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // Makes 15000 bytes in which a sync pattern starts at each third byte but no complete frame
  // follows it.
  std::string false_syncs;
  for (int i = 0; i < 5000; i++) false_syncs += "\xFF\xFB\x90";
  // For streams of two or three bytes the factories word the error differently: the seekable one
  // reports a failed header read, the plain one a stream that is too short. Where the expected
  // text is empty, either a refusal with the MP3 prefix or a working decoder is accepted.
  struct Case {
    const char* name;
    std::string data;
    const char* want_seeker;  // error of the seekable factory; "" for any error with the MP3 prefix
    const char* want_plain;
  } cases[] = {
      {"empty", "", "reading audio header: EOF", "reading audio header: EOF"},
      {"two bytes", "\xFF\xFB", "reading audio header: unexpected EOF",
       "unsupported audio format: stream is too short"},
      {"three bytes", "fLa", "reading audio header: unexpected EOF", "unsupported audio format: stream is too short"},
      {"Ogg", "OggS" + noise, "unsupported audio format: expected MP3 or FLAC",
       "unsupported audio format: expected MP3 or FLAC"},
      {"RIFF", "RIFF\x24\x00\x00\x00WAVEfmt " + noise, "unsupported audio format: expected MP3 or FLAC",
       "unsupported audio format: expected MP3 or FLAC"},
      {"0xFF 0xDF", "\xFF\xDF" + noise, "unsupported audio format: expected MP3 or FLAC",
       "unsupported audio format: expected MP3 or FLAC"},
      {"false sync then noise", "\xFF\xFB" + noise, "", ""},
      {"false syncs", false_syncs, "", ""},
      {"ID3 claiming 256 MiB", std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10) + noise, "", ""},
      {"ID3 with top bits", std::string("ID3\x04\x00\x00\xFF\xFF\xFF\xFF", 10) + noise, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool seekable : {true, false}) {
      TestSource src(c.data);
      PlainSource plain(c.data);
      auto dec = seekable ? NewPCMDecoderFromSeeker(src) : NewPCMDecoderFromReader(plain);
      std::string want = seekable ? c.want_seeker : c.want_plain;
      if (!want.empty()) {
        ASSERT_FALSE(dec);
        EXPECT_EQ(dec.error().Text(), want);
        continue;
      }
      if (!dec) {
        EXPECT_EQ(dec.error().Text().rfind("decoding MP3: ", 0), 0u) << dec.error().Text();
        continue;
      }
      // The point here is that reading ends: 16 MiB bounds the output, and whatever came out must
      // be whole frames. The way it ended is not checked.
      Decoded d = ReadToEnd(**dec, 4096, 16 << 20);
      EXPECT_EQ(d.pcm.size() % 4, 0u);
    }
  }
  // The header errors keep their causes recognisable.
  TestSource empty("");
  EXPECT_TRUE(NewPCMDecoderFromSeeker(empty).error().Is(ErrEOF));
  // "ab" fits no known format, yet the short read is what gets reported, because the header has to
  // be complete before its format is judged.
  TestSource two("ab");
  EXPECT_TRUE(NewPCMDecoderFromSeeker(two).error().Is(ErrUnexpectedEOF));
}

TEST(HostileHeads, FailingSourceBeforeTheHead) {
  TestSource src("fLaC\0\0\0\x22");
  // The first two bytes arrive, then the source fails. The error must name that failure and not
  // report a stream that ended early.
  src.fail_reads_at = 2;
  auto dec = NewPCMDecoderFromSeeker(src);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().Text(), "reading audio header: connection reset");
  EXPECT_TRUE(dec.error().Is(src.read_error));

  // An empty stream gives the plain factory's header error, unlike one of two or three bytes,
  // which counts as too short.
  PlainSource plain("");
  auto pdec = NewPCMDecoderFromReader(plain);
  ASSERT_FALSE(pdec);
  EXPECT_EQ(pdec.error().Text(), "reading audio header: EOF");
}

TEST(Lookahead, PeekDoesNotConsume) {
  // The source hands out three bytes at a time, so a Peek of five has to read more than once to
  // fill up.
  PlainSource src("0123456789abcdefghij", 3);
  LookaheadReader la(src, 16);
  Error err;
  auto p = la.Peek(5, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(p.begin(), p.end()), "01234");
  // Asks for one byte more than the 16 the reader can hold. The answer is the 16 it has together
  // with ErrBufferFull, so a caller still gets a usable head.
  p = la.Peek(17, &err);
  EXPECT_TRUE(err.Is(ErrBufferFull));
  EXPECT_EQ(p.size(), 16u);
  // The output starts again at "0" although 16 bytes were peeked, then crosses from the held bytes
  // to the last four, still in the source, without a gap or a repeat.
  Decoded d = ReadToEnd(la, 5);
  EXPECT_EQ(d.pcm, "0123456789abcdefghij");
  EXPECT_FALSE(d.err);
  // At the end Peek reports EOF with an empty result, the same signal a read gives.
  p = la.Peek(1, &err);
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(err.Is(ErrEOF));

  // A big enough look-ahead handed in is used as it is.
  PlainSource inner("fLa");
  LookaheadReader outer(inner, 8192);
  auto dec = NewPCMDecoderFromReader(outer);
  ASSERT_FALSE(dec);
  // Three bytes are too few to tell a format, and the reader handed in gives the same message as a
  // plain source would.
  EXPECT_EQ(dec.error().Text(), "unsupported audio format: stream is too short");
}

}  // namespace
}  // namespace bl::decode
