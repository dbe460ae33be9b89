#include "core/task_runner.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace bl {

TaskRunner::TaskRunner(const Context& parent, int workers, Deliver deliver)
    : ctx_(Context::WithCancel(parent)), deliver_(std::move(deliver)), shared_(std::make_shared<Shared>()) {
  int n = std::max(workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

TaskRunner::~TaskRunner() {
  Shutdown();
}

bool TaskRunner::Submit(Job job) {
  return Enqueue({}, false, std::move(job));
}

bool TaskRunner::SubmitInSlot(std::string_view slot, Job job) {
  return Enqueue(slot, true, std::move(job));
}

bool TaskRunner::Enqueue(std::string_view slot, bool in_slot, Job job) {
  std::optional<Context> previous;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    Entry e{std::move(job), Context::WithCancel(ctx_), in_slot, std::string(slot), next_seq_++};
    if (in_slot) {
      auto it = slot_ctx_.find(slot);
      if (it != slot_ctx_.end()) {
        previous = it->second;
        it->second = e.ctx;
      } else {
        slot_ctx_.emplace(std::string(slot), e.ctx);
      }
      // From here on a result of the previous job no longer runs, even one
      // already waiting on the delivering thread.
      std::lock_guard g(shared_->mu);
      shared_->slots.insert_or_assign(std::string(slot), e.seq);
    }
    queue_.push_back(std::move(e));
    cv_.notify_one();
  }
  // Outside the lock: cancellation callbacks run on this thread.
  if (previous) previous->Cancel();
  return true;
}

bool TaskRunner::Current(Shared& shared, const std::string& slot, bool in_slot, uint64_t seq) {
  std::lock_guard lk(shared.mu);
  if (shared.shut_down) return false;
  if (!in_slot) return true;
  auto it = shared.slots.find(slot);
  return it != shared.slots.end() && it->second == seq;
}

void TaskRunner::Work() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    // Superseded while it waited in the queue: nobody wants it any more.
    if (e.ctx.Canceled()) continue;
    std::function<void()> result = e.job(e.ctx);
    e.job = nullptr;  // what the job holds goes now, on this thread
    if (!result || !Current(*shared_, e.slot, e.in_slot, e.seq)) continue;
    auto run = [shared = shared_, slot = std::move(e.slot), in_slot = e.in_slot, seq = e.seq,
                result = std::move(result)] {
      if (Current(*shared, slot, in_slot, seq)) result();
    };
    if (deliver_) {
      deliver_(std::move(run));
    } else {
      run();
    }
  }
}

void TaskRunner::Shutdown() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->shut_down = true;
  }
  std::deque<Entry> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  ctx_.Cancel();
  dropped.clear();  // queued jobs never run; what they hold goes here
  std::lock_guard lk(join_mu_);
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace bl
