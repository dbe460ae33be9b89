// The program in a real terminal (tmux) against a real server (supysonic)
// and a real secret store (gnome-keyring): the setup form from a machine
// with no configuration to the main screen, then a start that finds the
// password in the store; the prompt when the store has nothing or cannot be
// reached; the entries other tools see.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/fixtures.h"
#include "support/keyring.h"
#include "support/supysonic.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
using bl::testing::KeyringSession;
using bl::testing::ReadFile;
using bl::testing::ShellQuote;
using bl::testing::TempDir;

const std::string kBinary = BL_BINARY_DIR "/brassleaf";
const std::string kMissingLine = "keyring: keyring: secret not found in keyring - asking instead\n";

// One machine: a home of its own, a terminal, and what the program said.
struct Machine {
  TempDir dir;
  bl::testing::TmuxServer tmux{dir.path()};
  std::map<std::string, std::string> env;
  int runs = 0;

  explicit Machine(const KeyringSession* keyring) {
    std::filesystem::create_directories(dir / "home");
    env = {{"HOME", (dir / "home").string()},
           {"PATH", "/usr/bin:/bin"},
           {"XDG_CONFIG_HOME", (dir / "xdg").string()},
           {"SDL_AUDIODRIVER", "dummy"},
           {"TERM", "xterm-256color"},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    if (keyring) {
      for (const auto& [k, v] : keyring->Env()) env[k] = v;
    }
  }
  std::filesystem::path Config() const { return dir / "xdg/brassleaf/config.json"; }
  std::string Err() const { return ReadFile(dir / ("err" + std::to_string(runs))); }

  // Starts the program in a fresh window; its standard error and exit
  // status go to files of this run.
  void Start(const std::string& args = "") {
    ++runs;
    std::string cmd = "env -i";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + ShellQuote(v);
    std::string n = std::to_string(runs);
    cmd += " sh -c " + ShellQuote("echo $$ >" + ShellQuote((dir / ("pid" + n)).string()) + "; " + ShellQuote(kBinary) +
                                  " " + args + " 2>" + ShellQuote((dir / ("err" + n)).string()) + "; echo $? >" +
                                  ShellQuote((dir / ("status" + n)).string()) + "; sleep 60");
    ASSERT_EQ(tmux.Run("new-session -d -s run" + n + " -x 120 -y 40 " + ShellQuote(cmd)), 0);
  }
  std::string Pane() const { return tmux.Out("capture-pane -p -t run" + std::to_string(runs)); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    return bl::testing::WaitUntil([&] { return Pane().find(text) != std::string::npos; }, limit, 50ms);
  }
  void Keys(const std::string& keys) const { tmux.Run("send-keys -t run" + std::to_string(runs) + " " + keys); }
  void Type(const std::string& text) const {
    tmux.Run("send-keys -t run" + std::to_string(runs) + " -l " + ShellQuote(text));
  }
  // The exit status of the current run, once it has ended; -1 after limit.
  int Status(std::chrono::milliseconds limit = 15s) const {
    auto path = dir / ("status" + std::to_string(runs));
    if (!bl::testing::WaitUntil([&] { return !ReadFile(path).empty(); }, limit, 20ms)) return -1;
    return std::stoi(ReadFile(path));
  }
  // The program's process: the one child of the shell that started it.
  pid_t Pid() const {
    std::string shell = ReadFile(dir / ("pid" + std::to_string(runs)));
    while (!shell.empty() && shell.back() == '\n') shell.pop_back();
    std::string child = bl::testing::Output("pgrep -P " + shell);
    return child.empty() ? -1 : static_cast<pid_t>(std::stol(child));
  }
};

// The main screen has the Songs and Queue panes.
constexpr char kMainScreen[] = " Queue ";

struct World {
  std::unique_ptr<bl::testing::SupysonicServer> server;
  std::unique_ptr<KeyringSession> keyring;
  std::string why;
  World() {
    server = bl::testing::StartSupysonic(&why);
    if (server) keyring = KeyringSession::Start(&why);
  }
  std::string Lookup(const std::string& service, const std::string& account, int* status = nullptr) const {
    return keyring->SecretTool("lookup service " + service + " username " + ShellQuote(account), "", status);
  }
  std::string Account() const { return server->user() + "@" + server->url().substr(std::string("http://").size()); }
};

void ExpectNoSecretShown(const Machine& m, const World& w) {
  EXPECT_EQ(m.Pane().find(w.server->password()), std::string::npos);
  EXPECT_EQ(m.Err().find(w.server->password()), std::string::npos);
}

TEST(TerminalTest, FirstRunToTheMainScreenThenFromTheKeyring) {
  BL_REQUIRE_TOOL("tmux");
  World w;
  ASSERT_NE(w.keyring, nullptr) << w.why;
  Machine m(w.keyring.get());
  m.Start();
  ASSERT_TRUE(m.WaitFor("first run setup")) << m.Pane();
  m.Keys("End C-u");
  m.Type(w.server->url());
  m.Keys("Tab");
  m.Type(w.server->user());
  m.Keys("Tab");
  m.Type(w.server->password());
  m.Keys("Tab Tab");
  m.Keys("Down Home Down Enter Tab");  // Password in OS keyring
  m.Keys("Tab Tab Tab");               // bitrate, format and mouse as they are
  ExpectNoSecretShown(m, w);
  m.Keys("Enter");  // Connect
  ASSERT_TRUE(m.WaitFor(kMainScreen)) << m.Pane();
  ExpectNoSecretShown(m, w);
  EXPECT_EQ(ReadFile(m.Config()), "{\n  \"url\": \"" + w.server->url() + "\",\n  \"username\": \"" + w.server->user() +
                                      "\",\n  \"passwordSource\": \"keyring\",\n  \"bitrate\": 192,\n  \"format\": "
                                      "\"mp3\",\n  \"mouse\": true\n}\n");
  EXPECT_EQ(w.Lookup("brassleaf", w.Account()), w.server->password());
  m.Keys("q");
  EXPECT_EQ(m.Status(), 0);
  EXPECT_EQ(m.Err(), "");

  // The next start finds the password in the store and asks nothing.
  m.Start();
  ASSERT_TRUE(m.WaitFor(kMainScreen)) << m.Pane();
  EXPECT_EQ(m.Pane().find("Password"), std::string::npos);
  m.Keys("q");
  EXPECT_EQ(m.Status(), 0);
  EXPECT_EQ(m.Err(), "");

  // -setup, then leaving the form, changes nothing.
  std::string before = ReadFile(m.Config());
  m.Start("-setup");
  ASSERT_TRUE(m.WaitFor("first run setup")) << m.Pane();
  m.Keys("C-c");
  EXPECT_EQ(m.Status(), 0);
  EXPECT_EQ(m.Err(), "");
  EXPECT_EQ(ReadFile(m.Config()), before);
}

TEST(TerminalTest, PromptWhenTheKeyringHasNothing) {
  BL_REQUIRE_TOOL("tmux");
  World w;
  ASSERT_NE(w.keyring, nullptr) << w.why;
  Machine m(w.keyring.get());
  std::filesystem::create_directories(m.Config().parent_path());
  bl::testing::WriteFile(m.Config(), R"({"url":")" + w.server->url() + R"(","username":")" + w.server->user() +
                                         R"(","passwordSource":"keyring"})");

  // A mistyped password is refused by the server and not kept.
  m.Start();
  ASSERT_TRUE(m.WaitFor("Password:")) << m.Pane();
  EXPECT_NE(m.Pane().find("Used for this session only. Use HTTPS if the server is remote."), std::string::npos);
  m.Type("typo");
  EXPECT_TRUE(m.WaitFor("****")) << m.Pane();
  EXPECT_EQ(m.Pane().find("typo"), std::string::npos);
  m.Keys("Enter Enter");
  EXPECT_EQ(m.Status(), 1);
  EXPECT_EQ(m.Err().rfind(kMissingLine + "server: subsonic error 40: ", 0), 0u) << m.Err();
  int status = 0;
  w.Lookup("brassleaf", w.Account(), &status);
  EXPECT_NE(status, 0) << "a refused password was stored";

  // Asked again; the right one is stored once the server took it.
  m.Start();
  ASSERT_TRUE(m.WaitFor("Password:")) << m.Pane();
  m.Type(w.server->password());
  m.Keys("Enter Enter");
  ASSERT_TRUE(m.WaitFor(kMainScreen)) << m.Pane();
  ExpectNoSecretShown(m, w);
  EXPECT_EQ(w.Lookup("brassleaf", w.Account()), w.server->password());
  m.Keys("q");
  EXPECT_EQ(m.Status(), 0);
  EXPECT_EQ(m.Err(), kMissingLine);

  // A signal while the prompt waits ends the run quietly.
  w.keyring->SecretTool("clear service brassleaf username " + ShellQuote(w.Account()));
  m.Start();
  ASSERT_TRUE(m.WaitFor("Password:")) << m.Pane();
  ASSERT_GT(m.Pid(), 0);
  kill(m.Pid(), SIGTERM);
  EXPECT_EQ(m.Status(5s), 0);
  EXPECT_EQ(m.Err(), kMissingLine);
}

TEST(TerminalTest, StoreEntriesOtherThanTheCurrentOne) {
  BL_REQUIRE_TOOL("tmux");
  World w;
  ASSERT_NE(w.keyring, nullptr) << w.why;
  Machine m(w.keyring.get());
  std::filesystem::create_directories(m.Config().parent_path());
  bl::testing::WriteFile(m.Config(), R"({"url":")" + w.server->url() + R"(","username":")" + w.server->user() +
                                         R"(","passwordSource":"keyring"})");
  {
    SCOPED_TRACE("only under the legacy service: used, nothing written");
    int status = -1;
    w.keyring->SecretTool("store --label=old service copperwick username " + ShellQuote(w.Account()),
                          w.server->password(), &status);
    ASSERT_EQ(status, 0);
    m.Start();
    ASSERT_TRUE(m.WaitFor(kMainScreen)) << m.Pane();
    m.Keys("q");
    EXPECT_EQ(m.Status(), 0);
    EXPECT_EQ(m.Err(), "");
    w.Lookup("brassleaf", w.Account(), &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(w.Lookup("copperwick", w.Account()), w.server->password());
  }
  {
    SCOPED_TRACE("an empty secret: no prompt, the client refuses it");
    int status = -1;
    w.keyring->SecretTool("store --label=empty service brassleaf username " + ShellQuote(w.Account()), "", &status);
    ASSERT_EQ(status, 0);
    m.Start();
    EXPECT_EQ(m.Status(), 1);
    EXPECT_EQ(m.Err(), "server: password is empty\n");
  }
  {
    SCOPED_TRACE("no secret store: the prompt, then the save warning; the run goes on");
    Machine off(nullptr);
    std::filesystem::create_directories(off.Config().parent_path());
    bl::testing::WriteFile(off.Config(), ReadFile(m.Config()));
    off.Start();
    ASSERT_TRUE(off.WaitFor("Password:")) << off.Pane();
    off.Type(w.server->password());
    off.Keys("Enter Enter");
    ASSERT_TRUE(off.WaitFor(kMainScreen)) << off.Pane();
    off.Keys("q");
    EXPECT_EQ(off.Status(), 0);
    const std::string down = "keyring: secret service: Could not connect: No such file or directory";
    EXPECT_EQ(off.Err(),
              "keyring: " + down + " - asking instead\nwarning: could not save secret to keyring: " + down + "\n");
  }
}

TEST(TerminalTest, SignalEndsTheSetupForm) {
  BL_REQUIRE_TOOL("tmux");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Machine m(nullptr);
    m.Start();
    ASSERT_TRUE(m.WaitFor("first run setup")) << m.Pane();
    pid_t pid = m.Pid();
    ASSERT_GT(pid, 0);
    auto start = std::chrono::steady_clock::now();
    kill(pid, sig);
    EXPECT_EQ(m.Status(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(m.Err(), "");
    EXPECT_FALSE(std::filesystem::exists(m.Config()));
    // The terminal is given back: the shell's next words show.
    EXPECT_EQ(m.Pane().find("first run setup"), std::string::npos) << m.Pane();
  }
}

}  // namespace
