// The setup form: connects the program to a server on the first run and
// with -setup. It collects the server, the user, where the password lives,
// the streaming format and bitrate and the mouse setting, proves them
// against the server, stores the secret where that was chosen, and writes
// the configuration file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "secret/secret.h"
#include "subsonic/client.h"
#include "term/screen.h"

namespace bl::ui {

// "setup cancelled": the user left the form (Cancel, Ctrl-C) or the run
// context ended; nothing was stored or written.
extern const Error ErrSetupCancelled;

struct SetupEnv {
  // Where secrets go; null means the desktop's store.
  std::shared_ptr<secret::Keyring> keyring;
  // Where to draw; null opens the terminal.
  std::shared_ptr<term::Screen> screen;
  // Last say over the test client's options (tests shorten the limits).
  std::function<void(subsonic::Options&)> client_options;
};

// Runs the form until the entries pass the connection test, then writes
// the record to path and returns it. ErrSetupCancelled when the user
// leaves or ctx ends; the screen's error when it could not start; a failed
// write as "saving config: <err>".
Result<config::Config> RunSetup(const Context& ctx, const std::string& path, const SetupEnv& env = {});

}  // namespace bl::ui
