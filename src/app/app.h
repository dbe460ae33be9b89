// Start-up: the command line, the run context, the configuration, the
// credential, the server client and its first ping, then the rest of the
// program. The only place that reports start-up failures and chooses the
// exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/credential.h"
#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "player/player.h"
#include "secret/secret.h"
#include "subsonic/client.h"

namespace bl::app {

// What one run talks to besides its arguments. Main fills it from the
// process; tests run the sequence in-process with their own.
struct Env {
  // Receives each message as one whole line, line feed included.
  std::function<void(std::string_view)> Stderr;  // NOLINT(readability-identifier-naming): stderr is a macro
  // Where the configuration's location rules look.
  config::Environment environment = config::Environment::Process();
  // Whether the first SIGINT or SIGTERM cancels the run context.
  bool watch_signals = true;
  // The run context derives from this one; cancelling it acts as a signal.
  Context parent = Context::Background();
  // Last say over every client's options (tests shorten the HTTP limits).
  std::function<void(subsonic::Options&)> client_options;
  // The secret store; empty means the desktop's.
  std::shared_ptr<secret::Keyring> keyring;
  // The full-screen prompt for a password or an API key; empty means the
  // terminal's.
  std::function<Result<std::string>(const Context&, const std::string& label)> prompt;
  // The setup form; empty means the terminal's. It writes the file itself.
  std::function<Result<config::Config>(const Context&, const std::string& path)> setup;
  // The player stage; empty means a player on the real audio device.
  std::function<Result<std::shared_ptr<player::Player>>(const Context&, std::shared_ptr<subsonic::Client>)> new_player;
  // The main screen stage; empty means the program's own on the terminal.
  std::function<Error(const Context&, std::shared_ptr<subsonic::Client>, std::shared_ptr<player::Player>, bool mouse)>
      run_screen;
};

// Builds the client options from the record and the credential and calls
// the client's constructor; its error comes back unchanged.
Result<std::shared_ptr<subsonic::Client>> NewClient(const config::Config& c, const std::string& password,
                                                    const std::string& api_key,
                                                    const std::function<void(subsonic::Options&)>& adjust = {});

// Whether a failed ping earns one prompt for a new API key: only for the
// "apikey" source, and only when the server said the key is invalid.
bool ShouldRenewAPIKey(const config::Config& c, const Error& ping_err);

// Runs the whole start-up sequence; args[0] is the program's name. Returns
// the exit status: 0 success or help, 1 a start-up failure, 2 a bad command
// line.
int Run(const std::vector<std::string>& args, const Env& env);

// The process entry: Run with the real standard error and signals.
int Main(int argc, char** argv);

}  // namespace bl::app
