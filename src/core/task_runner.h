// TaskRunner: a small pool of joinable workers for work that waits on the
// server, so that nothing of the kind runs on the event loop and quitting
// never waits on a stalled server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"

namespace bl {

class TaskRunner {
 public:
  // Runs `result` on the delivering thread (e.g. [&app](auto fn){ app.Post(std::move(fn)); }).
  // Without one, results run on the worker that ran the job.
  using Deliver = std::function<void(std::function<void()>)>;
  // A job runs on a worker under a child of the parent context; it returns
  // the function to deliver back (or an empty function for nothing).
  using Job = std::function<std::function<void()>(const Context&)>;

  TaskRunner(const Context& parent, int workers, Deliver deliver = nullptr);
  ~TaskRunner();  // Shutdown()
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues a job. False (job dropped) after Shutdown.
  bool Submit(Job job);
  // As Submit, but first cancels the job last submitted under `slot`
  // (running or queued). The result of a slot's job is delivered, and runs,
  // only while that job is still the slot's current one and the runner is
  // not shut down — checked again on the delivering thread just before it
  // runs.
  bool SubmitInSlot(std::string_view slot, Job job);
  // Cancels every job (queued jobs never run) and joins every worker;
  // returns as soon as the jobs have noticed their cancelled contexts. No
  // thread outlives this call. Idempotent. Must not be called from a job.
  void Shutdown();

 private:
  // What a delivered result checks just before it runs; it outlives the
  // runner, since a result may wait in the delivering thread's queue.
  struct Shared {
    std::mutex mu;
    bool shut_down = false;
    // The sequence number of each slot's current job.
    std::map<std::string, uint64_t, std::less<>> slots;
  };
  struct Entry {
    Job job;
    Context ctx;
    bool in_slot = false;
    std::string slot;
    uint64_t seq = 0;
  };

  bool Enqueue(std::string_view slot, bool in_slot, Job job);
  void Work();
  // True when a result of this entry may still run.
  static bool Current(Shared& shared, const std::string& slot, bool in_slot, uint64_t seq);

  Context ctx_;  // child of the parent; cancelled by Shutdown
  Deliver deliver_;
  std::shared_ptr<Shared> shared_;

  std::mutex mu_;  // guards what follows; never held while a job or result runs
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::map<std::string, Context, std::less<>> slot_ctx_;  // context of each slot's current job
  uint64_t next_seq_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::mutex join_mu_;  // one Shutdown joins; a second one waits for it
};

}  // namespace bl
