/*
 * Keeps a play queue with at most one installed track and turns commands into sound without making
 * callers wait for streams. A command changes the queue and state under mu_, stops the current
 * track and leaves a wish in a slot; the worker thread takes the wish, opens the stream unlocked,
 * and installs the result only if its sequence number is still the latest. A second thread checks
 * periodically for failed or finished tracks. Functions ending in Locked need mu_ held, and
 * listeners are told after it is released. Close must end both threads before the members they use
 * are destroyed.
 */
#include "player/player.h"

#include <algorithm>
#include <cmath>

#include "player/player_internal.h"

namespace bl::player {

const bl::Error ErrNoSuchEntry = bl::Error::New("no such queue entry");
const bl::Error ErrNothingPlaying = bl::Error::New("nothing playing");
const bl::Error ErrUnknownDuration = bl::Error::New("unknown track duration");
const bl::Error ErrSuperseded = bl::Error::New("replaced by a newer command");

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kGrace = std::chrono::milliseconds(500);
constexpr auto kDeviceWait = std::chrono::seconds(10);

// A report's result changes nothing: no retry, no message.
void DropReportError(const bl::Error&) {}

Player::Options WithDefaults(Player::Options o) {
  // Only the clock gets a default. An empty audio factory stays empty, and DoPlay then fails each
  // start with "no audio output".
  if (!o.clock) o.clock = [] { return std::chrono::steady_clock::now(); };
  return o;
}

}  // namespace

// --- outcomes ---

bool Outcome::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

bl::Error Outcome::Wait(const bl::Context& ctx) const {
  // The callback takes mu_ so that a cancellation cannot fall between the waiter's test and its
  // sleep, where the wake-up would be lost. Declared before the lock, the scope is destroyed after
  // the lock is released.
  bl::OnCancelScope wake(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return done_ || ctx.Canceled(); });
  // A finished command wins over a cancelled context when both hold.
  if (done_) return err_;
  return ctx.Err();
}

void Outcome::Finish(const bl::Error& err) {
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
  }
  cv_.notify_all();
}

std::shared_ptr<Outcome> Outcome::Finished(const bl::Error& err) {
  auto o = Make();
  o->Finish(err);
  return o;
}

// --- construction ---

bl::Result<std::shared_ptr<Player>> Player::New(const bl::Context& ctx,
                                                std::shared_ptr<const subsonic::Client> client) {
  return New(ctx, ClientSource(std::move(client)));
}

bl::Result<std::shared_ptr<Player>> Player::New(const bl::Context& ctx, std::shared_ptr<const StreamSource> source) {
  auto device = audio::Device::Get();
  if (bl::Error e = device->WaitReady(ctx, kDeviceWait)) return e;
  return NewWithAudio(ctx, std::move(source),
                      [device](std::shared_ptr<bl::Reader> r) { return device->mixer().NewPlayer(std::move(r)); });
}

std::shared_ptr<Player> Player::NewWithAudio(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                             AudioFactory new_audio) {
  Options o;
  o.audio = std::move(new_audio);
  return NewWith(ctx, std::move(source), std::move(o));
}

std::shared_ptr<Player> Player::NewWith(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                        Options opts) {
  std::shared_ptr<Player> p(new Player(ctx, std::move(source), std::move(opts)));
  // The threads start once the constructor has finished, so they see complete members. They hold a
  // raw pointer because a shared one would keep the player alive from its own thread, and the
  // destructor would never run.
  p->worker_ = std::thread([raw = p.get()] { raw->Work(); });
  if (p->opts_.ticker) p->ticker_ = std::thread([raw = p.get()] { raw->RunTicker(); });
  return p;
}

Player::Player(const bl::Context& ctx, std::shared_ptr<const StreamSource> source, Options opts)
    : ctx_(ctx),
      source_(std::move(source)),
      opts_(WithDefaults(std::move(opts))),
      reports_(std::make_unique<ReportQueue>(ctx, opts_.report_workers)) {}

Player::~Player() {
  Close();
}

void Player::SetScrobbler(std::shared_ptr<const Scrobbler> s) {
  std::lock_guard l(mu_);
  scrobbler_ = std::move(s);
}

void Player::SetScrobbler(std::shared_ptr<const subsonic::Client> client) {
  SetScrobbler(client ? ClientScrobbler(std::move(client)) : nullptr);
}

void Player::OnChange(std::function<void()> fn) {
  std::lock_guard l(cb_mu_);
  on_change_ = std::move(fn);
}

void Player::Notify() {
  std::function<void()> fn;
  {
    std::lock_guard l(cb_mu_);
    // The callback runs from a copy, without cb_mu_, so it may itself call OnChange without
    // deadlocking.
    fn = on_change_;
  }
  if (fn) fn();
}

// --- the control task ---

void Player::RunTicker() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (ticker_cv_.wait_for(l, kTick, [&] { return stop_; })) break;
    // Tick takes mu_ itself and may run the callback, so the lock has to be released around it.
    l.unlock();
    Tick(opts_.clock());
    l.lock();
  }
}

void Player::Tick(std::chrono::steady_clock::time_point now) {
  bool changed = false;
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    // A paused track must be skipped: its silence would otherwise look like the end of the track
    // and move the queue on.
    if (current_ && !paused_ && !current_->seeking) {
      Track& t = *current_;
      if (bl::Error e = t.player->Err()) {
        // The queue stays on the failed entry until the listener acts.
        err_ = bl::Error::Wrap("playback", e);
        // t refers into current_, which this call empties, so t must not be used afterwards.
        StopCurrentLocked();
        changed = true;
      } else if (!t.player->IsPlaying() && now - t.started > kGrace) {
        StepLocked(+1);
        changed = true;
      }
    }
    // Listeners hear of every tick while a track plays, which lets them follow the elapsed time.
    if (current_ && !paused_) changed = true;
  }
  if (changed) Notify();
}

void Player::Work() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || play_wish_ || seek_wish_; });
    if (stop_) return;
    if (play_wish_) {
      PlayWish w = std::move(*play_wish_);
      // Moving the value out leaves the optional engaged. Without the reset the wait would return
      // at once with an emptied wish; done before unlocking, it also leaves the slot free for a
      // newer command.
      play_wish_.reset();
      l.unlock();
      DoPlay(std::move(w));
      l.lock();
    } else {
      SeekWish w = std::move(*seek_wish_);
      seek_wish_.reset();
      l.unlock();
      DoSeek(std::move(w));
      l.lock();
    }
  }
}

// --- starting and stopping tracks ---

void Player::SupersedePlayLocked() {
  if (play_wish_) {
    play_wish_->outcome->Finish(ErrSuperseded);
    play_wish_.reset();
  }
  if (seek_wish_) {
    seek_wish_->outcome->Finish(ErrSuperseded);
    seek_wish_.reset();
  }
  // Wishes still in the slots were finished above; one the worker has already taken is recognised
  // as stale by its number and finished by the worker.
  play_seq_++;
  seek_seq_++;
  // Whatever the worker opens now is for something no longer wanted.
  if (op_) op_->Cancel();
}

std::shared_ptr<Outcome> Player::PlayLocked(int i) {
  // A bad index is refused before anything changes, so the current track plays on.
  if (i < 0 || i >= static_cast<int>(queue_.size())) return Outcome::Finished(ErrNoSuchEntry);
  index_ = i;
  paused_ = false;
  err_ = bl::Error();
  StopCurrentLocked();
  SupersedePlayLocked();
  const Entry& e = queue_[static_cast<size_t>(i)];
  auto o = Outcome::Make();
  // The song is copied, so later queue edits cannot change what is opened. If play_seq_ was 4,
  // SupersedePlayLocked made it 5 and this wish gets 6; an open still running with 4 no longer
  // matches and is discarded.
  play_wish_ = PlayWish{++play_seq_, e.key, e.song, o};
  wake_.notify_all();
  return o;
}

void Player::StepLocked(int delta) {
  int n = static_cast<int>(queue_.size());
  if (n == 0) return;
  // With no chosen entry either direction starts at the first. Otherwise the ends wrap: in a queue
  // of three, +1 from 2 gives 0 and -1 from 0 gives 2, while a queue of one starts its entry
  // again.
  int target = 0;
  if (index_ != -1) {
    target = index_ + delta;
    if (target < 0) target = n - 1;
    if (target >= n) target = 0;
  }
  PlayLocked(target);
}

void Player::StopCurrentLocked() {
  if (!current_) return;
  // The local pointer keeps the track alive for the steps below once current_ is empty.
  std::shared_ptr<Track> t = std::move(current_);
  current_.reset();
  if (seek_wish_ && seek_wish_->track == t) {
    seek_wish_->outcome->Finish(ErrSuperseded);
    seek_wish_.reset();
  }
  // Aborting first ends a read that waits on a stalled server, so stopping
  // never waits on the network.
  if (t->body) t->body->Abort();
  t->player->PauseAndStopReading();
  // A track the worker is using is closed by the worker when it is done.
  if (!t->busy) t->CloseBody();
  // A track of unknown length is never scrobbled, and submitted limits the others to one scrobble
  // each.
  if (!t->submitted && t->song.duration.count() > 0 && TrackElapsed(*t) >= ScrobbleThreshold(t->song.duration)) {
    if (scrobbler_) {
      t->submitted = true;
      ReportLocked(*t, true);
    }
  }
}

void Player::ReportLocked(const Track& t, bool submission) {
  std::shared_ptr<const Scrobbler> s = scrobbler_;
  if (!s) return;
  // The job runs later on another thread, when the track may be gone, so it owns copies of the id,
  // the time and the scrobbler.
  reports_->Submit(
      [s, id = t.song.id, at = t.submitted_at, submission](const bl::Context& ctx) {
        DropReportError(submission ? s->Scrobble(ctx, id, at) : s->NowPlaying(ctx, id, at));
      },
      !submission);
}

void Player::DoPlay(PlayWish w) {
  bl::Context op = bl::Context::WithCancel(ctx_);
  {
    std::lock_guard l(mu_);
    // The check and the publishing of op_ share one locked section. A newer command therefore
    // either has changed the number already or finds op_ to cancel.
    if (stop_ || w.seq != play_seq_) {
      w.outcome->Finish(ErrSuperseded);
      return;
    }
    op_ = op;
    op_is_seek_ = false;
  }
  bl::Result<std::unique_ptr<Track>> opened =
      opts_.audio ? OpenStream(op, source_, 0, w.song)
                  : bl::Result<std::unique_ptr<Track>>(bl::Error::New("no audio output"));
  std::shared_ptr<Track> t;
  if (opened.ok()) {
    t = std::move(opened).value();
    t->swap = NewSwapReader(t->reader);
    t->player = opts_.audio(t->swap);
  }
  std::unique_lock l(mu_);
  // Cleared in the same locked section that decides on installation, so a later command cannot
  // cancel this operation through op_ once its track is playing.
  op_.reset();
  if (stop_ || w.seq != play_seq_) {
    l.unlock();
    if (t) DiscardTrack(*t);
    w.outcome->Finish(ErrSuperseded);
    return;
  }
  if (!t) {
    // index_ stays on the entry that failed to open, so State reports the error beside its song.
    err_ = opened.error();
    l.unlock();
    w.outcome->Finish(opened.error());
    Notify();
    return;
  }
  // The steady clock measures the grace period in Tick; the report needs wall-clock time.
  t->started = opts_.clock();
  t->submitted_at = std::chrono::system_clock::now();
  t->player->SetVolume(volume_);
  current_ = t;
  // Told to play under the lock: a stop right after the release must not
  // be undone by a late Play.
  t->player->Play();
  ReportLocked(*t, false);
  l.unlock();
  w.outcome->Finish(bl::Error());
  Notify();
}

// --- commands ---

OutcomePtr Player::Play(int i) {
  std::shared_ptr<Outcome> o;
  {
    std::lock_guard l(mu_);
    if (closed_) return Outcome::Finished(ErrSuperseded);
    o = PlayLocked(i);
  }
  // A refused index changed nothing, so there is nothing to tell. If the worker has already
  // completed the start, DoPlay does its own notifying.
  if (!o->Done()) Notify();
  return o;
}

void Player::Next() {
  bool moved;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    moved = !queue_.empty();
    StepLocked(+1);
  }
  if (moved) Notify();
}

void Player::Prev() {
  bool moved;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    moved = !queue_.empty();
    StepLocked(-1);
  }
  if (moved) Notify();
}

void Player::Toggle() {
  {
    std::lock_guard l(mu_);
    // Ignored while a track is still being opened, so paused_ stays false and DoPlay can start the
    // track without testing it.
    if (closed_ || !current_) return;
    // During a seek the audio player is the seek's: resuming it could read
    // the chain while the decoder is being moved. The seek ends playing.
    if (paused_) {
      if (!current_->seeking) current_->player->Play();
      paused_ = false;
    } else {
      if (!current_->seeking) current_->player->Pause();
      paused_ = true;
    }
  }
  Notify();
}

void Player::SetVolume(double v) {
  // NaN needs its own case because clamp would let it through; 1.7 becomes 1. The value is kept
  // for tracks opened later.
  v = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
  {
    std::lock_guard l(mu_);
    volume_ = v;
    if (current_) current_->player->SetVolume(v);
  }
  Notify();
}

// --- the queue ---

void Player::SetQueue(const std::vector<Song>& songs, bool start) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    StopCurrentLocked();
    SupersedePlayLocked();
    queue_.clear();
    // Keys keep counting across queues, so an entry never shares one with an entry it replaced.
    for (const Song& s : songs) queue_.push_back(Entry{s, next_key_++});
    queue_version_++;
    index_ = -1;
    err_ = bl::Error();
    if (start && !songs.empty()) PlayLocked(0);
  }
  Notify();
}

void Player::Add(const std::vector<Song>& songs) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    for (const Song& s : songs) queue_.push_back(Entry{s, next_key_++});
    queue_version_++;
  }
  Notify();
}

void Player::Remove(int i) {
  {
    std::lock_guard l(mu_);
    if (closed_ || i < 0 || i >= static_cast<int>(queue_.size())) return;
    // Removing entry 1 while 3 is chosen moves index_ to 2 and playback continues; removing an
    // entry after the chosen one needs no adjustment.
    int old = index_;
    queue_.erase(queue_.begin() + i);
    queue_version_++;
    if (queue_.empty()) {
      index_ = -1;
      StopCurrentLocked();
      SupersedePlayLocked();
    } else if (i < old) {
      // The entry being played or opened keeps its key, so a start still
      // under way installs the song that was chosen.
      index_--;
    } else if (i == old) {
      index_ = -1;
      StopCurrentLocked();
      // The entry that moved into the gap is played, or the new last one: removing chosen entry 2
      // of three leaves two, and min(2, 1) plays entry 1.
      PlayLocked(std::min(i, static_cast<int>(queue_.size()) - 1));
    }
  }
  Notify();
}

void Player::Clear() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    StopCurrentLocked();
    SupersedePlayLocked();
    queue_.clear();
    queue_version_++;
    index_ = -1;
  }
  Notify();
}

std::vector<Song> Player::Queue() const {
  std::lock_guard l(mu_);
  std::vector<Song> out;
  out.reserve(queue_.size());
  for (const Entry& e : queue_) out.push_back(e.song);
  return out;
}

PlayerState Player::State() const {
  std::lock_guard l(mu_);
  PlayerState s;
  if (current_) {
    s.song = current_->song;
  } else if (index_ >= 0 && index_ < static_cast<int>(queue_.size())) {
    s.song = queue_[static_cast<size_t>(index_)].song;
  }
  s.index = index_;
  // While a stream is being opened the song is already the chosen entry's, but playing is false
  // and both times are zero.
  s.playing = current_ && !paused_;
  s.elapsed = current_ ? TrackElapsed(*current_) : std::chrono::nanoseconds(0);
  s.duration = current_ ? current_->song.duration : std::chrono::nanoseconds(0);
  s.volume = volume_;
  s.queue_length = static_cast<int>(queue_.size());
  s.queue_version = queue_version_;
  s.err = err_;
  return s;
}

int Player::ReportsInFlight() const {
  return reports_->InFlight();
}

// Must not be called from the change callback, which can run on the worker or ticker thread: a
// thread cannot join itself.
void Player::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    // Cancelling the worker's operation first keeps the join below from waiting for a slow open.
    SupersedePlayLocked();
    StopCurrentLocked();
  }
  wake_.notify_all();
  ticker_cv_.notify_all();
  // Joined without mu_, which both threads need in order to see stop_ and leave.
  if (worker_.joinable()) worker_.join();
  if (ticker_.joinable()) ticker_.join();
  {
    std::lock_guard l(mu_);
    StopCurrentLocked();
  }
  // The scrobble of the track just stopped gets a moment to go out; then
  // every report still waiting is cancelled and its worker joined, so none
  // outlives the player.
  reports_->Close(opts_.report_grace);
}

}  // namespace bl::player
