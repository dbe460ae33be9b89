/*
 * Runs the form on an event loop and tests its entries in a background task, so the screen keeps
 * answering meanwhile. Connect checks the entries and submits them as an Attempt; TestConnection
 * asks the server and stores the secret; the function the task returns then shows the problem or
 * sets result_ and stops the loop. After that, Run shuts the task runner down and saves the record
 * unless the form was cancelled.
 */
#include "ui/setup.h"

#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/task_runner.h"
#include "tui/application.h"
#include "tui/flex.h"
#include "tui/form.h"
#include "tui/tags.h"
#include "tui/text_view.h"

namespace bl::ui {

const Error ErrSetupCancelled = Error::New("setup cancelled");

namespace {

// One row of a drop-down: the text on the screen and the word that goes into the configuration.
struct Choice {
  const char* shown;
  const char* stored;
};
// The stored words are compared literally in Connect and TestConnection, so a changed word must
// change there too. The first row is both the preselected one and Stored's fallback.
constexpr std::array<Choice, 4> kAuthentication = {{
    {"API key from Navidrome", "apikey"},
    {"Password in OS keyring", "keyring"},
    {"Ask for password every time", "prompt"},
    {"Save password in config file", "config"},
}};
constexpr std::array<Choice, 3> kFormats = {{
    {"MP3 (transcoded)", "mp3"},
    {"FLAC (lossless)", "flac"},
    {"Original (no transcoding)", "raw"},
}};

constexpr char kIntro[] = "Enter the details of your Navidrome server.";
constexpr char kTesting[] = "Testing the connection...";

// Keeps the order of the array, so the index the drop-down reports is also the index Stored needs.
template <size_t N>
std::vector<std::string> Shown(const std::array<Choice, N>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.emplace_back(c.shown);
  return out;
}

template <size_t N>
std::string Stored(const std::array<Choice, N>& choices, int index) {
  // An index outside the array, such as a negative one for no selection, yields the first row.
  return index >= 0 && static_cast<size_t>(index) < N ? choices[static_cast<size_t>(index)].stored : choices[0].stored;
}

// White space as Unicode defines it, at either end of s.
std::string_view TrimSpace(std::string_view s) {
  // The entries are one to three bytes long, which is why they are compared as strings and not as
  // single characters.
  static constexpr std::string_view kSpaces[] = {" ",
                                                 "\t",
                                                 "\n",
                                                 "\v",
                                                 "\f",
                                                 "\r",
                                                 "\xc2\x85",
                                                 "\xc2\xa0",
                                                 "\xe1\x9a\x80",
                                                 "\xe2\x80\x80",
                                                 "\xe2\x80\x81",
                                                 "\xe2\x80\x82",
                                                 "\xe2\x80\x83",
                                                 "\xe2\x80\x84",
                                                 "\xe2\x80\x85",
                                                 "\xe2\x80\x86",
                                                 "\xe2\x80\x87",
                                                 "\xe2\x80\x88",
                                                 "\xe2\x80\x89",
                                                 "\xe2\x80\x8a",
                                                 "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9",
                                                 "\xe2\x80\xaf",
                                                 "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  // Repeats until a whole pass removes nothing, since removing one kind of space can expose
  // another kind already tried. For a tab, a space and then 192, the first pass takes the tab and
  // the second the space.
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::string_view sp : kSpaces) {
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        more = true;
      }
      // The size test comes first because the subtraction is unsigned and would wrap on a shorter
      // s.
      if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) {
        s.remove_suffix(sp.size());
        more = true;
      }
    }
  }
  return s;
}

// A decimal integer: an optional sign, then digits, within 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  // from_chars accepts no plus sign, so the sign is taken off here and only a minus is put back.
  // +192 gives 192, while +-5 fails at the digit check.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with the sign in front, so the smallest value fits.
  std::string text = (negative ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range shows up as ec: 9223372036854775807 passes and one more is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The result is markup for a view with colour tags on, so text from outside must be escaped before
// it gets here.
std::string Red(std::string_view text) {
  return "[red]" + std::string(text) + "[-]";
}
// Error texts come from servers and URLs the user typed: shown as they are,
// never read as colour tags.
std::string ConnectionFailed(const Error& err) {
  return Red("Connection failed: " + tui::Escape(err.Text()));
}

// What one connection test works with, copied off the form.
struct Attempt {
  // Shared, so the task keeps the client alive after Connect has returned.
  std::shared_ptr<subsonic::Client> client;
  config::Config record;
  std::string secret;  // the password or the API key that was tested
};

// The connection test, off the event loop: the message to show, or nothing
// when the entries work (and the secret is stored where that was chosen).
std::optional<std::string> TestConnection(const Context& ctx, const Attempt& a, secret::Keyring& keyring) {
  // Decides which steps run: apikey adds the support question and a stored key, keyring adds a
  // stored password, and prompt and config need just the ping.
  const std::string& source = a.record.password_source;
  if (source == "apikey") {
    // Asked before the ping, so that a server without API keys gets its own message and not a
    // general connection failure.
    auto supported = a.client->SupportsAPIKeyAuth(ctx);
    if (!supported.ok()) return ConnectionFailed(supported.error());
    if (!*supported) return Red("This Navidrome server does not support API keys; update Navidrome or use a password");
  }
  if (Error err = a.client->Ping(ctx)) return ConnectionFailed(err);
  // Stored only now that the server has accepted it.
  if (source == "keyring") {
    // Filed under the user name and the URL. A failure here counts as a failed test, so the form
    // stays open and no record is written.
    if (Error err = secret::Set(ctx, keyring, a.record.username, a.record.url, a.secret)) {
      return Red("Could not store password in keyring: " + tui::Escape(err.Text()));
    }
  }
  if (source == "apikey") {
    // Filed under a fixed user, so the entry does not depend on what was typed as Username.
    if (Error err = secret::Set(ctx, keyring, secret::kAPIKeyUser, a.record.url, a.secret)) {
      return Red("Could not store API key in keyring: " + tui::Escape(err.Text()));
    }
  }
  return std::nullopt;
}

class Wizard {
 public:
  // Builds the whole screen but starts nothing; Run does that. The runner passes its finished work
  // through app_.Post, so app_ has to be constructed before it and outlive it. env is kept by
  // reference and must outlive the wizard.
  Wizard(const Context& ctx, const SetupEnv& env)
      : env_(env),
        keyring_(env.keyring ? env.keyring : secret::SystemKeyring()),
        runner_(ctx, 1, [this](std::function<void()> fn) { app_.Post(std::move(fn)); }) {
    if (env.screen) app_.SetScreen(env.screen);
    auto title = std::make_shared<tui::TextView>();
    title->SetText("brassleaf \xe2\x80\x94 first run setup");
    form_ = std::make_shared<tui::Form>();
    // Connect reads the fields by position, 0 for the URL to 7 for the mouse checkbox, so adding
    // or moving one here means renumbering there.
    form_->AddInputField("Server URL", "http://localhost:4533", 40);
    form_->AddInputField("Username", "", 40);
    form_->AddPasswordField("Password", "", 40, U'*');
    form_->AddPasswordField("API key (nav_...)", "", 40, U'*');
    form_->AddDropDown("Authentication", Shown(kAuthentication), 0);
    form_->AddInputField("Bitrate (kbps, MP3 only)", "192", 10);
    form_->AddDropDown("Streaming format", Shown(kFormats), 0);
    form_->AddCheckbox("Enable mouse", true);
    form_->AddButton("Connect", [this] { Connect(); });
    form_->AddButton("Cancel", [this] { Cancel(); });
    message_ = std::make_shared<tui::TextView>();
    // Needed for the red tags that Red puts around problems.
    message_->SetDynamicColors(true);
    message_->SetText(kIntro);

    auto root = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
    root->AddItem(title, 1, 0, false);
    root->AddItem(form_, 0, 1, true);
    root->AddItem(message_, 2, 0, false);
    app_.SetRoot(root, true);
    app_.SetFocus(root);
    app_.SetInputCapture([this](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
      if (ev.IsCtrl('c')) {
        Cancel();
        return std::nullopt;
      }
      return ev;
    });
  }

  // The order matters: the loop ends, the runner is shut down, and only then is result_ read, when
  // no task can still be delivering one.
  Result<config::Config> Run(const Context& ctx, const std::string& path) {
    Error err;
    {
      // A termination signal cancels the run context: the form gives the
      // terminal back at once instead of holding it until SIGKILL.
      OnCancelScope watch(ctx, [this] { Cancel(); });
      err = app_.Run();
    }
    // A test still running is cancelled; nothing it finds is used.
    runner_.Shutdown();
    if (err) return err;
    // The cancel flag wins over a result, so leaving just after a successful test still saves
    // nothing.
    if (cancelled_.load() || !result_) return ErrSetupCancelled;
    if (Error saved = config::Save(path, *result_)) return Error::Wrap("saving config", saved);
    return *result_;
  }

 private:
  // The cast gives null when the field at i is not a T, and Connect uses the pointer directly, so
  // index and type must match the constructor's order.
  template <class T>
  std::shared_ptr<T> Item(int i) const {
    return std::dynamic_pointer_cast<T>(form_->GetFormItem(i));
  }
  void Show(const std::string& text) { message_->SetText(text); }

  // From the loop or from the thread that cancels the run context.
  void Cancel() {
    // Set before the loop is stopped, so that Run finds the flag already up when app_.Run returns.
    cancelled_.store(true);
    app_.Stop();
  }

  // Checks the entries in turn and stops at the first problem, which goes to the message line and
  // leaves the form open for another try.
  void Connect() {
    if (testing_) return;  // the running test answers first
    const std::string url = Item<tui::InputField>(0)->GetText();
    const std::string username = Item<tui::InputField>(1)->GetText();
    const std::string password = Item<tui::InputField>(2)->GetText();
    const std::string api_key = Item<tui::InputField>(3)->GetText();
    const std::string source = Stored(kAuthentication, Item<tui::DropDown>(4)->GetCurrentOption().first);
    const std::string bitrate_text(TrimSpace(Item<tui::InputField>(5)->GetText()));
    const std::string format = Stored(kFormats, Item<tui::DropDown>(6)->GetCurrentOption().first);
    const bool mouse = Item<tui::Checkbox>(7)->IsChecked();

    int64_t bitrate = 0;
    // An empty entry leaves 0, which is accepted for FLAC and the original format and refused for
    // MP3 below.
    if (!bitrate_text.empty()) {
      auto v = ParseInt64(bitrate_text);
      // Text such as abc fails to parse, while 0 and -5 parse but are below 1.
      if (!v || *v < 1) return Show(Red("Bitrate must be a positive number"));
      bitrate = *v;
    }
    if (format == "mp3" && bitrate < 1) return Show(Red("MP3 streaming needs a bitrate"));

    subsonic::Options opts;
    opts.base_url = url;
    opts.bitrate = bitrate;
    opts.format = format;
    opts.client = "";  // the client's own default name
    Attempt attempt;
    // One kind of credential goes into the options: the key alone, or the user name with the
    // password.
    if (source == "apikey") {
      if (api_key.empty()) {
        return Show(Red("Create a player API key in Navidrome (Settings > Players & API keys) and paste it here"));
      }
      opts.api_key = api_key;
      attempt.secret = api_key;
    } else {
      // Asked for, and tested, for "prompt" too, although it is not kept.
      if (password.empty()) return Show(Red("Password is required"));
      opts.username = username;
      opts.password = password;
      attempt.secret = password;
    }
    // Runs after the form's values are in, so it can override them for the test; the saved record
    // is built from the entries and does not see such changes.
    if (env_.client_options) env_.client_options(opts);
    auto client = subsonic::Client::New(std::move(opts));
    if (!client.ok()) return Show(ConnectionFailed(client.error()));
    attempt.client = std::move(*client);
    // The password goes into the record only for the config choice. For the others that field is
    // empty, and an API key is not put in the record at all.
    attempt.record = config::Config{url, username, source == "config" ? password : "", source, bitrate, format, mouse};

    // Raised before the task is submitted and lowered in the function it returns, so a second
    // press of Connect meanwhile does nothing.
    testing_ = true;
    Show(kTesting);
    runner_.SubmitInSlot(
        "connect",
        [this, attempt = std::move(attempt), keyring = keyring_](const Context& ctx) -> std::function<void()> {
          // Runs off the loop, so it works on its own copies and touches no widget. What must
          // change the form or the wizard goes into the returned function.
          std::optional<std::string> problem = TestConnection(ctx, attempt, *keyring);
          return [this, problem = std::move(problem), record = attempt.record] {
            testing_ = false;
            // The form keeps its entries, so the user can correct them and connect again.
            if (problem) return Show(*problem);
            // Set before the loop is stopped, because Run takes a missing result for a cancelled
            // setup.
            result_ = record;
            app_.Stop();
          };
        });
  }

  const SetupEnv& env_;
  std::shared_ptr<secret::Keyring> keyring_;
  tui::Application app_;
  std::shared_ptr<tui::Form> form_;
  std::shared_ptr<tui::TextView> message_;
  // Set by Cancel, Ctrl-C and the end of the run context.
  std::atomic<bool> cancelled_{false};
  // Only the loop touches these.
  bool testing_ = false;
  // Empty until a test succeeds.
  std::optional<config::Config> result_;
  // Declared last: shut down before the rest goes.
  TaskRunner runner_;
};

}  // namespace

Result<config::Config> RunSetup(const Context& ctx, const std::string& path, const SetupEnv& env) {
  // A new wizard for each call, so a cancel or result from an earlier run cannot carry over.
  Wizard w(ctx, env);
  return w.Run(ctx, path);
}

}  // namespace bl::ui
