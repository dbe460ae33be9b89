/*
 * Drives the mixer by hand, without an audio device: Pull calls Mix where a device would, and the
 * tests check the samples and the players' state. The readers live in memory, and Ramp makes a
 * sample's value tell its position, so what was played can be compared with SampleAt. Reading runs
 * on a thread of its own, so a test waits for buffered bytes, an error or a read count before it
 * pulls or checks; a pull that comes too early gets silence, not a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "support/fixtures.h"

namespace bl::audio {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit = 5s) {
  return bl::testing::WaitUntil(f, limit, 1ms);
}

// Frame k holds the sample k in both channels (mod 2^16), so any gap,
// repeat or channel swap in what is played shows.
int16_t SampleAt(int64_t byte) {
  // Four bytes make a frame, so bytes 2000 and 2002 both give 500, the left and the right sample.
  // Frame 40000 wraps to -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(byte / 4));
}

class Ramp : public ReadSeeker {
 public:
  explicit Ramp(int64_t frames, Error fail_at_end = Error()) : size_(frames * 4), fail_(std::move(fail_at_end)) {}
  IOResult Read(std::span<uint8_t> buf) override {
    std::unique_lock l(mu_);
    // Counted before the wait, so a test can tell that a read has begun while Hold still blocks
    // it.
    reads_++;
    cv_.wait(l, [&] { return !held_; });
    l.unlock();
    size_t n = 0;
    // Writes whole samples, low byte first; an odd last byte of the buffer stays untouched.
    while (n + 2 <= buf.size() && off_ < size_) {
      auto u = static_cast<uint16_t>(SampleAt(off_));
      buf[n] = static_cast<uint8_t>(u & 0xff);
      buf[n + 1] = static_cast<uint8_t>(u >> 8);
      n += 2;
      off_ += 2;
    }
    l.lock();
    // The end comes together with the last bytes, not in a later empty read, so the mixer has to
    // keep data that arrives with an error. Without a given error the end is a plain ErrEOF.
    if (off_ >= size_) return {n, fail_ ? fail_ : ErrEOF};
    return {n, Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard l(mu_);
    EXPECT_EQ(whence, 0);
    off_ = offset;
    seeks_++;
    return offset;
  }
  // While held, a read blocks until Release.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Reads() {
    std::lock_guard l(mu_);
    return reads_;
  }
  int Seeks() {
    std::lock_guard l(mu_);
    return seeks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t off_ = 0;
  int64_t size_;
  Error fail_;
  bool held_ = false;
  int reads_ = 0;
  int seeks_ = 0;
};

// Makes one Mix call for exactly this many frames and returns left and right interleaved, two
// values per frame.
std::vector<int16_t> Pull(Mixer& m, size_t frames) {
  std::vector<uint8_t> out(frames * 4);
  m.Mix(out);
  std::vector<int16_t> s(frames * 2);
  std::memcpy(s.data(), out.data(), out.size());
  return s;
}

// Pulls until n frames of sound arrived, skipping silence the reading
// thread had not filled yet; returns the left channel.
std::vector<int16_t> PullSound(Mixer& m, Player& p, size_t frames) {
  std::vector<int16_t> got;
  while (got.size() < frames) {
    // Stopping also ends the wait, so a track shorter than asked returns fewer frames instead of
    // hanging; callers check the size.
    EXPECT_TRUE(WaitUntil([&] { return p.BufferedSize() > 0 || !p.IsPlaying(); }));
    if (p.BufferedSize() == 0) break;
    // Never asks for more than is buffered, so Mix has no gap to fill with silence that would be
    // taken for samples.
    size_t want = std::min<size_t>(frames - got.size(), static_cast<size_t>(p.BufferedSize() / 4));
    auto s = Pull(m, want);
    for (size_t i = 0; i < want; i++) {
      EXPECT_EQ(s[2 * i], s[2 * i + 1]) << "channels differ";
      got.push_back(s[2 * i]);
    }
  }
  return got;
}

TEST(Mixer, SilenceWhenNothingPlays) {
  Mixer m;
  auto r = std::make_shared<Ramp>(1000);
  auto p = m.NewPlayer(r);
  // Gives a read started too early the time to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r->Reads(), 0) << "a player must not read before Play";
  for (int16_t s : Pull(m, 64)) ASSERT_EQ(s, 0);
  EXPECT_FALSE(p->IsPlaying());
  EXPECT_FALSE(m.Active());
}

TEST(Mixer, PlaysEverySampleInOrderThenStopsByItself) {
  Mixer m(8192);
  const int64_t frames = 20000;
  auto r = std::make_shared<Ramp>(frames);
  auto p = m.NewPlayer(r);
  p->Play();
  EXPECT_TRUE(p->IsPlaying());
  auto got = PullSound(m, *p, frames);
  ASSERT_EQ(static_cast<int64_t>(got.size()), frames);
  for (int64_t k = 0; k < frames; k++) ASSERT_EQ(got[k], SampleAt(k * 4)) << "frame " << k;
  EXPECT_TRUE(WaitUntil([&] { return !p->IsPlaying(); }));
  // Reaching ErrEOF is a normal end and is not kept as the player's error.
  EXPECT_TRUE(p->Err().ok());
  EXPECT_EQ(p->BufferedSize(), 0);
}

TEST(Mixer, BufferedSizeCountsReadButUnplayed) {
  Mixer m(8192);
  auto r = std::make_shared<Ramp>(1000);  // 4000 bytes: one read
  auto p = m.NewPlayer(r);
  p->Play();
  ASSERT_TRUE(WaitUntil([&] { return p->BufferedSize() == 4000; }));
  // 100 frames take 400 of the 4000 bytes, which leaves 3600.
  Pull(m, 100);
  EXPECT_EQ(p->BufferedSize(), 3600);
  EXPECT_TRUE(p->IsPlaying()) << "buffered sound is still to be played after the end of the reader";
  Pull(m, 900);
  EXPECT_EQ(p->BufferedSize(), 0);
  EXPECT_FALSE(p->IsPlaying());
}

TEST(Mixer, ReadErrorStopsAndIsKept) {
  Mixer m;
  Error boom = Error::New("connection reset");
  auto r = std::make_shared<Ramp>(100, boom);
  auto p = m.NewPlayer(r);
  p->Play();
  // Nothing is pulled here: unlike the end of the data, a read error stops the player although the
  // 100 frames delivered with it were not played.
  ASSERT_TRUE(WaitUntil([&] { return !p->Err().ok(); }));
  EXPECT_TRUE(p->Err().Is(boom));
  EXPECT_FALSE(p->IsPlaying());
  p->Play();
  EXPECT_FALSE(p->IsPlaying()) << "a failed player does not start again";
}

TEST(Mixer, PauseKeepsBufferAndResumesWhereItStopped) {
  Mixer m(8192);
  auto r = std::make_shared<Ramp>(10000);
  auto p = m.NewPlayer(r);
  p->Play();
  auto a = PullSound(m, *p, 500);
  p->Pause();
  EXPECT_FALSE(p->IsPlaying());
  int64_t held = p->BufferedSize();
  for (int16_t s : Pull(m, 256)) ASSERT_EQ(s, 0) << "a paused player is silent";
  // Not an exact match, since a read under way when Pause was called may still add bytes.
  EXPECT_GE(p->BufferedSize(), held);
  p->Play();
  auto b = PullSound(m, *p, 500);
  ASSERT_EQ(b.size(), 500u);
  // 500 frames were played before the pause, so the next one must be frame 500, neither skipped
  // nor repeated.
  EXPECT_EQ(b[0], SampleAt(500 * 4));
}

TEST(Mixer, PauseAndStopReadingWaitsForTheReadInProgress) {
  Mixer m(8192);
  auto r = std::make_shared<Ramp>(100000);
  auto p = m.NewPlayer(r);
  // Held before Play, so that the very first read is sure to block.
  r->Hold();
  p->Play();
  ASSERT_TRUE(WaitUntil([&] { return r->Reads() >= 1; }));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    p->PauseAndStopReading();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "returned while a read was still in progress";
  r->Release();
  t.join();
  EXPECT_TRUE(returned);
  int reads = r->Reads();
  std::this_thread::sleep_for(30ms);
  // Mix runs between two waits, so a read caused by the thread or by Mix would be counted.
  Pull(m, 2000);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r->Reads(), reads) << "the reader was touched after PauseAndStopReading";
  EXPECT_FALSE(p->IsPlaying());
  p->Play();
  EXPECT_TRUE(WaitUntil([&] { return r->Reads() > reads; }));
}

TEST(Mixer, SeekDropsTheBufferAndGoesOnPlaying) {
  Mixer m(8192);
  auto r = std::make_shared<Ramp>(100000);
  auto p = m.NewPlayer(r);
  p->Play();
  PullSound(m, *p, 100);
  // Makes sure there is old sound in the buffer for the seek to drop.
  ASSERT_TRUE(WaitUntil([&] { return p->BufferedSize() > 0; }));
  auto off = p->Seek(40000, 0);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, 40000);
  EXPECT_EQ(r->Seeks(), 1);
  EXPECT_TRUE(p->IsPlaying());
  auto got = PullSound(m, *p, 10);
  ASSERT_EQ(got.size(), 10u);
  // Byte 40000 is frame 10000, far from the first hundred frames played before.
  EXPECT_EQ(got[0], SampleAt(40000)) << "sound from before the seek survived it";
}

TEST(Mixer, SeekOfAPausedPlayerStaysPaused) {
  Mixer m(8192);
  auto r = std::make_shared<Ramp>(100000);
  auto p = m.NewPlayer(r);
  p->Play();
  PullSound(m, *p, 100);
  p->Pause();
  ASSERT_TRUE(p->Seek(0, 0).ok());
  EXPECT_FALSE(p->IsPlaying());
}

TEST(Mixer, SeekOnAReaderThatCannotSeekFails) {
  // Derives from Reader, not ReadSeeker, so the player has nothing to seek with.
  struct Plain : Reader {
    IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  };
  Mixer m;
  auto p = m.NewPlayer(std::make_shared<Plain>());
  EXPECT_FALSE(p->Seek(0, 0).ok());
}

TEST(Mixer, VolumeAndMixingOfTwoPlayersClamp) {
  struct Const : Reader {
    explicit Const(int16_t v) : v(v) {}
    int16_t v;
    IOResult Read(std::span<uint8_t> buf) override {
      size_t n = buf.size() & ~size_t{1};
      for (size_t i = 0; i < n; i += 2) {
        auto u = static_cast<uint16_t>(v);
        buf[i] = static_cast<uint8_t>(u & 0xff);
        buf[i + 1] = static_cast<uint8_t>(u >> 8);
      }
      return {n, Error()};
    }
  };
  struct Case {
    int16_t a, b;
    double va, vb;
    int16_t want;
  };
  // 30000 + 20000 is 50000 and is cut to 32767 instead of wrapping to a negative value. Volumes
  // are limited to 0 to 1: -3 acts as 0 and 7 as 1, so 1001 comes out as 0 or unchanged.
  for (const Case& c : {Case{1000, 0, 0.5, 1, 500}, Case{30000, 20000, 1, 1, 32767}, Case{-30000, -20000, 1, 1, -32768},
                        Case{1000, 2000, 1, 1, 3000}, Case{1000, 1000, 0, 1, 1000}, Case{1001, 0, -3, 1, 0},
                        Case{1001, 0, 7, 1, 1001}}) {
    Mixer m(8192);
    auto pa = m.NewPlayer(std::make_shared<Const>(c.a));
    auto pb = m.NewPlayer(std::make_shared<Const>(c.b));
    pa->SetVolume(c.va);
    pb->SetVolume(c.vb);
    pa->Play();
    pb->Play();
    // 400 bytes are the 100 frames pulled below; with less, one player would be missing from part
    // of the sum.
    ASSERT_TRUE(WaitUntil([&] { return pa->BufferedSize() >= 400 && pb->BufferedSize() >= 400; }));
    EXPECT_TRUE(m.Active());
    auto s = Pull(m, 100);
    EXPECT_EQ(s[0], c.want) << c.a << "*" << c.va << " + " << c.b << "*" << c.vb;
    // Index 199 is the right channel of the last frame, so the volume holds to the end of the
    // block.
    EXPECT_EQ(s[199], c.want);
  }
}

TEST(Mixer, FailStopsPlayingPlayers) {
  Mixer m;
  auto p = m.NewPlayer(std::make_shared<Ramp>(1000000));
  auto idle = m.NewPlayer(std::make_shared<Ramp>(10));
  p->Play();
  m.Fail(Error::New("audio device lost"));
  EXPECT_FALSE(p->IsPlaying());
  EXPECT_EQ(p->Err().Text(), "audio device lost");
  // A player that was not started is left without an error.
  EXPECT_TRUE(idle->Err().ok());
}

TEST(Mixer, DestroyingAPlayingPlayerEndsItsThread) {
  Mixer m(8192);
  for (int i = 0; i < 200; i++) {
    auto p = m.NewPlayer(std::make_shared<Ramp>(100000));
    p->Play();
    // Odd rounds mix once before the player is destroyed, even ones destroy it right after Play,
    // while its first read may be running.
    if (i % 2) Pull(m, 100);
  }
  EXPECT_FALSE(m.Active());
}

}  // namespace
}  // namespace bl::audio
