#include "player/player.h"

namespace bl::player {

bl::Error Player::Seek(double x) {
  std::shared_ptr<track> t;
  Song song;
  flacPCM* adapter = nullptr;
  double target;
  {
    std::lock_guard l(mu_);
    if (!current_) return ErrNothingPlaying;
    double duration = static_cast<double>(current_->song.Duration) / 1e9;
    if (duration <= 0) return ErrUnknownDuration;
    target = std::clamp(x, 0.0, duration);
    t = current_;
    song = t->song;
    auto* flac = dynamic_cast<flacPCM*>(t->decoder.get());
    if (flac && flac->seekable()) adapter = flac;
  }
  if (adapter && seekInPlace(t, adapter, target)) return bl::Error();
  return seekByReopen(t, target, song);
}

bool Player::seekInPlace(const std::shared_ptr<track>& t, flacPCM* a, double target) {
  {
    std::lock_guard l(mu_);
    t->seeking = true;
  }
  // Waited for without the player's lock: on a stalled stream the read in
  // progress only returns when stopping the track aborts it, and stopping
  // needs the lock.
  t->player->PauseAndStopReading();
  auto at = a->seek(target);
  {
    std::lock_guard l(mu_);
    if (t != current_) {
      // Replaced while seeking: clean up what stopping left to us.
      t->seeking = false;
      if (t->stopped) t->closeBody();
      return true;
    }
    if (!at.ok()) return false;  // seeking stays set; the reopen clears it
    t->reader = newReaderChain(*a);
    t->swap->setSource(t->reader);
    t->base = *at;
    t->started = std::chrono::steady_clock::now();
    paused_ = false;
    err_ = bl::Error();
    // Drops whatever was buffered; the swap reader accepts the seek.
    (void)t->player->Seek(0, bl::kSeekStart);
    t->player->Play();
    t->seeking = false;
  }
  notify();
  return true;
}

bl::Error Player::seekByReopen(const std::shared_ptr<track>& t, double target, const Song& song) {
  {
    std::lock_guard l(mu_);
    t->seeking = true;
  }
  // The old stream goes on playing while the new one opens.
  auto opened = openStream(client_, target, song);
  if (!opened.ok()) {
    {
      std::lock_guard l(mu_);
      t->seeking = false;
      if (t->stopped) t->closeBody();
    }
    setErr(opened.error());
    return opened.error();
  }
  std::unique_ptr<track> nt = std::move(opened).value();
  {
    std::lock_guard l(mu_);
    if (t != current_) {
      nt->closeBody();
      t->seeking = false;
      if (t->stopped) t->closeBody();
      return bl::Error();
    }
    // The old stream is being replaced: end a read that may be waiting on
    // it, so that the switch below never waits on the network.
    if (t->body) t->body->Abort();
    // Reading stops before the source is swapped: a read that started
    // after the swap would take the new stream's first bytes into the
    // buffer that is about to be dropped, losing them and putting the
    // position off by as much.
    t->player->PauseAndStopReading();
    // Swapped before the audio player's buffer is dropped, so nothing read
    // from the old stream survives the switch.
    t->swap->setSource(nt->reader);
    t->closeBody();
    (void)t->player->Seek(0, bl::kSeekStart);
    t->reader = std::move(nt->reader);
    t->decoder = std::move(nt->decoder);
    t->body = std::move(nt->body);
    t->base = nt->base;
    t->started = std::chrono::steady_clock::now();
    paused_ = false;
    err_ = bl::Error();
    t->player->Play();
    t->seeking = false;
  }
  notify();
  return bl::Error();
}

}  // namespace bl::player
