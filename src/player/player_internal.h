// The player's report queue: now-playing and scrobble reports run on a few
// joinable workers, never on threads of their own that could outlive the
// player (and the libraries they use, at process exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace bl::player {

class ReportQueue {
 public:
  using Job = std::function<void(const bl::Context&)>;

  ReportQueue(const bl::Context& parent, int workers);
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a report. A now-playing report replaces one still waiting its
  // turn (only the latest start is news); scrobbles are all kept. Dropped
  // after Close.
  void Submit(Job job, bool now_playing);
  // Lets what is queued or running finish for up to grace, then cancels the
  // rest and joins the workers. No report runs once this returns.
  void Close(std::chrono::milliseconds grace);
  // Reports queued or running.
  int InFlight() const;

 private:
  struct Item {
    Job job;
    bool now_playing;
  };
  void Run();

  bl::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  int running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace bl::player
