/*
 * Runs report jobs on a pool of threads that share one FIFO queue. Submit adds to it and Run
 * drains it, both under mu_. Close grants a grace period, then drops what still waits, cancels the
 * context the jobs hold and joins the threads.
 */
#include <algorithm>

#include "player/player.h"
#include "player/player_internal.h"

namespace bl::player {

ReportQueue::ReportQueue(const bl::Context& parent, int workers) : ctx_(bl::Context::WithCancel(parent)) {
  for (int i = 0; i < std::max(workers, 1); i++) workers_.emplace_back([this] { Run(); });
}

ReportQueue::~ReportQueue() {
  Close(std::chrono::milliseconds(0));
}

void ReportQueue::Submit(Job job, bool now_playing) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (now_playing) {
      // At most one now-playing report waits at a time: a newer one replaces it and joins the
      // back.
      auto old = std::find_if(queue_.begin(), queue_.end(), [](const Item& i) { return i.now_playing; });
      if (old != queue_.end()) queue_.erase(old);
    }
    queue_.push_back(Item{std::move(job), now_playing});
  }
  cv_.notify_one();
}

void ReportQueue::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and drained
    Item item = std::move(queue_.front());
    queue_.pop_front();
    running_++;
    // Unlocked during the job, so that the workers run side by side.
    l.unlock();
    item.job(ctx_);
    l.lock();
    running_--;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void ReportQueue::Close(std::chrono::milliseconds grace) {
  {
    std::unique_lock l(mu_);
    if (workers_.empty()) return;
    idle_.wait_for(l, grace, [&] { return queue_.empty() && running_ == 0; });
    closed_ = true;
    queue_.clear();
  }
  // Cancelled before the join, which waits for running jobs.
  ctx_.Cancel();
  cv_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

int ReportQueue::InFlight() const {
  std::lock_guard l(mu_);
  return static_cast<int>(queue_.size()) + running_;
}

}  // namespace bl::player
