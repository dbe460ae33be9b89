// Ties the run context to the process's interrupt and termination signals.
// The platform part lives behind this interface (signal_watcher_posix.cpp
// here; a console control handler would take its place on Windows).
#pragma once

#include <memory>

#include "core/context.h"

namespace bl::app {

class SignalWatcher {
 public:
  // From now on an interrupt (SIGINT), a termination request (SIGTERM) or
  // the terminal hanging up (SIGHUP) no longer ends the process: the first
  // one cancels ctx, later ones are ignored. Only one watcher may exist at
  // a time.
  static std::unique_ptr<SignalWatcher> Start(const Context& ctx);

  // Releasing the registration restores the signals' previous handling and
  // cancels ctx.
  virtual ~SignalWatcher() = default;

 protected:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
};

}  // namespace bl::app
