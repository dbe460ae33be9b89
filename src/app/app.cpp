#include "app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>

#include "app/flags.h"
#include "app/signal_watcher.h"
#include "ui/main_screen.h"
#include "ui/prompt.h"
#include "ui/setup.h"

namespace bl::app {
namespace {

// Everything after a successful ping: the player with the run context and
// the client (it opens the audio device; its failure is reported as
// "audio:"), the client installed as the player's scrobbler, then the main
// screen until the user quits ("ui:" on failure, status 1 without closing
// the player), and finally the player closed.
int RunSession(const Context& ctx, const std::shared_ptr<subsonic::Client>& client, const config::Config& c,
               const Env& env) {
  auto made = env.new_player ? env.new_player(ctx, client) : player::Player::New(ctx, client);
  if (!made.ok()) {
    env.Stderr(fmt::format("audio: {}\n", made.error().Text()));
    return 1;
  }
  std::shared_ptr<player::Player> p = std::move(*made);
  // Reporting is always on; nothing turns it off.
  p->SetScrobbler(std::shared_ptr<const subsonic::Client>(client));
  bool mouse = c.MouseEnabled();
  Error err = env.run_screen ? env.run_screen(ctx, client, p, mouse) : ui::Run(ctx, client, p, mouse);
  if (err) {
    // Said at once: closing the player first could hold the message up.
    env.Stderr(fmt::format("ui: {}\n", err.Text()));
    return 1;
  }
  p->Close();
  return 0;
}

class Sequence {
 public:
  explicit Sequence(const Env& env) : env_(env) {}

  int Run(const std::vector<std::string>& args) {
    std::string program = args.empty() ? "brassleaf" : args[0];
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    ParsedFlags parsed = ParseFlags(program, rest);
    if (parsed.outcome == ParsedFlags::Outcome::kHelp) {
      env_.Stderr(parsed.message);
      return 0;
    }
    if (parsed.outcome == ParsedFlags::Outcome::kError) {
      env_.Stderr(parsed.message);
      return 2;
    }
    const Flags& flags = parsed.flags;

    // From here on the first interrupt or termination request cancels the
    // run context instead of ending the process.
    Context ctx = Context::WithCancel(env_.parent);
    std::unique_ptr<SignalWatcher> watcher;
    if (env_.watch_signals) watcher = SignalWatcher::Start(ctx);
    struct Release {
      std::unique_ptr<SignalWatcher>& watcher;
      Context& ctx;
      ~Release() {
        watcher.reset();
        ctx.Cancel();
      }
    } release{watcher, ctx};

    auto loaded = LoadConfig(ctx, flags);
    if (!loaded.ok()) {
      if (loaded.error().Is(ui::ErrSetupCancelled)) return 0;  // the user left the form: a quiet end
      Say("config:", loaded.error().Text());
      return 1;
    }
    const config::Config& cfg = *loaded;

    std::shared_ptr<secret::Keyring> keyring = env_.keyring ? env_.keyring : secret::SystemKeyring();
    CredentialIO io;
    io.keyring = keyring.get();
    io.prompt = env_.prompt ? env_.prompt
                            : [](const Context& c, const std::string& label) { return ui::PromptPassword(c, label); };
    io.say = env_.Stderr;

    auto cred = ResolveCredential(ctx, cfg, io);
    if (!cred.ok()) {
      if (cred.error().Is(ui::ErrPasswordEntryCancelled)) return 0;
      Say("credentials:", cred.error().Text());
      return 1;
    }

    auto client = NewClient(cfg, cred->password, cred->api_key, env_.client_options);
    if (!client.ok()) {
      Say("server:", client.error().Text());
      return 1;
    }
    if (Error err = (*client)->Ping(ctx)) {
      if (!ShouldRenewAPIKey(cfg, err)) {
        Say("server:", err.Text());
        return 1;
      }
      // One renewal per run: whatever the second ping says is final.
      env_.Stderr("API key was rejected; enter a new one\n");
      auto key = RenewAPIKey(ctx, cfg, io);
      if (!key.ok()) {
        if (key.error().Is(ui::ErrPasswordEntryCancelled)) return 0;
        Say("credentials:", key.error().Text());
        return 1;
      }
      client = NewClient(cfg, cred->password, *key, env_.client_options);
      if (!client.ok()) {
        Say("server:", client.error().Text());
        return 1;
      }
      if (Error again = (*client)->Ping(ctx)) {
        Say("server:", again.Text());
        return 1;
      }
      // Kept only now that the server has taken it; a rejected key is never
      // stored, and the stale one is replaced.
      SaveAccepted(ctx, UnsavedSecret{std::string(secret::kAPIKeyUser), cfg.url, *key}, io, kSaveAPIKeyWarning);
    } else if (cred->unsaved) {
      // A typed secret is stored once the server has accepted it, so a typo
      // is asked for again at the next start instead of failing every start.
      SaveAccepted(ctx, *cred->unsaved, io, kSaveSecretWarning);
    }
    return RunSession(ctx, *client, cfg, env_);
  }

 private:
  void Say(std::string_view label, std::string_view text) { env_.Stderr(fmt::format("{} {}\n", label, text)); }

  // The configuration: the current file, else a one-time copy of the
  // legacy one, else the setup form.
  Result<config::Config> LoadConfig(const Context& ctx, const Flags& flags) {
    std::string path = config::Path(flags.config, env_.environment);
    Result<config::Config> loaded = config::Load(path);
    if (!loaded.ok() && loaded.error().Is(config::ErrNoConfig) && flags.config.empty()) {
      if (auto migrated = Migrate(path)) loaded = std::move(*migrated);
    }
    // The setup form runs when there is still no configuration or -setup
    // was given; its record, or its error, replaces what was loaded (with
    // -setup a loaded configuration is dropped even when the form fails).
    if (flags.setup || (!loaded.ok() && loaded.error().Is(config::ErrNoConfig))) {
      if (env_.setup) return env_.setup(ctx, path);
      ui::SetupEnv setup;
      setup.keyring = env_.keyring;
      setup.client_options = env_.client_options;
      return ui::RunSetup(ctx, path, setup);
    }
    return loaded;
  }

  // The legacy file's record, once it has been written to path; nothing
  // when there is no usable legacy file or it could not be copied.
  std::optional<config::Config> Migrate(const std::string& path) {
    std::string legacy = config::LegacyPath(env_.environment);
    if (legacy == path) return std::nullopt;
    auto old = config::Load(legacy);
    if (!old.ok()) return std::nullopt;  // missing or broken: the user never sees it
    if (Error err = config::Save(path, *old)) {
      Say("config migration:", err.Text());
      return std::nullopt;
    }
    env_.Stderr(fmt::format("config: migrated from {} to {}\n", legacy, path));
    // The old file stays where it is and may hold the password.
    if (auto exposed = config::ReadableByOthers(legacy); !exposed.empty()) {
      env_.Stderr(fmt::format("config: warning: other users can read {}, which may hold your password\n",
                              fmt::join(exposed, " and ")));
    }
    return std::move(*old);
  }

  const Env& env_;
};

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::shared_ptr<subsonic::Client>> NewClient(const config::Config& c, const std::string& password,
                                                    const std::string& api_key,
                                                    const std::function<void(subsonic::Options&)>& adjust) {
  subsonic::Options opts;
  opts.base_url = c.url;
  opts.username = c.username;
  opts.password = password;
  opts.api_key = api_key;
  opts.client = "";  // the client's own default name
  opts.bitrate = c.bitrate;
  opts.format = c.format;
  if (adjust) adjust(opts);
  return subsonic::Client::New(std::move(opts));
}

bool ShouldRenewAPIKey(const config::Config& c, const Error& ping_err) {
  return c.password_source == "apikey" && subsonic::IsInvalidAPIKey(ping_err);
}

int Run(const std::vector<std::string>& args, const Env& env) {
  return Sequence(env).Run(args);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Env env;
  env.Stderr = WriteStderr;
  return Run(args, env);
}

}  // namespace bl::app
