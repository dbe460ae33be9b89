// Context: a cancellable run context shared by everything a run starts.
// Copies share one state; cancelling any copy cancels them all and every
// context derived from them with WithCancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"

namespace bl {

// The error of a cancelled context: "context canceled".
extern const Error ErrCanceled;

class Context {
 public:
  // A context that is never cancelled by itself (Cancel still works on it).
  static Context Background();
  // A child that is cancelled when parent is, or by its own Cancel.
  static Context WithCancel(const Context& parent);

  Context();  // same as Background()

  void Cancel() const;
  // Cheap enough for progress callbacks: one atomic load.
  bool Canceled() const;
  // ErrCanceled once cancelled, otherwise no error.
  Error Err() const;

  void Wait() const;
  // Waits at most d; true when the context is cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs fn once on cancellation (at once, on this thread, when already
  // cancelled). fn runs on the cancelling thread and must not block.
  // Returns an id for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn) const;
  // After this returns, fn of that id is not running and will not run.
  void RemoveOnCancel(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Registers a cancellation callback for the lifetime of the object.
class OnCancelScope {
 public:
  OnCancelScope(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~OnCancelScope() { ctx_.RemoveOnCancel(id_); }
  OnCancelScope(const OnCancelScope&) = delete;
  OnCancelScope& operator=(const OnCancelScope&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace bl
