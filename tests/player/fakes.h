// Stand-ins for the server's stream endpoint and the reporter, and audio
// players on a mixer that the test pulls itself, for the player's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "player/player.h"
#include "player/stream_source.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"

namespace bl::player::testing {

using namespace std::chrono_literals;

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit = 10s) {
  return bl::testing::WaitUntil(f, limit, 1ms);
}

// How the fake endpoint misbehaves for one song.
struct Fault {
  int status = 0;             // answer with this status instead (e.g. 500)
  int64_t cut_at = -1;        // the body fails once this stream offset is reached
  int64_t stall_at = -1;      // the body blocks at this offset until closed
  bool ignore_range = false;  // answer 200 from byte 0 whatever was asked
};

// A response over bytes in memory. Close may come from any thread and
// wakes a stalled read.
class MemResponse final : public subsonic::StreamResponse {
 public:
  MemResponse(std::shared_ptr<const std::string> data, int64_t start, int status, Fault f, std::atomic<int>* open,
              std::atomic<int>* stalls)
      : data_(std::move(data)), pos_(start), start_(start), status_(status), fault_(f), open_(open), stalls_(stalls) {
    open_->fetch_add(1);
  }
  ~MemResponse() override { bl::IgnoreError(Close()); }  // closing memory cannot fail

  IOResult Read(std::span<uint8_t> buf) override {
    std::unique_lock l(mu_);
    if (closed_) return {0, Error::New("read on closed response body")};
    int64_t end = static_cast<int64_t>(data_->size());
    int64_t limit = end;
    if (fault_.cut_at >= 0) limit = std::min(limit, fault_.cut_at);
    if (fault_.stall_at >= 0) limit = std::min(limit, fault_.stall_at);
    if (pos_ >= limit) {
      if (fault_.stall_at >= 0 && pos_ >= fault_.stall_at) {
        stalls_->fetch_add(1);
        cv_.wait(l, [&] { return closed_; });
        return {0, Error::New("read on closed response body")};
      }
      if (fault_.cut_at >= 0 && pos_ >= fault_.cut_at) return {0, Error::New("connection reset by peer")};
      return {0, ErrEOF};
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - pos_));
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  Error Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return Error();
      closed_ = true;
    }
    cv_.notify_all();
    open_->fetch_sub(1);
    return Error();
  }
  int Status() const override { return status_; }
  std::string StatusText() const override { return status_ == 206 ? "206 Partial Content" : "200 OK"; }
  std::string Header(std::string_view name) const override {
    if (name == "Content-Range" && status_ == 206)
      return fmt::format("bytes {}-{}/{}", start_, data_->size() - 1, data_->size());
    return "";
  }
  int64_t ContentLength() const override { return static_cast<int64_t>(data_->size()) - start_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const std::string> data_;
  int64_t pos_;
  int64_t start_;
  int status_;
  Fault fault_;
  bool closed_ = false;
  std::atomic<int>* open_;
  std::atomic<int>* stalls_;
};

struct Request {
  std::string id;
  int64_t offset;
};

// The stream endpoint over files in memory, counting requests and open
// bodies.
class FakeSource final : public StreamSource {
 public:
  void Put(const std::string& id, std::string data, Fault f = {}) {
    std::lock_guard l(mu_);
    files_[id] = std::make_shared<const std::string>(std::move(data));
    faults_[id] = f;
  }
  void SetFault(const std::string& id, Fault f) {
    std::lock_guard l(mu_);
    faults_[id] = f;
  }
  void SetLatency(std::chrono::milliseconds d) { latency_ms_ = d.count(); }
  // The next n requests fail with a 500.
  void FailNext(int n) { fail_next_ = n; }

  Result<StreamResult> Stream(const Context& ctx, std::string_view id, int64_t offset) const override {
    std::shared_ptr<const std::string> data;
    Fault f;
    {
      std::lock_guard l(mu_);
      requests_.push_back({std::string(id), offset});
      auto it = files_.find(std::string(id));
      if (it == files_.end()) return Error::New("stream failed: HTTP 404 Not Found");
      data = it->second;
      f = faults_[std::string(id)];
    }
    // A request that is no longer wanted stops waiting, as the real one does.
    if (latency_ms_ > 0 && ctx.WaitFor(std::chrono::milliseconds(latency_ms_.load()))) {
      return Error::New("stream: context canceled");
    }
    if (fail_next_ > 0) {
      fail_next_--;
      return Error::New("stream failed: HTTP 500 Internal Server Error");
    }
    if (f.status) return Errorf("stream failed: HTTP {} Internal Server Error", f.status);
    StreamResult r;
    bool partial = offset > 0 && !f.ignore_range;
    r.partial = partial;
    r.body = std::make_unique<MemResponse>(data, partial ? offset : 0, partial ? 206 : 200, f, &open_, &stalls_);
    return r;
  }

  std::vector<Request> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard l(mu_);
    return requests_.size();
  }
  void ClearRequests() {
    std::lock_guard l(mu_);
    requests_.clear();
  }
  // Bodies handed out and not yet closed.
  int OpenBodies() const { return open_.load(); }
  // Reads that have reached a stall and wait there.
  int Stalls() const { return stalls_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  mutable std::map<std::string, Fault> faults_;
  mutable std::vector<Request> requests_;
  std::atomic<int64_t> latency_ms_{0};
  mutable std::atomic<int> fail_next_{0};
  mutable std::atomic<int> open_{0};
  mutable std::atomic<int> stalls_{0};
};

struct Report {
  std::string id;
  std::chrono::system_clock::time_point t;
  bool submission;
};

class FakeScrobbler final : public Scrobbler {
 public:
  Error NowPlaying(const Context&, std::string_view id, std::chrono::system_clock::time_point t) const override {
    std::lock_guard l(mu_);
    reports_.push_back({std::string(id), t, false});
    return Error();
  }
  Error Scrobble(const Context&, std::string_view id, std::chrono::system_clock::time_point t) const override {
    std::lock_guard l(mu_);
    reports_.push_back({std::string(id), t, true});
    return Error();
  }
  // What has arrived; wait for the player's reports first (Settle).
  std::vector<Report> Reports() const {
    std::lock_guard l(mu_);
    return reports_;
  }
  int Count(bool submission) const {
    int n = 0;
    for (auto& r : Reports()) n += r.submission == submission;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Report> reports_;
};

// Audio players on a mixer the test pulls, keeping track of which exist so
// tests can tell how many are sounding.
class TestAudio {
 public:
  TestAudio() : mixer_(std::make_shared<audio::Mixer>(16384)) {}

  Player::AudioFactory Factory() {
    return [this](std::shared_ptr<Reader> r) -> std::unique_ptr<audio::Player> {
      return std::make_unique<Tracked>(this, mixer_->NewPlayer(std::move(r)));
    };
  }

  // Pulls frames from the mixer, as a device would.
  std::vector<int16_t> Pull(size_t frames) {
    std::vector<uint8_t> out(frames * 4);
    mixer_->Mix(out);
    std::vector<int16_t> s(frames * 2);
    std::memcpy(s.data(), out.data(), out.size());
    return s;
  }

  int Live() {
    std::lock_guard l(mu_);
    return static_cast<int>(live_.size());
  }
  int Sounding() {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto* p : live_) n += p->IsPlaying();
    return n;
  }

  // A thread that pulls fast (many times real time) until stopped.
  class Pump {
   public:
    Pump(TestAudio& a, size_t frames_per_ms = 441) : a_(a) {
      t_ = std::thread([this, frames_per_ms] {
        while (!stop_) {
          a_.Pull(frames_per_ms);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    ~Pump() {
      stop_ = true;
      t_.join();
    }

   private:
    TestAudio& a_;
    std::atomic<bool> stop_{false};
    std::thread t_;
  };

 private:
  class Tracked final : public audio::Player {
   public:
    Tracked(TestAudio* a, std::unique_ptr<audio::Player> p) : a_(a), p_(std::move(p)) {
      std::lock_guard l(a_->mu_);
      a_->live_.insert(p_.get());
    }
    ~Tracked() override {
      std::lock_guard l(a_->mu_);
      a_->live_.erase(p_.get());
    }
    int64_t BufferedSize() override { return p_->BufferedSize(); }
    Error Err() override { return p_->Err(); }
    bool IsPlaying() override { return p_->IsPlaying(); }
    void Pause() override { p_->Pause(); }
    void PauseAndStopReading() override { p_->PauseAndStopReading(); }
    void Play() override { p_->Play(); }
    Result<int64_t> Seek(int64_t o, int w) override { return p_->Seek(o, w); }
    void SetVolume(double v) override { p_->SetVolume(v); }

   private:
    TestAudio* a_;
    std::unique_ptr<audio::Player> p_;
  };

  std::shared_ptr<audio::Mixer> mixer_;
  std::mutex mu_;
  std::set<audio::Player*> live_;
};

// Generated audio files, made once per test program.
struct Media {
  std::string mp3;         // 3 s tone, 44100 Hz
  std::string mp3_48k;     // 3 s tone, 48000 Hz
  std::string flac_seek;   // 3 s tone with seek table
  std::string flac_plain;  // 3 s tone without seek table
  std::string mp3_long;    // 95 s tone, 44100 Hz
};

inline const Media& GetMedia(bool with_long = false) {
  static std::mutex mu;
  static Media m;
  static bool made = false, made_long = false;
  std::lock_guard l(mu);
  static bl::testing::TempDir dir;
  std::string why;
  if (!made) {
    bl::testing::ToneSpec t{44100, 2, 16, 3};
    bl::testing::ToneSpec t48{48000, 2, 16, 3};
    EXPECT_TRUE(bl::testing::MakeMP3(dir / "a.mp3", t, 128, &why)) << why;
    EXPECT_TRUE(bl::testing::MakeMP3(dir / "b.mp3", t48, 128, &why)) << why;
    EXPECT_TRUE(bl::testing::MakeFLAC(dir / "s.flac", t, {true, 0}, &why)) << why;
    EXPECT_TRUE(bl::testing::MakeFLAC(dir / "p.flac", t, {false, 0}, &why)) << why;
    m.mp3 = bl::testing::ReadFile(dir / "a.mp3");
    m.mp3_48k = bl::testing::ReadFile(dir / "b.mp3");
    m.flac_seek = bl::testing::ReadFile(dir / "s.flac");
    m.flac_plain = bl::testing::ReadFile(dir / "p.flac");
    made = true;
  }
  if (with_long && !made_long) {
    bl::testing::ToneSpec t{44100, 2, 16, 95};
    EXPECT_TRUE(bl::testing::MakeMP3(dir / "long.mp3", t, 32, &why)) << why;
    m.mp3_long = bl::testing::ReadFile(dir / "long.mp3");
    made_long = true;
  }
  return m;
}

inline Song MakeSong(const std::string& id, int64_t seconds = 3) {
  return Song{id, "Title " + id, "Artist", "Album", std::chrono::seconds(seconds)};
}

// Threads and file descriptors of this process.
inline int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

}  // namespace bl::player::testing
