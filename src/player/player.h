// The playback engine's face to the rest of the program: the play queue,
// the one open track, pause, volume, seeking, the last playback error, and
// the control task.
//
// Commands never wait on the network. Those that need a stream (Play, Next,
// Prev, a SetQueue that starts, the Remove of the chosen entry, Seek) do the
// cheap part at once, record what is wanted and wake the player's worker,
// which applies only the latest wish: a command that replaces another
// aborts the open still under way for it, wherever it waits. A ticker moves
// on to the next entry when a track has played out.
//
// Lock order: the player's lock, then a swap reader's lock, then the audio
// output's locks. The lock is never held while a stream is being opened,
// and the change callback is always called without it.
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
// A newer command replaced this one before it took effect.
extern const bl::Error ErrSuperseded;  // "replaced by a newer command"

// What State returns.
struct PlayerState {
  std::optional<Song> song;  // the open track's song, else the chosen entry
  int index = -1;
  bool playing = false;  // a track is open and not paused
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds duration{0};
  double volume = 1;
  int queue_length = 0;
  uint64_t queue_version = 0;  // changes whenever the queue's entries change
  bl::Error err;
};

// The completion of one command, for callers that need its outcome; wait on
// it off the event loop.
class Outcome {
 public:
  bool Done() const;
  // The command's error (none on success), ErrSuperseded, or ctx's error
  // when ctx ends first.
  bl::Error Wait(const bl::Context& ctx) const;
  // Completes the command; only the first call counts.
  void Finish(const bl::Error& err);

  static std::shared_ptr<Outcome> Make() { return std::make_shared<Outcome>(); }
  static std::shared_ptr<Outcome> Finished(const bl::Error& err);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bl::Error err_;
};
using OutcomePtr = std::shared_ptr<const Outcome>;

class ReportQueue;

class Player {
 public:
  using AudioFactory = std::function<std::unique_ptr<audio::Player>(std::shared_ptr<bl::Reader>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // Makes the audio player of each track (required).
    AudioFactory audio;
    // Where the player reads the time; tests pass their own.
    Clock clock;
    // Whether a ticker calls Tick every 250 milliseconds; tests that drive
    // the control task themselves turn it off.
    bool ticker = true;
    // Reports sent at once; more wait their turn.
    int report_workers = 2;
    // How long Close lets reports in flight finish before cancelling them.
    std::chrono::milliseconds report_grace{300};
  };

  // Opens the process's audio device (waiting at most 10 seconds, or until
  // ctx is cancelled) and starts the control task.
  static bl::Result<std::shared_ptr<Player>> New(const bl::Context& ctx,
                                                 std::shared_ptr<const subsonic::Client> client);
  static bl::Result<std::shared_ptr<Player>> New(const bl::Context& ctx, std::shared_ptr<const StreamSource> source);
  // A player whose audio players come from new_audio instead of the device.
  static std::shared_ptr<Player> NewWithAudio(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                              AudioFactory new_audio);
  static std::shared_ptr<Player> NewWith(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                         Options opts);

  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void SetScrobbler(std::shared_ptr<const Scrobbler> s);
  void SetScrobbler(std::shared_ptr<const subsonic::Client> client);
  // Called outside the player's lock, from player threads; must not block.
  void OnChange(std::function<void()> fn);

  // All of these return at once; none waits on the network.
  OutcomePtr Play(int i);  // "no such queue entry" comes back at once
  OutcomePtr Seek(double seconds);
  void Next();
  void Prev();
  void SetQueue(const std::vector<Song>& songs, bool start);
  void Add(const std::vector<Song>& songs);
  void Remove(int i);
  void Clear();
  std::vector<Song> Queue() const;
  void Toggle();
  void SetVolume(double v);
  PlayerState State() const;

  // One round of the control task at time now: a failed track is stopped
  // with its error, one that has played out moves the queue on, and while
  // something plays the change callback runs.
  void Tick(std::chrono::steady_clock::time_point now);

  // Stops the worker, the ticker, the open track and the reports. Returns
  // within a second whatever the network does; afterwards nothing sounds
  // and nothing is sent.
  void Close();

  // Reports queued or running (for tests that check nothing is left behind).
  int ReportsInFlight() const;

 private:
  struct Entry {
    Song song;
    uint64_t key;  // names the entry whatever moves around it
  };
  struct PlayWish {
    uint64_t seq;
    uint64_t key;
    Song song;
    std::shared_ptr<Outcome> outcome;
  };
  struct SeekWish {
    uint64_t seq;
    std::shared_ptr<Track> track;
    double target;
    std::shared_ptr<Outcome> outcome;
  };

  Player(const bl::Context& ctx, std::shared_ptr<const StreamSource> source, Options opts);

  void Work();
  void RunTicker();
  void DoPlay(PlayWish w);
  void DoSeek(SeekWish w);
  // The seek's new chain behind t's swap reader; t is current and the lock held.
  void InstallChain(Track& t, std::unique_ptr<Track> fresh);
  void FinishSeekLocked(const std::shared_ptr<Track>& t, uint64_t seq);

  // These run with the lock held.
  std::shared_ptr<Outcome> PlayLocked(int i);
  void StepLocked(int delta);
  void SupersedePlayLocked();
  void StopCurrentLocked();
  void ReportLocked(const Track& t, bool submission);

  void Notify();

  const bl::Context ctx_;
  const std::shared_ptr<const StreamSource> source_;
  const Options opts_;
  std::unique_ptr<ReportQueue> reports_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ticker_cv_;
  std::vector<Entry> queue_;
  uint64_t next_key_ = 1;
  uint64_t queue_version_ = 0;
  int index_ = -1;
  std::shared_ptr<Track> current_;
  bool paused_ = false;
  double volume_ = 1;
  bl::Error err_;
  std::shared_ptr<const Scrobbler> scrobbler_;
  // The latest wishes. A sequence number that has moved on tells the
  // worker that what it is doing has been replaced.
  std::optional<PlayWish> play_wish_;
  std::optional<SeekWish> seek_wish_;
  uint64_t play_seq_ = 0;
  uint64_t seek_seq_ = 0;
  // The operation the worker runs now: cancelling it aborts its streams.
  std::optional<bl::Context> op_;
  bool op_is_seek_ = false;
  bool stop_ = false;
  bool closed_ = false;

  std::mutex cb_mu_;
  std::function<void()> on_change_;

  std::thread worker_;
  std::thread ticker_;
};

}  // namespace bl::player
