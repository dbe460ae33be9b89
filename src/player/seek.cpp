#include "player/player.h"

namespace bl::player {

OutcomePtr Player::Seek(double x) {
  std::shared_ptr<Outcome> o = Outcome::Make();
  {
    std::lock_guard l(mu_);
    if (closed_) return Outcome::Finished(ErrSuperseded);
    if (!current_) return Outcome::Finished(ErrNothingPlaying);
    double duration = std::chrono::duration<double>(current_->song.duration).count();
    if (duration <= 0) return Outcome::Finished(ErrUnknownDuration);
    // NaN and negative targets play from the start.
    double target = x > 0 ? std::min(x, duration) : 0;
    if (seek_wish_) seek_wish_->outcome->Finish(ErrSuperseded);
    ++seek_seq_;
    if (op_ && op_is_seek_) op_->Cancel();
    current_->seeking = true;
    seek_wish_ = SeekWish{seek_seq_, current_, target, o};
    wake_.notify_all();
  }
  return o;
}

void Player::FinishSeekLocked(const std::shared_ptr<Track>& t, uint64_t) {
  t->busy = false;
  if (t != current_) {
    // Stopped while the worker used it: the body is ours to close.
    t->CloseBody();
    return;
  }
  if (!(seek_wish_ && seek_wish_->track == t)) t->seeking = false;
}

void Player::InstallChain(Track& t, std::unique_ptr<Track> fresh) {
  // The old stream is being replaced: end a read that may be waiting on it,
  // so that the switch never waits on the network.
  if (t.body && t.body != fresh->body) t.body->Abort();
  // Reading stops before the source is swapped: a read that started after
  // the swap would take the new stream's first bytes into the buffer about
  // to be dropped, losing them and putting the position off by as much.
  t.player->PauseAndStopReading();
  // Swapped before the audio player's buffer is dropped, so nothing read
  // from the old stream survives the switch.
  t.swap->SetSource(fresh->reader);
  t.CloseBody();
  (void)t.player->Seek(0, bl::kSeekStart);
  t.reader = std::move(fresh->reader);
  t.decoder = std::move(fresh->decoder);
  t.body = std::move(fresh->body);
  t.base = fresh->base;
  t.started = opts_.clock();
  t.in_place = true;
  paused_ = false;
  err_ = bl::Error();
  t.player->Play();
}

void Player::DoSeek(SeekWish w) {
  bl::Context op = bl::Context::WithCancel(ctx_);
  const std::shared_ptr<Track>& t = w.track;
  FlacPCM* adapter = nullptr;
  std::chrono::nanoseconds resume_at{0};
  SeekHint hint;
  Song song;
  auto superseded = [&] { return stop_ || t != current_ || w.seq != seek_seq_; };
  {
    std::lock_guard l(mu_);
    if (superseded()) {
      FinishSeekLocked(t, w.seq);
      w.outcome->Finish(ErrSuperseded);
      return;
    }
    op_ = op;
    op_is_seek_ = true;
    t->busy = true;
    auto* flac = dynamic_cast<FlacPCM*>(t->decoder.get());
    if (flac && flac->seekable() && t->in_place && t->body && !t->body->Aborted()) adapter = flac;
    resume_at = TrackElapsed(*t);
    hint = HintFor(*t);
    song = t->song;
  }
  // Ends the attempt's waits when the seek is replaced or the player stops.
  auto give_up = [&](std::unique_lock<std::mutex>& l, std::unique_ptr<Track> opened) {
    op_.reset();
    FinishSeekLocked(t, w.seq);
    l.unlock();
    if (opened) opened->CloseBody();
    w.outcome->Finish(ErrSuperseded);
  };

  bool stopped_reading = false;
  if (adapter) {
    // In place: the open decoder jumps over the open range reader. Reading
    // stops first; the wait is made without the lock, since on a stalled
    // stream the read in progress only returns once something aborts it.
    bl::Result<int64_t> at = [&]() -> bl::Result<int64_t> {
      bl::OnCancelScope abort(op, [body = t->body] { body->Abort(); });
      t->player->PauseAndStopReading();
      if (op.Canceled()) return bl::ErrCanceled;
      return adapter->seek(w.target);
    }();
    stopped_reading = true;
    std::unique_lock l(mu_);
    if (!at.ok() || t->body->Aborted()) t->in_place = false;
    if (superseded()) return give_up(l, nullptr);
    if (at.ok()) {
      op_.reset();
      std::chrono::nanoseconds base(*at);
      t->reader = NewReaderChain(*adapter);
      t->reader->SetEnd(base, song.duration);
      t->swap->SetSource(t->reader);
      t->base = base;
      t->started = opts_.clock();
      paused_ = false;
      err_ = bl::Error();
      // Drops whatever was buffered; the swap reader accepts the seek.
      (void)t->player->Seek(0, bl::kSeekStart);
      t->player->Play();
      FinishSeekLocked(t, w.seq);
      l.unlock();
      w.outcome->Finish(bl::Error());
      Notify();
      return;
    }
  }

  // By reopening: the old stream goes on playing (unless the in-place
  // attempt stopped it) while a new one opens at the target.
  auto opened = OpenStreamAt(op, source_, w.target, song, hint);
  std::unique_lock l(mu_);
  if (superseded()) return give_up(l, opened.ok() ? std::move(opened).value() : nullptr);
  if (opened.ok()) {
    op_.reset();
    InstallChain(*t, std::move(opened).value());
    FinishSeekLocked(t, w.seq);
    l.unlock();
    w.outcome->Finish(bl::Error());
    Notify();
    return;
  }
  bl::Error err = opened.error();
  if (stopped_reading) {
    // The failed in-place attempt left the old chain unusable. Reopen where
    // the listener was; a seek that fails never moves the queue on.
    l.unlock();
    double back = std::chrono::duration<double>(resume_at).count();
    auto restored = OpenStream(op, source_, back, song);
    l.lock();
    if (superseded()) return give_up(l, restored.ok() ? std::move(restored).value() : nullptr);
    if (restored.ok()) {
      InstallChain(*t, std::move(restored).value());
    } else {
      // Nothing left to play from: stop on the entry with the error shown.
      StopCurrentLocked();
    }
  }
  op_.reset();
  err_ = err;
  FinishSeekLocked(t, w.seq);
  l.unlock();
  w.outcome->Finish(err);
  Notify();
}

}  // namespace bl::player
