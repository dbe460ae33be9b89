// The start-up sequence run in-process against a fake server: every stage's
// line and exit status, and the decisions between the stages.
#include <gtest/gtest.h>

#include <optional>

#include "app/app.h"
#include "app/credential.h"
#include "player/stream_source.h"
#include "support/fake_server.h"
#include "support/fixtures.h"

namespace bl::app {
namespace {

using bl::testing::FakeServer;
using bl::testing::ReadFile;
using bl::testing::TempDir;
using bl::testing::WriteFile;
using namespace std::chrono_literals;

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
  int credentialCalls = 0;
  int renewCalls = 0;
  int players = 0;
  int screens = 0;
  std::optional<bool> mouse;  // the flag the main screen was given
  Error screenErr;            // what the main screen returns
  Env env;

  Harness() {
    env.Stderr = [this](std::string_view s) { err += s; };
    env.WatchSignals = false;
    env.Environment =
        config::Environment{[this](const std::string&) -> std::optional<std::string> { return (dir / "xdg").string(); },
                            [] { return std::optional<std::string>("/nonexistent-home"); }};
    env.ClientOptions = [](subsonic::Options& o) { o.APITimeout = 3000ms; };
    // Nothing plays during start-up, so the player needs no sound card.
    env.NewPlayer = [this](const Context& ctx,
                           std::shared_ptr<subsonic::Client> c) -> Result<std::shared_ptr<player::Player>> {
      players++;
      return player::Player::NewWithAudio(ctx, player::ClientSource(std::move(c)), nullptr);
    };
    // The main screen's own tests drive it; here it returns at once.
    env.RunScreen = [this](const Context&, std::shared_ptr<subsonic::Client>, std::shared_ptr<player::Player> p,
                           bool m) {
      screens++;
      mouse = m;
      EXPECT_NE(p, nullptr);
      return screenErr;
    };
  }

  std::string ConfigPath() const { return (dir / "xdg/brassleaf/config.json").string(); }
  void WriteConfig(const std::string& json) {
    std::filesystem::create_directories(dir / "xdg/brassleaf");
    WriteFile(ConfigPath(), json);
  }
  int Run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "brassleaf");
    return app::Run(args, env);
  }
};

std::string ConfigJSON(const std::string& url, const std::string& source, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","username":"alice","password":")" + kPassword + R"(","passwordSource":")" + source +
         "\"" + extra + "}";
}

TEST(StartupTest, StagesAgainstAFakeServer) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> pings;  // the server's answers, in order (the last repeats)
    std::string want;
    int status;
    size_t wantPings;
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
      const std::string& answer = c.pings[std::min(n++, c.pings.size() - 1)];
      if (answer == "!500") {
        res.status = 500;
        res.set_content("  it broke\n", "text/plain");
      } else if (answer.empty()) {
        res.set_content(R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", "application/json");
      } else {
        res.set_content(answer, "application/json");
      }
    });
    Harness h;
    h.WriteConfig(ConfigJSON(server.URL(), c.source));
    // The secret store and the prompt stand in for the stages that supply
    // credentials other than the file's.
    h.env.ResolveCredential = [&](const Context&, const config::Config& cfg) -> Result<Credential> {
      ++h.credentialCalls;
      if (cfg.PasswordSource == "apikey") return Credential{"", kKey};
      return Credential{kPassword, ""};
    };
    h.env.RenewAPIKey = [&](const Context&, const config::Config& cfg) -> Result<std::string> {
      ++h.renewCalls;
      EXPECT_EQ(cfg.PasswordSource, "apikey");
      return std::string(kNewKey);
    };
    EXPECT_EQ(h.Run(), c.status);
    EXPECT_EQ(h.err, c.want);
    EXPECT_EQ(h.credentialCalls, 1);
    EXPECT_EQ(h.renewCalls, c.wantPings == 2 ? 1 : 0);
    // The audio device is opened only once the server has answered.
    EXPECT_EQ(h.players, c.status == 0 ? 1 : 0);
    EXPECT_EQ(h.screens, c.status == 0 ? 1 : 0);
    auto pings = server.RequestsTo("/rest/ping");
    ASSERT_EQ(pings.size(), c.wantPings);
    if (c.source == "apikey") {
      EXPECT_EQ(pings[0].Param("apiKey"), kKey);
      if (c.wantPings == 2) {
        EXPECT_EQ(pings[1].Param("apiKey"), kNewKey);
      }
    } else {
      EXPECT_EQ(pings[0].Param("u"), "alice");
    }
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
  h.env.NewPlayer = [](const Context&, std::shared_ptr<subsonic::Client>) -> Result<std::shared_ptr<player::Player>> {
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
    Error screenErr;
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
    h.screenErr = c.screenErr;
    EXPECT_EQ(h.Run(), c.status);
    EXPECT_EQ(h.err, c.want);
    EXPECT_EQ(h.screens, 1);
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
  const Case cases[] = {
      {"no configuration", std::nullopt, {}, "config: no configuration file; run the setup wizard\n", 1},
      {"-setup without configuration",
       std::nullopt,
       {"-setup"},
       "config: no configuration file; run the setup wizard\n",
       1},
      {"-setup with a configuration",
       ConfigJSON(url, "config"),
       {"-setup"},
       "config: the setup wizard is not available yet\n",
       1},
      {"-setup with a broken configuration", "{", {"-setup"}, "config: the setup wizard is not available yet\n", 1},
      {"-setup=false runs normally", ConfigJSON(url, "config"), {"-setup=false"}, "", 0},
      {"not JSON", "url = x", {}, "config: parsing config: invalid character 'u' looking for beginning of value\n", 1},
      {"no user name", R"({"url":"http://h","password":"p"})", {}, "config: config is missing username\n", 1},
      {"unknown source",
       R"({"url":"http://h","username":"u","passwordSource":"Keyring"})",
       {},
       "config: config has unknown passwordSource \"Keyring\"\n",
       1},
      {"keyring not there yet",
       ConfigJSON(url, "keyring"),
       {},
       "credentials: password source \"keyring\" is not available yet\n",
       1},
      {"prompt not there yet",
       ConfigJSON(url, "prompt"),
       {},
       "credentials: password source \"prompt\" is not available yet\n",
       1},
      {"api key not there yet",
       ConfigJSON(url, "apikey"),
       {},
       "credentials: password source \"apikey\" is not available yet\n",
       1},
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
  }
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

  Harness missing;
  EXPECT_EQ(missing.Run({"-config=" + (missing.dir / "nope.json").string()}), 1);
  EXPECT_EQ(missing.err, "config: no configuration file; run the setup wizard\n");
}

TEST(StartupTest, MigrationThatCannotSave) {
  Harness h;
  std::filesystem::create_directories(h.dir / "xdg/copperwick");
  WriteFile(h.dir / "xdg/copperwick/config.json", ConfigJSON("http://127.0.0.1:1", "config"));
  // A dangling link reads as a missing file but cannot be written through.
  std::filesystem::create_directories(h.dir / "xdg/brassleaf");
  std::filesystem::create_symlink(h.dir / "gone/config.json", h.ConfigPath());
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(h.err, "config migration: writing config: open " + h.ConfigPath() +
                       ": no such file or directory\n"
                       "config: no configuration file; run the setup wizard\n");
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
  h.env.Parent = parent;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && server.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    parent.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Run(), 1);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(h.err.rfind("server: ping: ", 0), 0u) << h.err;
  EXPECT_NE(h.err.find("context canceled"), std::string::npos) << h.err;
  EXPECT_EQ(h.err.find(kPassword), std::string::npos);
}

TEST(NewClientTest, BuildsOptionsFromTheRecord) {
  config::Config c{" http://h:4533/rest/ ", "alice", "ignored", "config", 320, "FLAC", false};
  subsonic::Options seen;
  auto client = newClient(c, "pw", "", [&](subsonic::Options& o) { seen = o; });
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(seen.BaseURL, " http://h:4533/rest/ ");
  EXPECT_EQ(seen.Username, "alice");
  EXPECT_EQ(seen.Password, "pw");
  EXPECT_EQ(seen.APIKey, "");
  EXPECT_EQ(seen.Client, "");
  EXPECT_EQ(seen.Bitrate, 320);
  EXPECT_EQ(seen.Format, "FLAC");
  EXPECT_EQ((*client)->opts().Client, "brassleaf");
  EXPECT_EQ((*client)->base(), "http://h:4533");

  auto keyed = newClient(config::Config{"http://h", "", "", "apikey", 192, "", {}}, "", "k");
  ASSERT_TRUE(keyed.ok()) << keyed.error().Text();
  EXPECT_EQ((*keyed)->opts().APIKey, "k");

  // The constructor's error comes back as it is.
  auto bad = newClient(config::Config{"http://h", "alice", "", "keyring", 192, "", {}}, "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "password is empty");
}

TEST(RenewalDecisionTest, OnlyAnInvalidKeyWithTheKeySource) {
  const Error invalid = Error::Make<subsonic::Error>(44, "Invalid API key");
  const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", invalid));
  const Error wrongPassword = Error::Make<subsonic::Error>(40, "Wrong username or password");
  const Error http = Error::New("ping: HTTP 401 Unauthorized: no");
  const Error lookalike = Error::New("subsonic error 44: Invalid API key");
  struct {
    const char* source;
    Error err;
    bool want;
  } cases[] = {
      {"apikey", invalid, true},   {"apikey", wrapped, true},    {"apikey", wrongPassword, false},
      {"apikey", http, false},     {"apikey", lookalike, false}, {"apikey", Error(), false},
      {"keyring", invalid, false}, {"prompt", invalid, false},   {"config", invalid, false},
      {"APIKEY", invalid, false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.PasswordSource = c.source;
    EXPECT_EQ(shouldRenewAPIKey(cfg, c.err), c.want) << c.source << " " << c.err.Text();
  }
}

TEST(CredentialTest, FromTheFileOnly) {
  struct {
    const char* source;
    std::string password, err;
  } cases[] = {
      {"config", kPassword, ""},
      {"keyring", "", R"(password source "keyring" is not available yet)"},
      {"prompt", "", R"(password source "prompt" is not available yet)"},
      {"apikey", "", R"(password source "apikey" is not available yet)"},
      {"vault\t", "", R"(unsupported password source "vault\t")"},
  };
  for (const auto& c : cases) {
    config::Config cfg{"http://h", "alice", kPassword, c.source, 192, "", {}};
    auto got = resolveCredential(Context(), cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->Password, c.password);
      EXPECT_EQ(got->APIKey, "");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace bl::app
