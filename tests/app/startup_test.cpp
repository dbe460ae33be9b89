// The start-up sequence run in-process against a fake server: every stage's
// line and exit status, and the decisions between the stages.
#include <gtest/gtest.h>

#include <optional>

#include "app/app.h"
#include "app/credential.h"
#include "player/stream_source.h"
#include "secret/secret.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "support/memory_keyring.h"
#include "ui/prompt.h"
#include "ui/setup.h"

namespace bl::app {
namespace {

using bl::testing::FakeServer;
using bl::testing::MemoryKeyring;
using bl::testing::ReadFile;
using bl::testing::TempDir;
using bl::testing::WriteFile;
using namespace std::chrono_literals;

// None of the three secrets is part of another, so a search of the output for one cannot be
// satisfied by a different one. kKey is the key a run begins with and kNewKey the one typed at the
// renewal.
constexpr char kPassword[] = "hunter2-secret";
constexpr char kKey[] = "key-first-secret";
constexpr char kNewKey[] = "key-second-secret";

std::string Failure(int code, const std::string& message) {
  return FakeServer::FailedBody(code, message);
}

// One run of the sequence with its own configuration directory.
struct Harness {
  TempDir dir;
  std::string err;
  // players, screens and setups count the calls to the replaced stages, which is how a test sees
  // how far a run got.
  int players = 0;
  int screens = 0;
  std::optional<bool> mouse;  // the flag the main screen was given
  Error screen_err;           // what the main screen returns
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  // What the prompt is asked (its labels) and answers, in order; with no
  // answer left it is cancelled.
  std::vector<std::string> prompts;
  // Each entry is a Result, so a test can script a prompt that fails or is cancelled at a chosen
  // question as well as one that gives a text.
  std::vector<Result<std::string>> answers;
  int setups = 0;
  // Has three states: unset cancels the form, an error is handed back as the form's failure, and a
  // record is saved and handed back.
  std::optional<Result<config::Config>> setup_result;  // unset: the form is cancelled
  Env env;

  // The callbacks below capture this. A Harness must therefore stay where it was made: a copied or
  // moved one would have an env that still works on the old object.
  Harness() {
    env.Stderr = [this](std::string_view s) { err += s; };
    // Signal handling belongs to the whole process, which here is the test runner, so the sequence
    // must leave it alone.
    env.watch_signals = false;
    // Any variable that is asked for reads as the xdg directory, whatever its name. The second
    // function names a directory that is not meant to exist, so a lookup there finds no
    // configuration of the person running the tests.
    env.environment =
        config::Environment{[this](const std::string&) -> std::optional<std::string> { return (dir / "xdg").string(); },
                            [] { return std::optional<std::string>("/nonexistent-home"); }};
    env.client_options = [](subsonic::Options& o) { o.api_timeout = 3000ms; };
    // Nothing plays during start-up, so the player needs no sound card.
    env.new_player = [this](const Context& ctx,
                            std::shared_ptr<subsonic::Client> c) -> Result<std::shared_ptr<player::Player>> {
      players++;
      return player::Player::NewWithAudio(ctx, player::ClientSource(std::move(c)), nullptr);
    };
    // The main screen's own tests drive it; here it returns at once.
    env.run_screen = [this](const Context&, std::shared_ptr<subsonic::Client>, std::shared_ptr<player::Player> p,
                            bool m) {
      screens++;
      mouse = m;
      EXPECT_NE(p, nullptr);
      return screen_err;
    };
    // Shared with the test, which fills the store before Run and reads it afterwards.
    env.keyring = keyring;
    env.prompt = [this](const Context&, const std::string& label) -> Result<std::string> {
      // Recorded before the check, so a cancelled question is counted too. prompts.size() is then
      // the number of this question, starting at 1: the first takes answers[0], and with one
      // answer the second finds 2 > 1 and is cancelled.
      prompts.push_back(label);
      if (prompts.size() > answers.size()) return ui::ErrPasswordEntryCancelled;
      return answers[prompts.size() - 1];
    };
    env.setup = [this](const Context&, const std::string& path) -> Result<config::Config> {
      ++setups;
      if (!setup_result) return ui::ErrSetupCancelled;
      if (setup_result->ok()) {
        // Saves the record where the sequence told the form to, so the file exists when the run
        // goes on. Save gives an Error, which tests false when nothing went wrong, hence
        // EXPECT_FALSE.
        EXPECT_FALSE(config::Save(path, **setup_result));
      }
      return *setup_result;
    };
  }

  std::string ConfigPath() const { return (dir / "xdg/brassleaf/config.json").string(); }
  void WriteConfig(const std::string& json) {
    std::filesystem::create_directories(dir / "xdg/brassleaf");
    WriteFile(ConfigPath(), json);
  }
  // Takes the arguments without the program name and puts "brassleaf" in front, which is the name
  // that the usage text in the expected output shows.
  int Run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "brassleaf");
    return app::Run(args, env);
  }
};

// extra lands inside the object behind the last member, so it must begin with a comma, as in
// ,"mouse":false. Nothing is escaped. kPassword is written for every source, also for those that
// get their credential elsewhere.
std::string ConfigJSON(const std::string& url, const std::string& source, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","username":"alice","password":")" + kPassword + R"(","passwordSource":")" + source +
         "\"" + extra + "}";
}

TEST(StartupTest, StagesAgainstAFakeServer) {
  struct Case {
    const char* name;
    std::string source;
    // An empty string stands for a successful answer and "!500" for an HTTP 500 with a plain text
    // body; anything else is sent as the JSON body.
    std::vector<std::string> pings;  // the server's answers, in order (the last repeats)
    std::string want;
    int status;
    // Also tells the loop whether a renewal is expected: 2 means that the first key was refused, a
    // new one was asked for and the ping was sent again.
    size_t want_pings;
  };
  const Case cases[] = {
      {"ping succeeds", "config", {""}, "", 0, 1},
      {"wrong password",
       "config",
       {Failure(40, "Wrong username or password")},
       "server: subsonic error 40: Wrong username or password\n",
       1,
       1},
      {"44 with the file's password: no renewal",
       "config",
       {Failure(44, "Invalid API key")},
       "server: subsonic error 44: Invalid API key\n",
       1,
       1},
      {"44 with the keyring: no renewal",
       "keyring",
       {Failure(44, "Invalid API key")},
       "server: subsonic error 44: Invalid API key\n",
       1,
       1},
      {"44 with the prompt: no renewal",
       "prompt",
       {Failure(44, "Invalid API key")},
       "server: subsonic error 44: Invalid API key\n",
       1,
       1},
      {"api key rejected then accepted",
       "apikey",
       {Failure(44, "Invalid API key"), ""},
       "API key was rejected; enter a new one\n",
       0,
       2},
      {"renewed key rejected too",
       "apikey",
       {Failure(44, "Invalid API key")},
       "API key was rejected; enter a new one\nserver: subsonic error 44: Invalid API key\n",
       1,
       2},
      {"api key with another code: no renewal",
       "apikey",
       {Failure(40, "Wrong username or password")},
       "server: subsonic error 40: Wrong username or password\n",
       1,
       1},
      {"HTTP failure with an api key: no renewal",
       "apikey",
       {"!500"},
       "server: ping: HTTP 500 Internal Server Error: it broke\n",
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    size_t n = 0;
    server.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
      // n counts the requests and min holds it at the last answer: with two entries, three
      // requests would take 0, 1 and 1. pings needs at least one entry, because size() - 1 wraps
      // round to a huge number for an empty vector.
      const std::string& answer = c.pings[std::min(n++, c.pings.size() - 1)];
      if (answer == "!500") {
        res.status = 500;
        // The spaces in front and the newline at the end are there on purpose: the expected line
        // holds "it broke" without them.
        res.set_content("  it broke\n", "text/plain");
      } else if (answer.empty()) {
        res.set_content(R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", "application/json");
      } else {
        res.set_content(answer, "application/json");
      }
    });
    Harness h;
    h.WriteConfig(ConfigJSON(server.URL(), c.source));
    // The secret store holds the credential; the prompt answers the
    // "prompt" source and the renewal.
    const std::string account = secret::Account(c.source == "apikey" ? "apikey" : "alice", server.URL());
    // An API key is filed under the fixed user "apikey", not under the configured user name, so
    // the account depends on the source. The rows for "config" and "prompt" get an entry too,
    // although their credential comes from elsewhere.
    h.keyring->Put("brassleaf", account, c.source == "apikey" ? kKey : kPassword);
    if (c.source == "prompt") h.answers.push_back(std::string(kPassword));
    if (c.source == "apikey") h.answers.push_back(std::string(kNewKey));
    EXPECT_EQ(h.Run(), c.status);
    std::string want = c.want;
    if (c.want_pings == 2) {
      // Puts the hint behind the first newline, since each row with two pings begins with the line
      // about the rejected key. In "renewed key rejected too" the server's error then follows the
      // hint.
      want.insert(want.find('\n') + 1, "Create a new key in Navidrome under Settings > Players & API keys.\n");
    }
    EXPECT_EQ(h.err, want);
    // One question for the "prompt" source and one for a renewal. No row has both, so the result
    // is 0 or 1.
    EXPECT_EQ(h.prompts.size(), (c.source == "prompt" ? 1u : 0u) + (c.want_pings == 2 ? 1u : 0u));
    // A renewed key is kept once the server has taken it, never before.
    if (c.source == "apikey") {
      auto entries = h.keyring->Entries();
      // entries is the test's own copy. If the key had vanished, the index would add an empty
      // string to that copy and the comparison would fail with a readable message.
      EXPECT_EQ(entries[std::make_pair(std::string("brassleaf"), account)],
                c.want_pings == 2 && c.status == 0 ? kNewKey : kKey);
    }
    // The audio device is opened only once the server has answered.
    EXPECT_EQ(h.players, c.status == 0 ? 1 : 0);
    EXPECT_EQ(h.screens, c.status == 0 ? 1 : 0);
    auto pings = server.RequestsTo("/rest/ping");
    // Has to be an assertion that returns, because the lines below index the first and the second
    // ping.
    ASSERT_EQ(pings.size(), c.want_pings);
    if (c.source == "apikey") {
      EXPECT_EQ(pings[0].Param("apiKey"), kKey);
      if (c.want_pings == 2) {
        EXPECT_EQ(pings[1].Param("apiKey"), kNewKey);
      }
    } else {
      EXPECT_EQ(pings[0].Param("u"), "alice");
    }
    // Both pings are searched, so after a renewal neither the rejected key nor the new one may
    // appear in the output.
    for (const auto& p : pings) {
      for (const char* secret : {"t", "s", "apiKey"}) {
        if (p.HasParam(secret)) {
          EXPECT_EQ(h.err.find(p.Param(secret)), std::string::npos) << secret;
        }
      }
    }
    EXPECT_EQ(h.err.find(kPassword), std::string::npos);
  }
}

TEST(StartupTest, PlayerThatCannotBeMade) {
  FakeServer server;
  server.ReplyOK("/rest/ping");
  Harness h;
  h.WriteConfig(ConfigJSON(server.URL(), "config"));
  h.env.new_player = [](const Context&, std::shared_ptr<subsonic::Client>) -> Result<std::shared_ptr<player::Player>> {
    // The sequence adds the stage name "audio: " itself and leaves the wrapped text as it is.
    return Error::Wrap("initializing audio", Error::New("no sound card"));
  };
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(h.err, "audio: initializing audio: no sound card\n");
}

TEST(StartupTest, MainScreenStage) {
  FakeServer server;
  server.ReplyOK("/rest/ping");
  struct Case {
    const char* name;
    std::string extra;  // configuration members after the password source
    // Error() means no error: the screen was left normally, and the run ends with 0.
    Error screen_err;
    int status;
    std::string want;
    bool mouse;
  };
  const Case cases[] = {
      {"mouse by default", "", Error(), 0, "", true},
      {"mouse turned off", R"(,"mouse":false)", Error(), 0, "", false},
      {"screen fails", "", Error::New("opening terminal: no such device"), 1, "ui: opening terminal: no such device\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.WriteConfig(ConfigJSON(server.URL(), "config", c.extra));
    h.screen_err = c.screen_err;
    EXPECT_EQ(h.Run(), c.status);
    EXPECT_EQ(h.err, c.want);
    EXPECT_EQ(h.screens, 1);
    // h.mouse is an optional, so this also fails when the screen was never given a flag; an empty
    // optional equals neither true nor false.
    EXPECT_EQ(h.mouse, c.mouse);
  }
}

TEST(StartupTest, FailuresBeforeThePing) {
  FakeServer server;
  server.ReplyOK("/rest/ping");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no configuration file
    std::vector<std::string> args;
    std::string want;
    int status;
  };
  const std::string url = server.URL();
  // No answers are scripted, so each prompt is cancelled. Leaving a form or a prompt gives 0
  // without an error line, and the keyring rows keep just the line printed before the question. In
  // "bad format" the value " OGG " is reported as "ogg", so it is trimmed and put in lower case
  // before it is judged.
  const Case cases[] = {
      // With no configuration the setup form runs; leaving it is a quiet end.
      {"no configuration", std::nullopt, {}, "", 0},
      {"-setup without configuration", std::nullopt, {"-setup"}, "", 0},
      {"-setup with a configuration", ConfigJSON(url, "config"), {"-setup"}, "", 0},
      {"-setup with a broken configuration", "{", {"-setup"}, "", 0},
      {"-setup=false runs normally", ConfigJSON(url, "config"), {"-setup=false"}, "", 0},
      {"not JSON", "url = x", {}, "config: parsing config: invalid character 'u' looking for beginning of value\n", 1},
      {"no user name", R"({"url":"http://h","password":"p"})", {}, "config: config is missing username\n", 1},
      {"unknown source",
       R"({"url":"http://h","username":"u","passwordSource":"Keyring"})",
       {},
       "config: config has unknown passwordSource \"Keyring\"\n",
       1},
      {"nothing in the keyring, prompt left",
       ConfigJSON(url, "keyring"),
       {},
       "keyring: keyring: secret not found in keyring - asking instead\n",
       0},
      {"prompt left", ConfigJSON(url, "prompt"), {}, "", 0},
      {"no API key, prompt left",
       ConfigJSON(url, "apikey"),
       {},
       "keyring: keyring: secret not found in keyring - asking instead\n",
       0},
      {"bad format",
       ConfigJSON(url, "config", R"(,"format":" OGG ")"),
       {},
       "server: unsupported streaming format \"ogg\"\n",
       1},
      {"bad scheme", ConfigJSON("ftp://h", "config"), {}, "server: unsupported URL scheme \"ftp\"\n", 1},
      {"bad option",
       ConfigJSON(url, "config"),
       {"-x"},
       "flag provided but not defined: -x\nUsage of brassleaf:\n  -config string\n    \tpath to config file (default: "
       "$XDG_CONFIG_HOME/brassleaf/config.json)\n  -setup\n    \tre-run setup to change the server or password "
       "storage\n",
       2},
      {"help",
       ConfigJSON(url, "config"),
       {"-help", "-x"},
       "Usage of brassleaf:\n  -config string\n    \tpath to config file (default: "
       "$XDG_CONFIG_HOME/brassleaf/config.json)\n  -setup\n    \tre-run setup to change the server or password "
       "storage\n",
       0},
      {"positional arguments are ignored", ConfigJSON(url, "config"), {"extra", "-x"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.file) h.WriteConfig(*c.file);
    EXPECT_EQ(h.Run(c.args), c.status);
    EXPECT_EQ(h.err, c.want);
    EXPECT_EQ(h.err.find(kPassword), std::string::npos);
    // The form is expected when there is no file or when "-setup" is given as such; "-setup=false"
    // is a different string, so that row expects no form. The row with the broken file "{" expects
    // the form too, and no complaint about the file.
    bool wizard = !c.file || (std::find(c.args.begin(), c.args.end(), "-setup") != c.args.end());
    EXPECT_EQ(h.setups, wizard ? 1 : 0);
    // A form that was left writes nothing.
    if (c.file) {
      EXPECT_EQ(ReadFile(h.ConfigPath()), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(h.ConfigPath()));
    }
  }
  // These are "-setup=false runs normally" and "positional arguments are ignored". The server is
  // shared by all rows, so a ping from a row that should have stopped earlier would raise the
  // count. A bad format and a bad scheme are reported under "server: " but without a request.
  EXPECT_EQ(server.RequestsTo("/rest/ping").size(), 2u);  // the two runs that got that far
}

TEST(StartupTest, ExplicitConfigPathIsUsedAsWritten) {
  FakeServer server;
  server.ReplyOK("/rest/ping");
  Harness h;
  auto p = h.dir / "elsewhere.json";
  WriteFile(p, ConfigJSON(server.URL(), "config"));
  EXPECT_EQ(h.Run({"--config", p.string()}), 0);
  EXPECT_EQ(h.err, "");

  // A path that does not exist: no migration, the form writes there.
  Harness missing;
  std::string written;
  // Takes the place of the harness's own form in order to catch the path that the sequence hands
  // to it.
  missing.env.setup = [&](const Context&, const std::string& path) -> Result<config::Config> {
    written = path;
    return ui::ErrSetupCancelled;
  };
  EXPECT_EQ(missing.Run({"-config=" + (missing.dir / "nope.json").string()}), 0);
  // written would still be empty if the form had not been called, so this checks the call as well
  // as the path.
  EXPECT_EQ(written, (missing.dir / "nope.json").string());
  EXPECT_EQ(missing.err, "");
}

TEST(StartupTest, MigrationThatCannotSave) {
  Harness h;
  std::filesystem::create_directories(h.dir / "xdg/copperwick");
  // A valid record, so that the migration goes ahead and fails at the saving step, not at reading
  // the old file.
  WriteFile(h.dir / "xdg/copperwick/config.json", ConfigJSON("http://127.0.0.1:1", "config"));
  // A dangling link reads as a missing file but cannot be written through.
  std::filesystem::create_directories(h.dir / "xdg/brassleaf");
  std::filesystem::create_symlink(h.dir / "gone/config.json", h.ConfigPath());
  // A migration that fails is reported but does not end the run. The form comes next, and since
  // setup_result is unset it is cancelled, which gives 0.
  EXPECT_EQ(h.Run(), 0);
  // The message names the link itself, not the target in the missing "gone" directory that makes
  // the open fail.
  EXPECT_EQ(h.err, "config migration: writing config: open " + h.ConfigPath() + ": no such file or directory\n");
  EXPECT_EQ(h.setups, 1);  // as if there were no configuration
}

TEST(StartupTest, CancelledRunContextFailsThePing) {
  FakeServer server;
  server.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
    server.SleepUnlessStopped(10s);
    res.set_content(R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", "application/json");
  });
  Harness h;
  h.WriteConfig(ConfigJSON(server.URL(), "config"));
  Context parent;
  // The thread below cancels the local parent, not env.parent, so the test depends on both sharing
  // one state after this assignment.
  h.env.parent = parent;
  std::thread canceller([&] {
    // Waits up to 500 x 10 ms = 5 s for the request, so that the cancel meets a ping that is under
    // way. If none arrives it cancels all the same, and the thread still ends.
    for (int i = 0; i < 500 && server.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    parent.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Run(), 1);
  // The thread uses parent and server by reference and must be finished before they go. A
  // std::thread destroyed while still joinable would also end the whole test process.
  canceller.join();
  // The server holds its answer for 10 s and the harness sets the client's timeout to 3000 ms. An
  // end before 3 s, together with the text below, points to the cancel and not to either of these.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(h.err.rfind("server: ping: ", 0), 0u) << h.err;
  EXPECT_NE(h.err.find("context canceled"), std::string::npos) << h.err;
  EXPECT_EQ(h.err.find(kPassword), std::string::npos);
}

TEST(NewClientTest, BuildsOptionsFromTheRecord) {
  // Filled by position, so a member added in the middle of the record would shift these values.
  // The password is "ignored" while "pw" is passed as an argument; seen.password below shows that
  // the argument is the one used.
  config::Config c{" http://h:4533/rest/ ", "alice", "ignored", "config", 320, "FLAC", false};
  subsonic::Options seen;
  auto client = NewClient(c, "pw", "", [&](subsonic::Options& o) { seen = o; });
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(seen.base_url, " http://h:4533/rest/ ");
  EXPECT_EQ(seen.username, "alice");
  EXPECT_EQ(seen.password, "pw");
  EXPECT_EQ(seen.api_key, "");
  EXPECT_EQ(seen.client, "");
  EXPECT_EQ(seen.bitrate, 320);
  EXPECT_EQ(seen.format, "FLAC");
  EXPECT_EQ((*client)->opts().client, "brassleaf");
  EXPECT_EQ((*client)->base(), "http://h:4533");

  auto keyed = NewClient(config::Config{"http://h", "", "", "apikey", 192, "", {}}, "", "k");
  // With a key neither a user name nor a password is needed; both are empty here.
  ASSERT_TRUE(keyed.ok()) << keyed.error().Text();
  EXPECT_EQ((*keyed)->opts().api_key, "k");

  // The constructor's error comes back as it is.
  auto bad = NewClient(config::Config{"http://h", "alice", "", "keyring", 192, "", {}}, "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "password is empty");
}

TEST(RenewalDecisionTest, OnlyAnInvalidKeyWithTheKeySource) {
  const Error invalid = Error::Make<subsonic::Error>(44, "Invalid API key");
  // The decision has to find the server's error beneath any outer context, so it is tried under
  // two layers.
  const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", invalid));
  const Error wrong_password = Error::Make<subsonic::Error>(40, "Wrong username or password");
  const Error http = Error::New("ping: HTTP 401 Unauthorized: no");
  // Has the words of a rejected key but is a plain error without the subsonic type. A decision
  // made on the text would ask for a new key here.
  const Error lookalike = Error::New("subsonic error 44: Invalid API key");
  // The source is matched exactly, so "APIKEY" does not count as the key source. Error() stands
  // for a ping that succeeded, which needs no renewal either.
  struct {
    const char* source;
    Error err;
    bool want;
  } cases[] = {
      {"apikey", invalid, true},   {"apikey", wrapped, true},    {"apikey", wrong_password, false},
      {"apikey", http, false},     {"apikey", lookalike, false}, {"apikey", Error(), false},
      {"keyring", invalid, false}, {"prompt", invalid, false},   {"config", invalid, false},
      {"APIKEY", invalid, false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.password_source = c.source;
    EXPECT_EQ(ShouldRenewAPIKey(cfg, c.err), c.want) << c.source << " " << c.err.Text();
  }
}

TEST(StartupTest, SetupFormStage) {
  FakeServer server;
  server.ReplyOK("/rest/ping");
  const config::Config made{server.URL(), "alice", kPassword, "config", 256, "flac", false};
  {
    SCOPED_TRACE("the form's record carries on");
    Harness h;
    h.setup_result = made;
    EXPECT_EQ(h.Run(), 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.players, 1);
    auto pings = server.RequestsTo("/rest/ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].Param("u"), "alice");
  }
  {
    SCOPED_TRACE("-setup drops the loaded configuration even when the form fails");
    Harness h;
    h.WriteConfig(ConfigJSON(server.URL(), "config"));
    // Wrapped in a Result explicitly, so the optional is set and holds an error. Left unset it
    // would mean a cancelled form, and the run would end with 0.
    h.setup_result = Result<config::Config>(Error::Wrap("saving config", Error::New("disk full")));
    // The file written above is valid and names a working server, so falling back to it would
    // reach the ping and make a player. Status 1 with no player shows that it was not used.
    EXPECT_EQ(h.Run({"-setup"}), 1);
    EXPECT_EQ(h.err, "config: saving config: disk full\n");
    EXPECT_EQ(h.players, 0);
  }
}

// The two overloads turn a typed text and a failed prompt into the same type, so a table row can
// list them side by side as answers.
Result<std::string> Ans(const char* s) {
  return std::string(s);
}
Result<std::string> Ans(const Error& e) {
  return e;
}

// Each row fills the store and the answers, runs the whole sequence and then checks the status,
// the output, the questions and what the store holds. The rows show one rule from several sides: a
// typed secret is stored after the server has accepted it, and not when the server refuses it or
// the prompt is left.
TEST(StartupTest, CredentialSources) {
  const Error store_down = Error::New("secret service: Could not connect: No such file or directory");
  struct Case {
    const char* name;
    std::string source;
    // No value means no entry, while "" is an entry with an empty secret. The latter counts as
    // found: there is no question, and the run fails with "password is empty".
    std::optional<std::string> stored;         // in the keyring before the run
    std::optional<std::string> legacy;         // under the legacy service
    std::vector<Result<std::string>> answers;  // the prompt's answers
    // Makes lookups and stores fail alike. The lookup leads to the question and the failed store
    // to a warning after the ping, while the status stays 0.
    bool store_down = false;
    std::vector<std::string> pings;  // "" ok, else the failure body; the last repeats
    int status;
    std::string want;                         // standard error
    std::vector<std::string> labels;          // the prompts shown
    std::optional<std::string> stored_after;  // the current entry afterwards
    bool legacy_after = false;
  };
  const std::string rejected = Failure(40, "Wrong username or password");
  const std::string invalid_key = Failure(44, "Invalid API key");
  const std::string missing_line = "keyring: keyring: secret not found in keyring - asking instead\n";
  const std::string hint = "Create a new key in Navidrome under Settings > Players & API keys.\n";
  // Rows are filled by position, and {} for an optional means no entry. In "apikey: renewed key
  // rejected too" the single answer is repeated for the second ping, so kKey must still be in the
  // store afterwards: the new key was never accepted.
  const Case cases[] = {
      {"keyring: stored", "keyring", kPassword, {}, {}, false, {""}, 0, "", {}, kPassword},
      {"keyring: legacy entry used, nothing written",
       "keyring",
       std::nullopt,
       kPassword,
       {},
       false,
       {""},
       0,
       "",
       {},
       std::nullopt,
       true},
      {"keyring: missing, typed, stored after the ping",
       "keyring",
       std::nullopt,
       std::nullopt,
       {Ans(kPassword)},
       false,
       {""},
       0,
       missing_line,
       {"Password: "},
       kPassword},
      {"keyring: legacy entry refused by the server",
       "keyring",
       std::nullopt,
       "old",
       {},
       false,
       {rejected},
       1,
       "server: subsonic error 40: Wrong username or password\n",
       {},
       std::nullopt,
       true},
      {"keyring: typed password refused is not stored",
       "keyring",
       std::nullopt,
       std::nullopt,
       {Ans("typo")},
       false,
       {rejected},
       1,
       missing_line + "server: subsonic error 40: Wrong username or password\n",
       {"Password: "},
       std::nullopt},
      {"keyring: store unavailable",
       "keyring",
       std::nullopt,
       std::nullopt,
       {Ans(kPassword)},
       true,
       {""},
       0,
       "keyring: keyring: " + store_down.Text() +
           " - asking instead\nwarning: could not save secret to keyring: "
           "keyring: " +
           store_down.Text() + "\n",
       {"Password: "},
       std::nullopt},
      {"keyring: empty secret, no prompt",
       "keyring",
       "",
       {},
       {},
       false,
       {""},
       1,
       "server: password is empty\n",
       {},
       ""},
      {"keyring: prompt cancelled",
       "keyring",
       std::nullopt,
       std::nullopt,
       {Ans(ui::ErrPasswordEntryCancelled)},
       false,
       {""},
       0,
       missing_line,
       {"Password: "},
       std::nullopt},
      {"keyring: prompt cannot start",
       "keyring",
       std::nullopt,
       std::nullopt,
       {Ans(Error::New("opening terminal: no tty"))},
       false,
       {""},
       1,
       missing_line + "credentials: opening terminal: no tty\n",
       {"Password: "},
       std::nullopt},
      {"prompt: asked, never stored",
       "prompt",
       std::nullopt,
       std::nullopt,
       {Ans(kPassword)},
       false,
       {""},
       0,
       "",
       {"Password: "},
       std::nullopt},
      {"apikey: stored", "apikey", kKey, {}, {}, false, {""}, 0, "", {}, kKey},
      {"apikey: missing, typed, stored",
       "apikey",
       std::nullopt,
       std::nullopt,
       {Ans(kKey)},
       false,
       {""},
       0,
       missing_line,
       {"API key: "},
       kKey},
      {"apikey: rejected, renewed, stored",
       "apikey",
       kKey,
       {},
       {Ans(kNewKey)},
       false,
       {invalid_key, ""},
       0,
       "API key was rejected; enter a new one\n" + hint,
       {"New API key: "},
       kNewKey},
      {"apikey: typed key rejected, renewed: only the renewed one stored",
       "apikey",
       std::nullopt,
       std::nullopt,
       {Ans(kKey), Ans(kNewKey)},
       false,
       {invalid_key, ""},
       0,
       missing_line + "API key was rejected; enter a new one\n" + hint,
       {"API key: ", "New API key: "},
       kNewKey},
      {"apikey: renewed key rejected too",
       "apikey",
       kKey,
       {},
       {Ans(kNewKey)},
       false,
       {invalid_key},
       1,
       "API key was rejected; enter a new one\n" + hint + "server: subsonic error 44: Invalid API key\n",
       {"New API key: "},
       kKey},
      {"apikey: renewal cancelled",
       "apikey",
       kKey,
       {},
       {Ans(ui::ErrPasswordEntryCancelled)},
       false,
       {invalid_key},
       0,
       "API key was rejected; enter a new one\n" + hint,
       {"New API key: "},
       kKey},
      {"apikey: renewed, store unavailable",
       "apikey",
       std::nullopt,
       std::nullopt,
       {Ans(kKey), Ans(kNewKey)},
       true,
       {invalid_key, ""},
       0,
       "keyring: keyring: " + store_down.Text() + " - asking instead\nAPI key was rejected; enter a new one\n" + hint +
           "warning: could not save API key to keyring: keyring: " + store_down.Text() + "\n",
       {"API key: ", "New API key: "},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    size_t n = 0;
    server.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
      const std::string& answer = c.pings[std::min(n++, c.pings.size() - 1)];
      res.set_content(answer.empty() ? R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})" : answer,
                      "application/json");
    });
    Harness h;
    h.WriteConfig(ConfigJSON(server.URL(), c.source));
    const std::string account = secret::Account(c.source == "apikey" ? "apikey" : "alice", server.URL());
    if (c.stored) h.keyring->Put("brassleaf", account, *c.stored);
    // The same account under the older service name. It is tried when the current service has no
    // entry, as the list of calls in SourcesWithoutAStart shows.
    if (c.legacy) h.keyring->Put("copperwick", account, *c.legacy);
    if (c.store_down) {
      // Set after the entries have been put in place, so the failure is met by the run and not by
      // the preparation.
      h.keyring->FailLookups(store_down);
      h.keyring->FailStores(store_down);
    }
    h.answers = c.answers;
    EXPECT_EQ(h.Run(), c.status);
    EXPECT_EQ(h.err, c.want);
    // Compares number, order and wording of the questions. A first request says "API key: " and a
    // renewal "New API key: ", so the labels also tell which stage asked.
    EXPECT_EQ(h.prompts, c.labels);
    auto entries = h.keyring->Entries();
    // Looked up with find, because a missing entry is an expected result here and an index would
    // create one.
    auto current = entries.find({"brassleaf", account});
    if (c.stored_after) {
      ASSERT_NE(current, entries.end());
      EXPECT_EQ(current->second, *c.stored_after);
    } else {
      EXPECT_EQ(current, entries.end());
    }
    // Both rows with a legacy entry expect it to remain, whether the server took the password or
    // refused it.
    EXPECT_EQ(entries.count({"copperwick", account}), c.legacy_after ? 1u : 0u);
    EXPECT_EQ(h.err.find(kPassword), std::string::npos);
    EXPECT_EQ(h.err.find(kKey), std::string::npos);
    EXPECT_EQ(h.err.find(kNewKey), std::string::npos);
  }
}

// Calls ResolveCredential directly, without a server or a ping. The rows share the keyring and the
// list of labels, and the two lists at the end cover them all in table order, so a row that is
// added or moved can change those lists too.
TEST(CredentialTest, SourcesWithoutAStart) {
  MemoryKeyring keyring;
  keyring.Put("brassleaf", "alice@h:1", "from-store");
  std::vector<std::string> labels;
  std::string said;
  CredentialIO io;
  io.keyring = &keyring;
  io.prompt = [&](const Context&, const std::string& label) -> Result<std::string> {
    labels.push_back(label);
    return std::string("typed");
  };
  io.say = [&](std::string_view s) { said += s; };
  struct {
    const char* source;
    std::string password, key, err;
    // Marks a typed secret that is still to be stored once the server accepts it. The "prompt" row
    // is typed as well but expects false, because that source does not store what it is given.
    bool unsaved;
  } cases[] = {
      {"config", kPassword, "", "", false},
      {"keyring", "from-store", "", "", false},
      {"prompt", "typed", "", "", false},
      {"apikey", "", "typed", "", true},
      {"vault\t", "", "", R"(unsupported password source "vault\t")", false},
      {"Keyring", "", "", R"(unsupported password source "Keyring")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    config::Config cfg{"http://h:1/", "alice", kPassword, c.source, 192, "", {}};
    auto got = ResolveCredential(Context(), cfg, io);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->password, c.password);
      EXPECT_EQ(got->api_key, c.key);
      ASSERT_EQ(got->unsaved.has_value(), c.unsaved);
      if (c.unsaved) {
        EXPECT_EQ(got->unsaved->user, "apikey");
        // The address is kept as configured, slash included, and not in the shortened form used in
        // account names.
        EXPECT_EQ(got->unsaved->url, "http://h:1/");
        EXPECT_EQ(got->unsaved->secret, "typed");
      }
    } else {
      ASSERT_FALSE(got.ok());
      // The message quotes the source with escapes: the tab at the end of "vault\t" must appear as
      // a backslash and a t, which is what the raw string in the table holds.
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // The file's password never touches the store or the terminal.
  EXPECT_EQ(labels, (std::vector<std::string>{"Password: ", "API key: "}));
  // The "keyring" row finds its entry with the first lookup. The "apikey" row misses under the
  // current service and then under the legacy one, which makes three calls; the other rows add
  // none.
  EXPECT_EQ(keyring.Calls(), (std::vector<std::string>{"lookup brassleaf alice@h:1", "lookup brassleaf apikey@h:1",
                                                       "lookup copperwick apikey@h:1"}));
}

}  // namespace
}  // namespace bl::app
