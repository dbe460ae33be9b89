// The playback engine's face to the rest of the program: the play queue,
// the one open track, pause, volume, seeking, the last playback error, and
// a control task that moves on to the next entry when a track has played
// out.
//
// Lock order: the player's lock, then a swap reader's lock, then the audio
// output's locks. The lock is never held while a stream is being opened.
// The change callback may be called with the lock held (after a playback
// error), so it must never call the player and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "player/song.h"
#include "player/stream_source.h"
#include "player/track.h"

namespace bl::player {

extern const bl::Error ErrNoSuchEntry;      // "no such queue entry"
extern const bl::Error ErrNothingPlaying;   // "nothing playing"
extern const bl::Error ErrUnknownDuration;  // "unknown track duration"

// What State returns.
struct PlayerState {
  std::optional<Song> song;  // the open track's song, else the chosen entry
  int index = -1;
  bool playing = false;  // a track is open and not paused
  int64_t elapsed = 0;   // nanoseconds
  int64_t duration = 0;  // nanoseconds
  double volume = 1;
  int queueLength = 0;
  bl::Error err;
};

// The playing position of t: base plus what has gone through the counting
// reader and is no longer buffered in the audio player.
int64_t trackElapsed(const track& t);
// From which position a track of duration d counts as listened to: half,
// at most four minutes; 0 when d is not positive.
int64_t scrobbleThreshold(int64_t d);
// Send one report as a task of its own under ctx; the result is dropped and
// the caller never waits.
void reportNowPlaying(const bl::Context& ctx, std::string id, std::chrono::system_clock::time_point t,
                      std::shared_ptr<const Scrobbler> s);
void reportScrobble(const bl::Context& ctx, std::string id, std::chrono::system_clock::time_point t,
                    std::shared_ptr<const Scrobbler> s);
// Reports still running (for tests that check nothing is left behind).
int reportsInFlight();

class Player {
 public:
  using AudioFactory = std::function<std::unique_ptr<audio::Player>(std::shared_ptr<bl::Reader>)>;

  // Opens the process's audio device (waiting at most 10 seconds, or until
  // ctx is cancelled) and starts the control task.
  static bl::Result<std::shared_ptr<Player>> New(const bl::Context& ctx,
                                                 std::shared_ptr<const subsonic::Client> client);
  static bl::Result<std::shared_ptr<Player>> New(const bl::Context& ctx, std::shared_ptr<const streamSource> source);
  // A player whose audio players come from newPlayer instead of the device.
  static std::shared_ptr<Player> NewWithAudio(const bl::Context& ctx, std::shared_ptr<const streamSource> source,
                                              AudioFactory newPlayer);

  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void SetScrobbler(std::shared_ptr<const Scrobbler> s);
  void SetScrobbler(std::shared_ptr<const subsonic::Client> client);
  void OnChange(std::function<void()> fn);

  void SetQueue(const std::vector<Song>& songs, bool start);
  void Add(const std::vector<Song>& songs);
  void Remove(int i);
  void Clear();
  std::vector<Song> Queue() const;

  // These wait until the new stream is open.
  bl::Error Play(int i);
  void Next();
  void Prev();
  bl::Error Seek(double seconds);

  void Toggle();
  void SetVolume(double v);
  PlayerState State() const;

  // Stops the control task and the open track. Returns promptly in every
  // state, also when the server has stalled.
  void Close();

 private:
  Player(const bl::Context& ctx, std::shared_ptr<const streamSource> source, AudioFactory newPlayer);

  void loop();
  bool check();
  void step(int delta);
  bool active() const;
  void notify();
  void setErr(const bl::Error& e);
  void stopCurrent();
  Result<std::shared_ptr<track>> open(double start, const Song& song);
  bool seekInPlace(const std::shared_ptr<track>& t, flacPCM* a, double target);
  bl::Error seekByReopen(const std::shared_ptr<track>& t, double target, const Song& song);

  mutable std::mutex mu_;
  std::shared_ptr<const streamSource> client_;
  bl::Context ctx_;
  std::vector<Song> queue_;
  int index_ = -1;
  std::shared_ptr<track> current_;
  bool paused_ = false;
  double volume_ = 1;
  bl::Error err_;
  // Bumped by every Play: of two overlapping starts only the later one may
  // install its track, so at most one track ever sounds.
  uint64_t playSeq_ = 0;
  std::shared_ptr<const Scrobbler> scrobbler_;
  AudioFactory newPlayer_;

  std::mutex cbMu_;
  std::function<void()> onChange_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  bool closed_ = false;
  std::thread loop_;
};

}  // namespace bl::player
