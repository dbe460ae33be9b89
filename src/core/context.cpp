#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace bl {

const Error ErrCanceled = Error::New("context canceled");

struct Context::State {
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback currently running on the cancelling thread, so that
  // RemoveOnCancel can wait for it to finish.
  uint64_t running = 0;
  std::thread::id running_on;
  // Link to the parent so that a child unregisters itself when it dies.
  std::shared_ptr<State> parent;
  uint64_t parent_id = 0;

  ~State() {
    if (parent) {
      Context(parent).RemoveOnCancel(parent_id);
    }
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::Background() {
  return Context();
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent = parent.s_;
  child->parent_id = parent.OnCancel([weak] {
    if (auto s = weak.lock()) Context(s).Cancel();
  });
  return Context(child);
}

void Context::Cancel() const {
  std::unique_lock lk(s_->mu);
  if (s_->canceled.exchange(true)) return;
  s_->cv.notify_all();
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    auto fn = std::move(it->second);
    s_->running = it->first;
    s_->running_on = std::this_thread::get_id();
    s_->callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    s_->running = 0;
    s_->cv.notify_all();
  }
}

bool Context::Canceled() const {
  return s_->canceled.load(std::memory_order_acquire);
}

Error Context::Err() const {
  return Canceled() ? ErrCanceled : Error();
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->canceled.load(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->canceled.load(); });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->canceled.load()) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  s_->callbacks.erase(id);
  // A callback running on another thread must finish before the caller
  // frees what it touches; on the cancelling thread itself, waiting would
  // deadlock, and that thread is already past the call.
  s_->cv.wait(lk, [&] { return s_->running != id || s_->running_on == std::this_thread::get_id(); });
}

}  // namespace bl
