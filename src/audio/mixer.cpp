/*
 * Moves PCM from readers to the device through one ring buffer per player. A reading thread fills
 * the ring, Mix drains it, and both work on a Core shared with the player object, under that
 * Core's mutex. Mix, Active and Fail take the mixer's lock first and a Core's lock inside it;
 * player methods never hold both, so the order cannot invert. Reads and seeks of the source run
 * with no lock held, and the reading and in_read flags keep them apart.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace bl::audio {

namespace {

// How much one read of the source asks for. Small enough that a read never
// waits long for buffer room, large enough to keep the per-read cost low.
constexpr size_t kReadChunk = 4096;

const Error& ErrNotSeekable() {
  static const Error kE = Error::New("audio: reader cannot seek");
  return kE;
}

// The state one player shares with its reading thread and the mixer.
struct Core {
  // Guards the fields below except src and seeker, which are set before the reading thread starts
  // and stay unchanged after that.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Reader> src;
  Seeker* seeker = nullptr;

  std::vector<uint8_t> ring;
  size_t head = 0;  // next byte to play
  size_t size = 0;  // bytes buffered

  bool playing = false;
  bool reading = false;  // the reading thread may start a read
  bool in_read = false;  // a read of src is in progress
  bool eof = false;
  bool quit = false;
  Error err;
  double volume = 1;

  size_t FreeBytes() const { return ring.size() - size; }

  // The caller holds mu and ensures n fits in FreeBytes. With a ring of 32768, head 30000, size 0
  // and n 4096, 2768 bytes go to the end and 1328 to the start.
  void append(const uint8_t* p, size_t n) {
    size_t tail = (head + size) % ring.size();
    size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, p, first);
    std::memcpy(ring.data(), p + first, n - first);
    size += n;
  }

  // Playing stops by itself once the source has ended and the buffer has
  // run dry.
  void settle() {
    if (eof && size == 0) playing = false;
  }
};

void ReadLoop(std::shared_ptr<Core> c) {
  std::vector<uint8_t> chunk(kReadChunk);
  std::unique_lock lk(c->mu);
  for (;;) {
    // Waiting for a whole chunk of room means the read's bytes will fit: while the lock is
    // released, the mixer can only free more space.
    c->cv.wait(lk, [&] { return c->quit || (c->reading && !c->eof && !c->err && c->FreeBytes() >= kReadChunk); });
    if (c->quit) return;
    c->in_read = true;
    lk.unlock();
    IOResult r = c->src->Read(chunk);
    lk.lock();
    c->in_read = false;
    // Bytes are kept before the error is looked at, because a read may deliver its last data
    // together with end-of-file.
    if (r.n > 0) c->append(chunk.data(), std::min(r.n, c->FreeBytes()));
    if (r.err) {
      if (r.err.Is(ErrEOF)) {
        c->eof = true;
        c->settle();
      } else {
        c->err = r.err;
        c->playing = false;
        c->reading = false;
      }
    }
    // Wakes a Seek or PauseAndStopReading that is waiting for in_read to clear.
    c->cv.notify_all();
  }
}

}  // namespace

struct Mixer::State {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Core>> players;
  std::vector<int32_t> acc;
  std::function<void()> on_play;
  size_t buffer_bytes = kDefaultBufferBytes;
};

namespace {

class StreamPlayer final : public Player {
 public:
  StreamPlayer(std::shared_ptr<Mixer::State> m, std::shared_ptr<Reader> src, size_t buffer_bytes)
      : m_(std::move(m)), c_(std::make_shared<Core>()) {
    c_->seeker = dynamic_cast<Seeker*>(src.get());
    c_->src = std::move(src);
    // At least two chunks, rounded down to whole 4-byte frames: 1000 becomes 8192 and 10001
    // becomes 10000.
    c_->ring.resize(std::max(buffer_bytes, 2 * kReadChunk) & ~size_t{3});
    thread_ = std::thread(ReadLoop, c_);
    std::lock_guard l(m_->mu);
    m_->players.push_back(c_);
  }

  ~StreamPlayer() override {
    {
      // Mix holds this lock for its whole pass, so once the entry is erased no mix is using this
      // player.
      std::lock_guard l(m_->mu);
      std::erase(m_->players, c_);
    }
    {
      std::lock_guard l(c_->mu);
      c_->quit = true;
      c_->playing = false;
    }
    c_->cv.notify_all();
    // Waits for a read in progress, so destruction takes as long as that read does.
    thread_.join();
  }

  int64_t BufferedSize() override {
    std::lock_guard l(c_->mu);
    return static_cast<int64_t>(c_->size);
  }

  Error Err() override {
    std::lock_guard l(c_->mu);
    return c_->err;
  }

  bool IsPlaying() override {
    std::lock_guard l(c_->mu);
    return c_->playing;
  }

  void Pause() override {
    std::lock_guard l(c_->mu);
    c_->playing = false;
  }

  void PauseAndStopReading() override {
    std::unique_lock l(c_->mu);
    c_->playing = false;
    c_->reading = false;
    c_->cv.wait(l, [&] { return !c_->in_read; });
  }

  void Play() override {
    {
      std::lock_guard l(c_->mu);
      // An error sticks until Seek clears it; until then Play changes nothing and does not call
      // on_play.
      if (c_->err) return;
      c_->playing = true;
      c_->reading = true;
      // If the source has ended and the buffer is empty, playing goes straight back to false; Seek
      // must clear eof first.
      c_->settle();
    }
    c_->cv.notify_all();
    std::function<void()> on_play;
    {
      std::lock_guard l(m_->mu);
      // Copied out so that the callback runs unlocked; it could otherwise deadlock by calling back
      // into the mixer.
      on_play = m_->on_play;
    }
    if (on_play) on_play();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (!c_->seeker) return ErrNotSeekable();
    bool was_playing, was_reading;
    {
      std::unique_lock l(c_->mu);
      was_playing = c_->playing;
      was_reading = c_->reading;
      c_->playing = false;
      c_->reading = false;
      // The buffer is cleared only after this wait, since a read that was in progress still
      // appends its old-position bytes or sets eof or err.
      c_->cv.wait(l, [&] { return !c_->in_read; });
      c_->head = 0;
      c_->size = 0;
      c_->eof = false;
      c_->err = Error();
    }
    // The reading thread cannot start a read now, so the seek has the
    // reader to itself without our lock.
    Result<int64_t> r = c_->seeker->Seek(offset, whence);
    {
      std::lock_guard l(c_->mu);
      // Restored even when the seek failed, so the caller has to look at the result.
      c_->playing = was_playing;
      c_->reading = was_reading;
    }
    c_->cv.notify_all();
    return r;
  }

  void SetVolume(double v) override {
    std::lock_guard l(c_->mu);
    c_->volume = std::clamp(v, 0.0, 1.0);
  }

 private:
  std::shared_ptr<Mixer::State> m_;
  std::shared_ptr<Core> c_;
  std::thread thread_;
};

}  // namespace

Mixer::Mixer(size_t buffer_bytes) : s_(std::make_shared<State>()) {
  s_->buffer_bytes = buffer_bytes;
}

Mixer::~Mixer() = default;

std::unique_ptr<Player> Mixer::NewPlayer(std::shared_ptr<Reader> src) {
  return std::make_unique<StreamPlayer>(s_, std::move(src), s_->buffer_bytes);
}

void Mixer::SetOnPlay(std::function<void()> fn) {
  std::lock_guard l(s_->mu);
  s_->on_play = std::move(fn);
}

bool Mixer::Active() const {
  std::lock_guard l(s_->mu);
  for (auto& c : s_->players) {
    std::lock_guard pl(c->mu);
    if (c->playing) return true;
  }
  return false;
}

void Mixer::Fail(const Error& err) {
  std::lock_guard l(s_->mu);
  for (auto& c : s_->players) {
    {
      std::lock_guard pl(c->mu);
      // Paused players are passed over and get no error, so they can still be played later.
      if (!c->playing) continue;
      c->err = err;
      c->playing = false;
      c->reading = false;
    }
    c->cv.notify_all();
  }
}

void Mixer::Mix(std::span<uint8_t> out) {
  const size_t samples = out.size() / 2;
  std::lock_guard l(s_->mu);
  auto& acc = s_->acc;
  // Zeroes the sums but keeps the vector's capacity, so callbacks of a steady size do not
  // allocate.
  acc.assign(samples, 0);
  for (auto& c : s_->players) {
    {
      std::lock_guard pl(c->mu);
      if (!c->playing) continue;
      // Whole frames only, so the channels never trade places.
      size_t n = std::min(c->size, samples * 2) & ~size_t{3};
      const double vol = c->volume;
      // The ring's size and head are multiples of a frame, so a sample never
      // straddles the wrap: at most two straight runs.
      for (size_t done = 0; done < n;) {
        // With 4096 bytes to take and 1000 left before the ring's end, the runs are 1000 and 3096.
        size_t run = std::min(n - done, c->ring.size() - c->head);
        const uint8_t* p = c->ring.data() + c->head;
        int32_t* a = acc.data() + done / 2;
        for (size_t k = 0; k < run / 2; k++) {
          // The cast through int16_t restores the sign: bytes 0x00 0x80 form 0x8000, which becomes
          // -32768.
          int32_t v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
          if (vol != 1.0) v = static_cast<int32_t>(std::lround(v * vol));
          a[k] += v;
        }
        c->head = (c->head + run) % c->ring.size();
        done += run;
      }
      c->size -= n;
      c->settle();
    }
    // The space just freed may be what the reading thread is waiting for.
    c->cv.notify_all();
  }
  for (size_t i = 0; i < samples; i++) {
    // Clamped only after all players are summed: 30000 + 10000 - 15000 stays 25000, while 30000 +
    // 10000 alone is cut to 32767.
    int32_t s = std::clamp<int32_t>(acc[i], -32768, 32767);
    auto u = static_cast<uint16_t>(static_cast<int16_t>(s));
    out[2 * i] = static_cast<uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  // An odd last byte cannot hold a sample, so it is zeroed rather than left unset.
  if (out.size() % 2) out[out.size() - 1] = 0;
}

}  // namespace bl::audio
