#include <atomic>
#include <thread>

#include "player/player.h"

namespace bl::player {

namespace {

std::atomic<int> inFlight{0};

// Each report is a task of its own holding copies of everything it needs,
// so it may outlive the player (and is abandoned at process exit).
void send(const bl::Context& ctx, std::string id, std::chrono::system_clock::time_point t,
          std::shared_ptr<const Scrobbler> s, bool submission) {
  if (!s) return;
  inFlight.fetch_add(1);
  std::thread([ctx, id = std::move(id), t, s = std::move(s), submission] {
    if (submission) {
      (void)s->Scrobble(ctx, id, t);
    } else {
      (void)s->NowPlaying(ctx, id, t);
    }
    inFlight.fetch_sub(1);
  }).detach();
}

}  // namespace

int64_t trackElapsed(const track& t) {
  int64_t counted = t.reader ? t.reader->bytes() : 0;
  int64_t buffered = t.player ? t.player->BufferedSize() : 0;
  int64_t played = std::max<int64_t>(counted - buffered, 0);
  return t.base + static_cast<int64_t>(static_cast<double>(played) / static_cast<double>(audio::kBytesPerSecond) *
                                       1'000'000'000.0);
}

int64_t scrobbleThreshold(int64_t d) {
  if (d <= 0) return 0;
  return std::min<int64_t>(d / 2, 240'000'000'000);
}

void reportNowPlaying(const bl::Context& ctx, std::string id, std::chrono::system_clock::time_point t,
                      std::shared_ptr<const Scrobbler> s) {
  send(ctx, std::move(id), t, std::move(s), false);
}

void reportScrobble(const bl::Context& ctx, std::string id, std::chrono::system_clock::time_point t,
                    std::shared_ptr<const Scrobbler> s) {
  send(ctx, std::move(id), t, std::move(s), true);
}

int reportsInFlight() {
  return inFlight.load();
}

}  // namespace bl::player
