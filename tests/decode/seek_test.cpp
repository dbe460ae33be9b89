// Seeking without decoding what lies before the target: the MP3 layout
// learnt while playing takes a seek to the right byte with one source
// seek; FLAC without a seek table bisects a source of known length. Where
// the audio really is comes from a stepped tone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "decode/decode.h"
#include "decode/replay_reader.h"
#include "support/fixtures.h"
#include "support/stepped_tone.h"

namespace bl::decode {
namespace {

using bl::testing::SteppedEncoding;

// A seekable source over bytes that states its length and counts seeks.
class Source : public bl::ReadSeeker, public SizedSource {
 public:
  explicit Source(const std::string& data, bool sized = true) : data_(data), sized_(sized) {}
  IOResult Read(std::span<uint8_t> buf) override {
    if (off_ >= static_cast<int64_t>(data_.size())) return {0, ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off_));
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += static_cast<int64_t>(n);
    read += static_cast<int64_t>(n);
    return {n, Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == kSeekStart ? 0 : whence == kSeekCurrent ? off_ : static_cast<int64_t>(data_.size());
    if (base + offset != off_) seeks++;
    off_ = base + offset;
    return off_;
  }
  int64_t Size() const override { return sized_ ? static_cast<int64_t>(data_.size()) : -1; }

  int64_t seeks = 0;  // seeks that moved: what a range reader turns into requests
  int64_t read = 0;

 private:
  const std::string& data_;
  bool sized_;
  int64_t off_ = 0;
};

std::string ReadBytes(bl::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    IOResult res = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    got += res.n;
    if (res.err) break;
  }
  out.resize(got);
  return out;
}

constexpr double kSeconds = 40;
constexpr int kRate = 44100;

class Stepped : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<bl::testing::TempDir>();
    ok_ = true;
    for (auto enc :
         {SteppedEncoding::kMp3Cbr, SteppedEncoding::kMp3CbrBare, SteppedEncoding::kMp3Vbr,
          SteppedEncoding::kMp3VbrBare, SteppedEncoding::kFlacSeekTable, SteppedEncoding::kFlacNoSeekTable}) {
      auto path = *dir_ / fmt::format("f{}", static_cast<int>(enc));
      if (!bl::testing::MakeSteppedFile(path, enc, kRate, kSeconds, &why_)) {
        ok_ = false;
        return;
      }
      files_[enc] = bl::testing::ReadFile(path);
    }
  }
  static void TearDownTestSuite() {
    files_.clear();
    dir_.reset();
  }
  void SetUp() override {
    BL_REQUIRE_TOOL("lame");
    BL_REQUIRE_TOOL("flac");
    ASSERT_TRUE(ok_) << why_;
  }

  static std::unique_ptr<bl::testing::TempDir> dir_;
  static std::map<SteppedEncoding, std::string> files_;
  static bool ok_;
  static std::string why_;
};
std::unique_ptr<bl::testing::TempDir> Stepped::dir_;
std::map<SteppedEncoding, std::string> Stepped::files_;
bool Stepped::ok_ = false;
std::string Stepped::why_;

// The layout an MP3 decoder has learnt after playing its first second.
std::optional<Mp3Layout> LayoutAfterPlaying(const std::string& data) {
  Source src(data);
  auto dec = NewPCMDecoderFromSeeker(src);
  if (!dec) return std::nullopt;
  ReadBytes(**dec, kRate * 4);
  auto* mp3 = dynamic_cast<Mp3Decoder*>(dec->get());
  return mp3 ? mp3->Layout() : std::nullopt;
}

TEST_F(Stepped, FromTheStartTheToneIsWhereItShouldBe) {
  // The fixture and the analysis agree with each other before anything seeks.
  for (auto [enc, data] : files_) {
    SCOPED_TRACE(static_cast<int>(enc));
    Source src(data);
    auto dec = NewPCMDecoderFromSeeker(src);
    ASSERT_TRUE(dec) << dec.error().Text();
    std::string pcm = ReadBytes(**dec, static_cast<size_t>(kRate * 4 * 3));
    double at = bl::testing::SteppedPosition(pcm.substr(kRate * 4 / 2), kRate, 0.5);
    // Without a LAME header nothing states the encoder's delay (576 + 529
    // samples), so the stream itself is that much late.
    bool bare = enc == SteppedEncoding::kMp3CbrBare || enc == SteppedEncoding::kMp3VbrBare;
    EXPECT_NEAR(at, bare ? 0.5 - 1105.0 / kRate : 0.5, 0.005);
  }
}

TEST_F(Stepped, Mp3LayoutTellsConstantBitrateAndTables) {
  struct Case {
    SteppedEncoding enc;
    bool cbr, toc, seekable;
  } cases[] = {
      {SteppedEncoding::kMp3Cbr, true, true, true},  // lame writes a table into its Info frame too
      {SteppedEncoding::kMp3CbrBare, true, false, true},
      {SteppedEncoding::kMp3Vbr, false, true, true},
      {SteppedEncoding::kMp3VbrBare, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.enc));
    auto l = LayoutAfterPlaying(files_[c.enc]);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->cbr, c.cbr);
    EXPECT_EQ(l->toc, c.toc);
    EXPECT_EQ(l->Seekable(), c.seekable);
    EXPECT_EQ(l->first.rate, kRate);
  }
}

TEST_F(Stepped, Mp3SeekGoesToTheRightByteAtOnce) {
  struct Case {
    SteppedEncoding enc;
    double tolerance;  // between the position reported and the one heard
  } cases[] = {
      {SteppedEncoding::kMp3Cbr, 1152.0 / kRate},
      // Without a LAME header nothing states the encoder's delay: the whole
      // stream, played from its start too, is that much late.
      {SteppedEncoding::kMp3CbrBare, 1152.0 / kRate},
      // The table's points are 1/256 of the stream's bytes apart.
      {SteppedEncoding::kMp3Vbr, 0.5},
  };
  for (const auto& c : cases) {
    const std::string& data = files_[c.enc];
    auto layout = LayoutAfterPlaying(data);
    ASSERT_TRUE(layout);
    for (double target : {0.0, 0.3, 4.0, 20.25, 36.0, 39.2}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.enc) << " at " << target);
      Source src(data);
      auto at = NewMp3DecoderAt(src, *layout, static_cast<int64_t>(data.size()), target);
      ASSERT_TRUE(at) << at.error().Text();
      EXPECT_LE(src.seeks, 1);
      double reported = static_cast<double>(at->position) / 1e9;
      EXPECT_NEAR(reported, target, c.tolerance);
      std::string pcm = ReadBytes(*at->decoder, static_cast<size_t>(kRate * 4 * 1.2));
      if (target < 38.5) {
        double heard = bl::testing::SteppedPosition(pcm, kRate, reported);
        EXPECT_NEAR(heard, reported, c.tolerance);
      }
      // Nothing near the start of the stream was read to get there.
      if (target > 10) {
        EXPECT_LT(src.read, static_cast<int64_t>(data.size()) - static_cast<int64_t>(data.size() / 5));
      }
    }
  }
}

TEST_F(Stepped, Mp3SeekBeyondTheEndEndsAtOnce) {
  const std::string& data = files_[SteppedEncoding::kMp3Cbr];
  auto layout = LayoutAfterPlaying(data);
  ASSERT_TRUE(layout);
  Source src(data);
  auto at = NewMp3DecoderAt(src, *layout, static_cast<int64_t>(data.size()), 500);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_NEAR(static_cast<double>(at->position) / 1e9, kSeconds, 0.1);
  uint8_t b[64];
  EXPECT_TRUE(at->decoder->Read(b).err.Is(ErrEOF));
}

TEST_F(Stepped, Mp3WithoutLayoutIsRefused) {
  auto layout = LayoutAfterPlaying(files_[SteppedEncoding::kMp3VbrBare]);
  ASSERT_TRUE(layout);
  Source src(files_[SteppedEncoding::kMp3VbrBare]);
  auto at = NewMp3DecoderAt(src, *layout, static_cast<int64_t>(src.Size()), 10);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(ErrNoSeekIndex));
  EXPECT_EQ(src.seeks, 0);

  // A stream that only looked constant: the frame found where the layout
  // puts one has another bitrate, or none starts there.
  auto cbr = LayoutAfterPlaying(files_[SteppedEncoding::kMp3Cbr]);
  ASSERT_TRUE(cbr);
  Source vbr(files_[SteppedEncoding::kMp3VbrBare]);
  int refused = 0;
  // (Targets the constant-bitrate layout puts inside the shorter stream.)
  for (double t : {2.0, 4.0, 6.0, 8.0, 10.0, 12.0}) {
    auto r = NewMp3DecoderAt(vbr, *cbr, static_cast<int64_t>(vbr.Size()), t);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrNoSeekIndex)) << r.error().Text();
      refused++;
    }
  }
  EXPECT_GE(refused, 4);
}

TEST_F(Stepped, FlacWithoutSeekTableBisectsToTheExactSample) {
  for (auto enc : {SteppedEncoding::kFlacNoSeekTable, SteppedEncoding::kFlacSeekTable}) {
    const std::string& data = files_[enc];
    Source whole(data);
    auto ref = NewPCMDecoderFromSeeker(whole);
    ASSERT_TRUE(ref);
    std::string all = ReadBytes(**ref, static_cast<size_t>(kSeconds * kRate * 4));
    for (double target : {4.0, 20.5, 36.0}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(enc) << " at " << target);
      Source src(data);
      auto dec = NewPCMDecoderFromSeeker(src);
      ASSERT_TRUE(dec) << dec.error().Text();
      auto* flac = dynamic_cast<FlacPCM*>(dec->get());
      ASSERT_NE(flac, nullptr);
      ASSERT_TRUE(flac->seekable());
      src.seeks = 0;
      auto at = flac->seek(target);
      ASSERT_TRUE(at) << at.error().Text();
      auto sample = static_cast<size_t>(target * kRate);
      EXPECT_EQ(*at, static_cast<int64_t>(sample) * 1000000000 / kRate);
      std::string pcm = ReadBytes(*flac, kRate * 4);
      EXPECT_TRUE(pcm == all.substr(sample * 4, pcm.size()));
      // A bisection, not a walk: a handful of seeks.
      EXPECT_LE(src.seeks, 12);
    }
  }
  // Without a table and without a known length there is nothing to bisect.
  Source unsized(files_[SteppedEncoding::kFlacNoSeekTable], false);
  auto dec = NewPCMDecoderFromSeeker(unsized);
  ASSERT_TRUE(dec);
  auto* flac = dynamic_cast<FlacPCM*>(dec->get());
  ASSERT_NE(flac, nullptr);
  EXPECT_FALSE(flac->seekable());
}

TEST(Replay, RewindsIntoWhatWasReadCostNothing) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Source src(data);
  ReplayReader r(src, 1000);
  EXPECT_EQ(ReadBytes(r, 600), data.substr(0, 600));
  ASSERT_TRUE(r.Seek(0, kSeekStart));
  EXPECT_EQ(ReadBytes(r, 900), data.substr(0, 900));  // 600 replayed, 300 read on
  ASSERT_TRUE(r.Seek(100, kSeekStart));
  r.StopRecording();
  EXPECT_EQ(ReadBytes(r, 1000), data.substr(100, 1000));
  EXPECT_EQ(src.seeks, 0);
  EXPECT_EQ(r.Held(), 0u);  // read past: freed
  // A short skip ahead reads on; a long one seeks; so does going back.
  ASSERT_TRUE(r.Seek(5000, kSeekStart));
  EXPECT_EQ(ReadBytes(r, 10), data.substr(5000, 10));
  EXPECT_EQ(src.seeks, 0);
  ASSERT_TRUE(r.Seek(90000, kSeekStart));
  EXPECT_EQ(ReadBytes(r, 10), data.substr(90000, 10));
  ASSERT_TRUE(r.Seek(10, kSeekStart));
  EXPECT_EQ(ReadBytes(r, 10), data.substr(10, 10));
  EXPECT_EQ(src.seeks, 2);
  auto end = r.Seek(-4, kSeekEnd);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 99996);
  EXPECT_EQ(r.Size(), 100000);
}

TEST(Replay, RecordingStopsAtItsLimit) {
  std::string data(5000, 'x');
  Source src(data);
  ReplayReader r(src, 1000);
  EXPECT_EQ(ReadBytes(r, 2000).size(), 2000u);
  ASSERT_TRUE(r.Seek(0, kSeekStart));
  EXPECT_EQ(ReadBytes(r, 10).size(), 10u);
  EXPECT_EQ(src.seeks, 1);  // not held: a real rewind
}

}  // namespace
}  // namespace bl::decode
