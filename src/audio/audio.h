// Audio output: players that pull PCM from a reader, a mixer that combines
// what they have ready, and the one device of the process that plays the mix.
//
// Every player has its own reading thread that fills a bounded buffer from
// its reader. The device's real-time callback only mixes what is already
// buffered (silence where nothing is) and never touches a reader, so a slow
// network or decoder shows up as a gap, never as a stalled device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/context.h"
#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"

namespace bl::audio {

// The device format: 44100 Hz, two interleaved channels of signed 16-bit
// little-endian samples.
inline constexpr int kSampleRate = 44100;
inline constexpr int kChannels = 2;
inline constexpr int kFrameBytes = 4;
inline constexpr int64_t kBytesPerSecond = int64_t{kSampleRate} * kFrameBytes;

// What the playback engine needs from an audio player. All operations are
// safe to call from any thread.
class Player {
 public:
  virtual ~Player() = default;
  // Bytes read from the reader and not yet played.
  virtual int64_t BufferedSize() = 0;
  // The error, other than end-of-file, of a read from the reader; playing
  // stops when one happens.
  virtual Error Err() = 0;
  // True while playing; false while paused or stopped, and by itself once
  // the reader has ended and everything buffered has been played.
  virtual bool IsPlaying() = 0;
  // Stops playing; the buffer stays and playing resumes from there.
  virtual void Pause() = 0;
  // Stops playing and reading; returns once a read in progress has returned.
  // The reader is not touched again until Play.
  virtual void PauseAndStopReading() = 0;
  // Starts or resumes reading and playing.
  virtual void Play() = 0;
  // Drops everything buffered, waits for a read in progress, seeks the
  // reader, and goes on playing if it was playing.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // This player's gain, 0 to 1.
  virtual void SetVolume(double v) = 0;
};

// Combines the players made from it. Mix is what a device calls; tests call
// it themselves to pull sound at a pace of their choosing.
class Mixer {
 public:
  // buffer_bytes: the most each player holds ahead of the device.
  explicit Mixer(size_t buffer_bytes = kDefaultBufferBytes);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  static constexpr size_t kDefaultBufferBytes = 32768;

  // A new, not yet playing player that will pull from src once told to
  // play. src must be a Seeker too for the player's Seek to work. The
  // player may outlive the mixer's use but not the mixer itself.
  std::unique_ptr<Player> NewPlayer(std::shared_ptr<Reader> src);

  // Fills out with the sum of what every playing player has ready, clamped;
  // silence where nothing is. Never blocks on a reader.
  void Mix(std::span<uint8_t> out);

  // Whether any player is playing.
  bool Active() const;

  // Makes every playing player stop with err (the device went away).
  void Fail(const Error& err);

  // Called (outside any lock of the mixer) whenever a player is told to
  // play; the device uses it to make sure it is open.
  void SetOnPlay(std::function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process's one output device on SDL's audio subsystem. Getting it
// ready (initialising the subsystem and opening the device once) runs on a
// thread of its own; afterwards the device is opened while something plays
// and closed again after a short idle time, so an idle client holds no
// sound-server stream.
class Device {
 public:
  // The device of this process, created (and its getting ready started) on
  // the first call.
  static std::shared_ptr<Device> Get();

  // Waits until the device is ready, ctx is cancelled (ctx.Err(), unchanged)
  // or timeout passes ("timed out waiting for audio device"). A device that
  // could not be had gives "initializing audio: %w".
  Error WaitReady(const Context& ctx, std::chrono::nanoseconds timeout);

  Mixer& mixer();

  // How long the device stays open with nothing playing. Tests of the disk
  // driver keep it short so that an unpaced device writes little silence.
  static void SetIdleClose(std::chrono::milliseconds d);

  struct Impl;

 private:
  explicit Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace bl::audio
