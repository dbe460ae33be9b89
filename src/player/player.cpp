#include "player/player.h"

#include <algorithm>

namespace bl::player {

const bl::Error ErrNoSuchEntry = bl::Error::New("no such queue entry");
const bl::Error ErrNothingPlaying = bl::Error::New("nothing playing");
const bl::Error ErrUnknownDuration = bl::Error::New("unknown track duration");

namespace {
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kGrace = std::chrono::milliseconds(500);
constexpr auto kDeviceWait = std::chrono::seconds(10);
}  // namespace

Result<std::shared_ptr<Player>> Player::New(const bl::Context& ctx, std::shared_ptr<const subsonic::Client> client) {
  return New(ctx, clientSource(std::move(client)));
}

Result<std::shared_ptr<Player>> Player::New(const bl::Context& ctx, std::shared_ptr<const streamSource> source) {
  auto device = audio::Device::Get();
  if (bl::Error e = device->WaitReady(ctx, kDeviceWait)) return e;
  return NewWithAudio(ctx, std::move(source),
                      [device](std::shared_ptr<bl::Reader> r) { return device->mixer().NewPlayer(std::move(r)); });
}

std::shared_ptr<Player> Player::NewWithAudio(const bl::Context& ctx, std::shared_ptr<const streamSource> source,
                                             AudioFactory newPlayer) {
  std::shared_ptr<Player> p(new Player(ctx, std::move(source), std::move(newPlayer)));
  p->loop_ = std::thread([raw = p.get()] { raw->loop(); });
  return p;
}

Player::Player(const bl::Context& ctx, std::shared_ptr<const streamSource> source, AudioFactory newPlayer)
    : client_(std::move(source)), ctx_(ctx), newPlayer_(std::move(newPlayer)) {}

Player::~Player() {
  Close();
  // A Play still running when Close came may have installed a track since.
  std::lock_guard l(mu_);
  stopCurrent();
}

void Player::SetScrobbler(std::shared_ptr<const Scrobbler> s) {
  std::lock_guard l(mu_);
  scrobbler_ = std::move(s);
}

void Player::SetScrobbler(std::shared_ptr<const subsonic::Client> client) {
  SetScrobbler(client ? clientScrobbler(std::move(client)) : nullptr);
}

void Player::OnChange(std::function<void()> fn) {
  std::lock_guard l(cbMu_);
  onChange_ = std::move(fn);
}

void Player::notify() {
  std::function<void()> fn;
  {
    std::lock_guard l(cbMu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void Player::setErr(const bl::Error& e) {
  {
    std::lock_guard l(mu_);
    err_ = e;
  }
  notify();
}

// --- control task ---

void Player::loop() {
  std::unique_lock l(stopMu_);
  for (;;) {
    if (stopCv_.wait_for(l, kTick, [&] { return stop_; })) return;
    l.unlock();
    if (check()) Next();
    if (active()) notify();
    l.lock();
  }
}

bool Player::check() {
  std::lock_guard l(mu_);
  if (!current_ || paused_ || current_->seeking) return false;
  if (bl::Error e = current_->player->Err()) {
    err_ = bl::Error::Wrap("playback", e);
    stopCurrent();
    notify();
    return false;
  }
  return !current_->player->IsPlaying() && std::chrono::steady_clock::now() - current_->started > kGrace;
}

bool Player::active() const {
  std::lock_guard l(mu_);
  return current_ && !paused_;
}

void Player::step(int delta) {
  int target;
  {
    std::lock_guard l(mu_);
    int n = static_cast<int>(queue_.size());
    if (n == 0) return;
    if (index_ == -1) {
      target = 0;
    } else {
      target = index_ + delta;
      if (target < 0) target = n - 1;
      if (target >= n) target = 0;
    }
  }
  (void)Play(target);
}

void Player::Next() {
  step(+1);
}
void Player::Prev() {
  step(-1);
}

// --- starting and stopping tracks ---

Result<std::shared_ptr<track>> Player::open(double start, const Song& song) {
  auto t = openStream(client_, start, song);
  if (!t.ok()) return t.error();
  std::shared_ptr<track> tr = std::move(t).value();
  tr->swap = newSwapReader(tr->reader);
  tr->player = newPlayer_(tr->swap);
  return tr;
}

void Player::stopCurrent() {
  if (!current_) return;
  std::shared_ptr<track> t = std::move(current_);
  current_.reset();
  // Aborting first ends a read that waits on a stalled server, so stopping
  // never waits on the network.
  if (t->body) t->body->Abort();
  t->player->PauseAndStopReading();
  if (t->seeking) {
    // A seek is still using the range reader; it closes it when it finds
    // its track gone.
    t->stopped = true;
  } else {
    t->closeBody();
  }
  if (!t->submitted && scrobbler_ && t->song.Duration > 0) {
    if (trackElapsed(*t) >= scrobbleThreshold(t->song.Duration)) {
      t->submitted = true;
      reportScrobble(ctx_, t->song.ID, t->submittedAt, scrobbler_);
    }
  }
}

bl::Error Player::Play(int i) {
  Song song;
  double volume;
  uint64_t seq;
  {
    std::lock_guard l(mu_);
    if (i < 0 || i >= static_cast<int>(queue_.size())) return ErrNoSuchEntry;
    song = queue_[static_cast<size_t>(i)];
    volume = volume_;
    index_ = i;
    paused_ = false;
    err_ = bl::Error();
    seq = ++playSeq_;
    stopCurrent();
  }
  auto opened = open(0, song);
  if (!opened.ok()) {
    bool mine;
    {
      std::lock_guard l(mu_);
      // A start that has been overtaken by a later one does not get to
      // report over it.
      mine = playSeq_ == seq;
      if (mine) err_ = opened.error();
    }
    if (mine) notify();
    return opened.error();
  }
  std::shared_ptr<track> t = std::move(opened).value();
  t->player->SetVolume(volume);
  std::shared_ptr<const Scrobbler> scrobbler;
  {
    std::lock_guard l(mu_);
    if (index_ != i || playSeq_ != seq) {
      discardTrack(*t);
      return bl::Error();
    }
    stopCurrent();  // nothing can be open here; kept for safety
    current_ = t;
    t->submittedAt = std::chrono::system_clock::now();
    scrobbler = scrobbler_;
    // Told to play under the lock: a Stop that came right after the
    // release could otherwise be undone by a late Play.
    t->player->Play();
  }
  if (scrobbler) reportNowPlaying(ctx_, t->song.ID, t->submittedAt, scrobbler);
  notify();
  return bl::Error();
}

void Player::Toggle() {
  {
    std::lock_guard l(mu_);
    if (!current_) return;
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
  notify();
}

void Player::SetVolume(double v) {
  v = std::clamp(v, 0.0, 1.0);
  {
    std::lock_guard l(mu_);
    volume_ = v;
    if (current_) current_->player->SetVolume(v);
  }
  notify();
}

// --- the queue ---

void Player::SetQueue(const std::vector<Song>& songs, bool start) {
  {
    std::lock_guard l(mu_);
    stopCurrent();
    queue_ = songs;
    index_ = -1;
    err_ = bl::Error();
  }
  if (start && !songs.empty()) {
    (void)Play(0);
  } else {
    notify();
  }
}

void Player::Add(const std::vector<Song>& songs) {
  {
    std::lock_guard l(mu_);
    queue_.insert(queue_.end(), songs.begin(), songs.end());
  }
  notify();
}

void Player::Remove(int i) {
  int old;
  int next = -1;
  {
    std::lock_guard l(mu_);
    if (i < 0 || i >= static_cast<int>(queue_.size())) return;
    old = index_;
    queue_.erase(queue_.begin() + i);
    if (queue_.empty()) {
      index_ = -1;
      stopCurrent();
    } else if (i < index_) {
      index_--;
    } else if (i == index_) {
      index_ = -1;
      stopCurrent();
    }
    if (i == old && !queue_.empty()) next = std::min(i, static_cast<int>(queue_.size()) - 1);
  }
  if (next >= 0) {
    (void)Play(next);
  } else {
    notify();
  }
}

void Player::Clear() {
  {
    std::lock_guard l(mu_);
    stopCurrent();
    queue_.clear();
    index_ = -1;
  }
  notify();
}

std::vector<Song> Player::Queue() const {
  std::lock_guard l(mu_);
  return queue_;
}

PlayerState Player::State() const {
  std::lock_guard l(mu_);
  PlayerState s;
  if (current_) {
    s.song = current_->song;
  } else if (index_ >= 0 && index_ < static_cast<int>(queue_.size())) {
    s.song = queue_[static_cast<size_t>(index_)];
  }
  s.index = index_;
  s.playing = current_ && !paused_;
  s.elapsed = current_ ? trackElapsed(*current_) : 0;
  s.duration = current_ ? current_->song.Duration : 0;
  s.volume = volume_;
  s.queueLength = static_cast<int>(queue_.size());
  s.err = err_;
  return s;
}

void Player::Close() {
  {
    std::lock_guard l(stopMu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::lock_guard l(mu_);
  stopCurrent();
}

}  // namespace bl::player
