// The program as a process: exit statuses, the exact lines on standard
// error, migration from the legacy location, a signal during the ping, and
// a real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "support/fake_server.h"
#include "support/fixtures.h"
#include "support/supysonic.h"

namespace {

using bl::testing::FakeServer;
using bl::testing::ReadFile;
using bl::testing::TempDir;
using bl::testing::WriteFile;
using namespace std::chrono_literals;

// BL_BINARY_DIR has to be a string literal, because it is joined to "/brassleaf" by literal
// concatenation. The result is both the path that is started and argv[0], and the usage text
// repeats it.
const std::string kBinary = BL_BINARY_DIR "/brassleaf";
// ExpectNoSecrets searches standard error for this text, so it must not occur in a message that a
// test expects.
constexpr char kPassword[] = "hunter2-secret";

// Has to stay below kBinary: globals in one file are initialised in the order they are written,
// and this string is built from that one.
const std::string kUsage = "Usage of " + kBinary +
                           ":\n"
                           "  -config string\n"
                           "    \tpath to config file (default: $XDG_CONFIG_HOME/brassleaf/config.json)\n"
                           "  -setup\n"
                           "    \tre-run setup to change the server or password storage\n";

// The program runs in a session of its own, without a terminal: a run that
// gets past the player stops at the main screen, which has none to draw on.
const std::string kNoTerminal = "ui: term: opening /dev/tty: No such device or address\n";
// The setup form and the prompt, without a terminal.
const std::string kNoTty = "term: opening /dev/tty: No such device or address";
// Caused by the bus address in Home, whose socket path does not exist. The run goes on to ask for
// the password, so the line for the missing terminal follows this one in the expected output.
const std::string kNoStore =
    "keyring: keyring: secret service: Could not connect: No such file or directory - asking instead\n";

// What one run left behind. The reader thread in RunProgram fills out and err, so they are
// complete once it has been joined. A run that could not be started also keeps status -1, but then
// a test failure has been recorded as well.
struct Outcome {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out, err;
  std::chrono::steady_clock::duration after_signal{};  // from the signal to the exit
};

// Runs the program with exactly the given environment. during, when set,
// runs once the process has started and returns a signal to send it (0 for
// none). cwd, when set, is the program's working directory.
Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::function<int()>& during = {}, const std::string& cwd = "") {
  Outcome o;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps all four pipe ends from reaching the program under their own numbers. The
  // copies that the dup2 actions make as descriptors 1 and 2 do not carry the flag, so those two
  // survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A read from standard input meets the end of the file at once instead of waiting on whatever
  // the test run itself has as input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Takes effect in the child, so the test process keeps its own working directory. The change
  // comes before the exec, so a relative kBinary would be looked up from cwd; a run that sets cwd
  // needs an absolute one.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // cargv and cenv hold pointers into the strings of argv and envs. Both string vectors must
  // therefore be complete before the pointers are taken and stay unchanged until posix_spawn
  // returns, since a vector that grows moves its strings. The nullptr at the end of each pointer
  // list is how the exec finds its length.
  std::vector<std::string> argv{kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // A session of its own: no controlling terminal, so the full-screen
  // stages can never take over the terminal the tests run in.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno, which is why rc
  // goes to strerror below.
  int rc = posix_spawn(&pid, kBinary.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the write ends must be closed before the reader starts. A pipe reports
  // its end once the last write end is gone, so with these open the reader would wait forever and
  // so would the join.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << kBinary << ": " << strerror(rc);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
  }
  // Drains both pipes while the program runs. A pipe holds a limited amount, so a program with
  // much to say would otherwise block in its write while waitpid waits for it to exit. Polling
  // both together matters for the same reason: reading one to its end first would let the other
  // fill up.
  std::thread reader([&] {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* dst[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // Tests for any event, not just POLLIN, because a pipe whose writer has gone may report
        // POLLHUP alone; the read then gives 0 and the stream is retired. A retired entry has fd
        // -1, which poll skips.
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          dst[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
  });
  std::optional<std::chrono::steady_clock::time_point> signalled;
  if (during) {
    if (int sig = during()) {
      // Taken before the kill, so after_signal includes the delivery and cannot come out too
      // short.
      signalled = std::chrono::steady_clock::now();
      kill(pid, sig);
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Measured before the join, so the time spent draining the pipes does not count against the
  // program.
  if (signalled) o.after_signal = std::chrono::steady_clock::now() - *signalled;
  // The reader writes into o through references. Reading or returning o before this point would
  // race with it.
  reader.join();
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Pastes the arguments in without JSON escaping, so none may contain a quote or a backslash. With
// the source "config" the password in the file is used; with "keyring" the program goes to the
// secret store first.
std::string ConfigJSON(const std::string& url, const std::string& user, const std::string& password,
                       const std::string& source = "config") {
  return R"({"url":")" + url + R"(","username":")" + user + R"(","password":")" + password + R"(","passwordSource":")" +
         source + R"("})";
}

// A home and a configuration directory of the test's own.
struct Home {
  TempDir dir;
  std::map<std::string, std::string> env;
  // Creates the home directory alone. The configuration directory stays missing, so each test
  // decides which files exist; Put creates the directories it needs.
  Home() {
    std::filesystem::create_directories(dir / "home");
    // The dummy driver stands in for a sound card, which CI machines lack;
    // a bus address that leads nowhere keeps the user's own secret store
    // out of reach.
    env = {{"HOME", (dir / "home").string()},
           {"PATH", "/usr/bin:/bin"},
           {"XDG_CONFIG_HOME", (dir / "xdg").string()},
           {"SDL_AUDIODRIVER", "dummy"},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  }
  std::filesystem::path Current() const { return dir / "xdg/brassleaf/config.json"; }
  // Where the program migrates from when Current does not exist and no -config is given.
  std::filesystem::path Legacy() const { return dir / "xdg/copperwick/config.json"; }
  // Sets no permissions itself. Tests that expect no warning about other users reading the old
  // file call MakePrivate afterwards.
  void Put(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, text);
  }
  // The file and its directory readable by their owner only.
  static void MakePrivate(const std::filesystem::path& p) {
    chmod(p.c_str(), 0600);
    chmod(p.parent_path().c_str(), 0700);
  }
};

// None of the secrets the client used may show up anywhere it printed.
void ExpectNoSecrets(const Outcome& o, const FakeServer* server) {
  EXPECT_EQ(o.err.find(kPassword), std::string::npos) << o.err;
  // Standard output must stay empty in each run checked here, help included: the usage text goes
  // to standard error.
  EXPECT_EQ(o.out, "");
  if (!server) return;
  for (const auto& r : server->Requests()) {
    // The test does not choose all of these values, so it takes them from the requests the server
    // recorded. The HasParam check is needed because find matches an empty string at position 0,
    // so a parameter that was not sent could count as leaked.
    for (const char* name : {"t", "s", "apiKey", "p"}) {
      if (r.HasParam(name)) {
        EXPECT_EQ(o.err.find(r.Param(name)), std::string::npos) << name << " in " << o.err;
      }
    }
  }
}

std::string Failure(int code, const std::string& message) {
  return FakeServer::FailedBody(code, message);
}

// Each row is one run in a Home of its own, checked for its exact status and its whole standard
// error. Help gives 0, a bad option 2 and a failure at a later stage 1. A successful ping ends in
// 1 too; there kNoTerminal shows that the run got past the earlier stages.
TEST(ProcessTest, StatusesAndLines) {
  FakeServer ok, refuses, broken, invalid_key;
  ok.ReplyOK("/rest/ping");
  refuses.Reply("/rest/ping", 200, Failure(40, "Wrong username or password"));
  broken.Reply("/rest/ping", 503, "<html>down for maintenance</html>\n", "text/html");
  invalid_key.Reply("/rest/ping", 200, Failure(44, "Invalid API key"));

  struct Case {
    const char* name;
    std::optional<std::string> file;  // the current configuration, if any
    std::vector<std::string> args;
    // When set, exactly one ping must arrive during the run. With nullptr the requests are not
    // looked at, even if the configuration names a server, as in the -setup row.
    FakeServer* server;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"ping succeeds", ConfigJSON(ok.URL(), "alice", kPassword), {}, &ok, 1, kNoTerminal},
      {"extra arguments are ignored",
       ConfigJSON(ok.URL(), "alice", kPassword),
       {"--", "-nonsense"},
       &ok,
       1,
       kNoTerminal},
      {"help", std::nullopt, {"-h"}, nullptr, 0, kUsage},
      {"--help", std::nullopt, {"--help"}, nullptr, 0, kUsage},
      {"unknown option", std::nullopt, {"-verbose"}, nullptr, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {"option without its value", std::nullopt, {"-config"}, nullptr, 2, "flag needs an argument: -config\n" + kUsage},
      {"bad switch value",
       std::nullopt,
       {"-setup=yes"},
       nullptr,
       2,
       "invalid boolean value \"yes\" for -setup: parse error\n" + kUsage},
      // The setup form and the prompt need a terminal, which these runs lack.
      {"no configuration", std::nullopt, {}, nullptr, 1, "config: " + kNoTty + "\n"},
      {"configuration not JSON",
       "{\"url\": nope}",
       {},
       nullptr,
       1,
       "config: parsing config: invalid character 'o' in literal null (expecting 'u')\n"},
      {"configuration without user name",
       R"({"url":"http://127.0.0.1:1","password":"x"})",
       {},
       nullptr,
       1,
       "config: config is missing username\n"},
      {"-setup with a configuration",
       ConfigJSON(ok.URL(), "alice", kPassword),
       {"-setup"},
       nullptr,
       1,
       "config: " + kNoTty + "\n"},
      {"no secret store, no terminal",
       ConfigJSON(ok.URL(), "alice", kPassword, "keyring"),
       {},
       nullptr,
       1,
       kNoStore + "credentials: " + kNoTty + "\n"},
      {"server refuses the password",
       ConfigJSON(refuses.URL(), "alice", kPassword),
       {},
       &refuses,
       1,
       "server: subsonic error 40: Wrong username or password\n"},
      {"44 without an api key: no renewal",
       ConfigJSON(invalid_key.URL(), "alice", kPassword),
       {},
       &invalid_key,
       1,
       "server: subsonic error 44: Invalid API key\n"},
      {"HTTP failure",
       ConfigJSON(broken.URL(), "alice", kPassword),
       {},
       &broken,
       1,
       "server: ping: HTTP 503 Service Unavailable: <html>down for maintenance</html>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    if (c.file) home.Put(home.Current(), *c.file);
    // Rows share the servers, so the count is compared with its value before the run. The second
    // row that uses ok starts from 1 and must end at 2.
    size_t before = c.server ? c.server->RequestsTo("/rest/ping").size() : 0;
    Outcome o = RunProgram(c.args, home.env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    if (c.server) {
      EXPECT_EQ(c.server->RequestsTo("/rest/ping").size(), before + 1);
    }
    ExpectNoSecrets(o, c.server);
  }
}

TEST(ProcessTest, AudioDeviceThatCannotBeHad) {
  FakeServer ok;
  ok.ReplyOK("/rest/ping");
  Home home;
  home.Put(home.Current(), ConfigJSON(ok.URL(), "alice", kPassword));
  home.env["SDL_AUDIODRIVER"] = "no-such-driver";
  Outcome o = RunProgram({}, home.env);
  EXPECT_EQ(o.status, 1);
  // The text after this prefix is the audio library's own wording, so it is not compared. The
  // newline count below still makes sure that the whole report is a single line.
  EXPECT_EQ(o.err.rfind("audio: initializing audio: ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  // The ping comes before the audio device is opened, so a run that fails on audio has already
  // reached the server once.
  EXPECT_EQ(ok.RequestsTo("/rest/ping").size(), 1u);
  ExpectNoSecrets(o, &ok);
}

TEST(ProcessTest, ConnectionFailureShowsTheURLRedacted) {
  Home home;
  std::string url = "http://127.0.0.1:" + std::to_string(bl::testing::FreePort());
  home.Put(home.Current(), ConfigJSON(url, "alice", kPassword));
  Outcome o = RunProgram({}, home.env);
  EXPECT_EQ(o.status, 1);
  // The values of s and t are replaced by a fixed word while the user name stays readable. No
  // server records this request, so ExpectNoSecrets cannot look up the real values; this exact
  // prefix is what checks them.
  std::string prefix =
      "server: ping: Get " + url + "/rest/ping?c=brassleaf&f=json&s=redacted&t=redacted&u=alice&v=1.16.1: ";
  EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  ExpectNoSecrets(o, nullptr);
}

TEST(ProcessTest, ConfigPathIsTakenLiterally) {
  FakeServer ok;
  ok.ReplyOK("/rest/ping");
  Home home;
  // Used as written: a leading tilde is a directory named "~" here.
  std::filesystem::create_directories(home.dir / "~");
  WriteFile(home.dir / "~/c.json", ConfigJSON(ok.URL(), "alice", kPassword));
  // The program starts in home.dir, so the path leads to the directory made above. Had the tilde
  // been expanded to HOME, which is home.dir / "home", the file would be missing and the run would
  // stop at the setup form with a different line.
  Outcome o = RunProgram({"-config=~/c.json"}, home.env, nullptr, home.dir.path().string());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kNoTerminal);
}

TEST(ProcessTest, Migration) {
  FakeServer ok;
  ok.ReplyOK("/rest/ping");
  // Holds what the migration has to put right: a key in capitals, a bitrate of 0, an unknown
  // member and a password that does not belong in the file when the source is the keyring. The
  // second block expects "url", 192, no "extra" and no password.
  const std::string legacy_text =
      R"({"URL":")" + ok.URL() +
      R"(","username":"alice","password":"old-pass","passwordSource":"keyring","bitrate":0,"extra":1})";

  {
    SCOPED_TRACE("valid legacy file: copied once, normalised, and left alone");
    Home home;
    home.Put(home.Legacy(), ConfigJSON(ok.URL(), "alice", kPassword));
    // Set explicitly so that the warning does not depend on the umask of the test run.
    chmod(home.Legacy().c_str(), 0644);
    chmod(home.Legacy().parent_path().c_str(), 0755);
    std::string before = ReadFile(home.Legacy());
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    // The old file may hold the password and others can read it: one warning.
    EXPECT_EQ(o.err, "config: migrated from " + home.Legacy().string() + " to " + home.Current().string() +
                         "\nconfig: warning: other users can read " + home.Legacy().parent_path().string() + " and " +
                         home.Legacy().string() + ", which may hold your password\n" + kNoTerminal);
    // ConfigJSON writes no bitrate, so the 192 is a default that the program filled in. Member
    // order, indentation and the final newline are all part of the comparison.
    EXPECT_EQ(ReadFile(home.Current()), "{\n  \"url\": \"" + ok.URL() +
                                            "\",\n  \"username\": \"alice\",\n  \"password\": \"" + kPassword +
                                            "\",\n  \"passwordSource\": \"config\",\n  \"bitrate\": 192\n}\n");
    struct stat st;
    ASSERT_EQ(stat(home.Current().c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds as well. The new file does not take over
    // the old one's permissions: 0644 there, 0600 here, with 0700 on the directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.Current().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(home.Legacy().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(home.Legacy()), before);

    // The next run finds the new file and says nothing.
    o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kNoTerminal);
  }
  {
    SCOPED_TRACE("password dropped for the keyring on the way");
    Home home;
    home.Put(home.Legacy(), legacy_text);
    home.MakePrivate(home.Legacy());
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    // The order shows the stages: the migration is done and reported first, then the store cannot
    // be reached, then the prompt finds no terminal. The new file has already lost the password by
    // then.
    EXPECT_EQ(o.err, "config: migrated from " + home.Legacy().string() + " to " + home.Current().string() + "\n" +
                         kNoStore + "credentials: " + kNoTty + "\n");
    EXPECT_EQ(ReadFile(home.Current()), "{\n  \"url\": \"" + ok.URL() +
                                            "\",\n  \"username\": \"alice\",\n  \"passwordSource\": \"keyring\",\n  "
                                            "\"bitrate\": 192\n}\n");
    EXPECT_EQ(ReadFile(home.Legacy()), legacy_text);
  }
  {
    SCOPED_TRACE("invalid legacy file: ignored silently");
    Home home;
    // Without a user name the record is not valid. Nothing is said about it, and the run goes on
    // as if no configuration existed.
    home.Put(home.Legacy(), R"({"url":"http://h"})");
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "config: " + kNoTty + "\n");  // the setup form's turn
    EXPECT_FALSE(std::filesystem::exists(home.Current()));
  }
  {
    SCOPED_TRACE("-config: no migration");
    Home home;
    home.Put(home.Legacy(), ConfigJSON(ok.URL(), "alice", kPassword));
    // Names a file that does not exist. The run goes to the setup form for it, although a valid
    // legacy file is there to be taken.
    auto explicit_path = home.dir / "mine.json";
    Outcome o = RunProgram({"-config", explicit_path.string()}, home.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "config: " + kNoTty + "\n");
    EXPECT_FALSE(std::filesystem::exists(explicit_path));
    EXPECT_FALSE(std::filesystem::exists(home.Current()));
  }
  {
    SCOPED_TRACE("invalid current file: no migration");
    Home home;
    // An empty file still counts as a configuration. Its parse error ends the run, so a damaged
    // current file is never quietly replaced by the legacy one.
    home.Put(home.Current(), "");
    home.Put(home.Legacy(), ConfigJSON(ok.URL(), "alice", kPassword));
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "config: parsing config: unexpected end of JSON input\n");
  }
  {
    SCOPED_TRACE("no XDG_CONFIG_HOME: under the home directory");
    Home home;
    // Without the variable the base directory is .config under HOME, for the legacy path as well
    // as the current one.
    home.env.erase("XDG_CONFIG_HOME");
    auto legacy = home.dir / "home/.config/copperwick/config.json";
    auto current = home.dir / "home/.config/brassleaf/config.json";
    home.Put(legacy, ConfigJSON(ok.URL(), "alice", kPassword));
    home.MakePrivate(legacy);
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "config: migrated from " + legacy.string() + " to " + current.string() + "\n" + kNoTerminal);
  }
}

TEST(ProcessTest, InterruptDuringThePing) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    FakeServer stalled;
    stalled.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
      // The 30 s are far beyond the 2 s limit below, so a run that ends in time did not wait for
      // this answer.
      stalled.SleepUnlessStopped(30s);
      res.set_content(R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", "application/json");
    });
    Home home;
    home.Put(home.Current(), ConfigJSON(stalled.URL(), "alice", kPassword));
    Outcome o = RunProgram({}, home.env, [&] {
      // Waits up to 1000 x 10 ms = 10 s for the request to arrive. A signal sent earlier could hit
      // another stage, and the error would then not have to start with "server: ping: ".
      for (int i = 0; i < 1000 && stalled.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(stalled.RequestCount(), 1u);
      return sig;
    });
    // RunProgram gives -1 for a death by signal, so a 1 shows that the program caught the signal
    // and left through its own error path.
    EXPECT_EQ(o.status, 1);
    EXPECT_LT(o.after_signal, 2s);
    EXPECT_EQ(o.err.rfind("server: ping: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("context canceled"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    ExpectNoSecrets(o, &stalled);
  }
}

TEST(ProcessTest, RealServer) {
  std::string why;
  auto server = bl::testing::StartSupysonic(&why);
  // A server that cannot be started fails the test with the reason in why, and the assertion
  // returns before server is dereferenced below.
  ASSERT_NE(server, nullptr) << why;
  struct {
    const char* name;
    std::string password;
    int status;
    std::string err_prefix;
  } cases[] = {
      {"ping succeeds", server->password(), 1, kNoTerminal},
      {"wrong password", server->password() + "-wrong", 1, "server: subsonic error 40: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.Put(home.Current(), ConfigJSON(server->url(), server->user(), c.password));
    Outcome o = RunProgram({}, home.env);
    EXPECT_EQ(o.status, c.status);
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      // The wording after the error code is the real server's own, so just the start of the line
      // is fixed.
      EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    EXPECT_EQ(o.err.find(c.password), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
