/*
 * Runs a shell script under dbus-run-session with its own directories and process group, and talks
 * to it over two pipes. The password goes in, and the first line that comes back is taken as the
 * bus address; Start succeeds only once it has arrived. The input pipe then stays open until the
 * destructor, because closing it tells the script to end. SecretTool and Lock go through Shell,
 * which passes on that address in an otherwise bare environment.
 */
#include "support/keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace bl::testing {

namespace {

constexpr char kKeyringPassword[] = "test keyring password";

// Polls because waitpid has no timeout. An error such as ECHILD also counts as exited, since there
// is nothing left to wait for.
bool WaitExit(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<KeyringSession> KeyringSession::Start(std::string* why) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "gdbus", "secret-tool"}) {
    if (FindTool(tool).empty()) {
      *why = std::string(tool) + " is not installed (run scripts/setup.sh)";
      return nullptr;
    }
  }
  // From here an early return runs the destructor, which skips pid_ and stdin_ while they are
  // still -1.
  std::unique_ptr<KeyringSession> k(new KeyringSession());
  for (const char* d : {"home", "data", "config", "run"}) std::filesystem::create_directories(k->dir_ / d);
  std::filesystem::permissions(k->dir_ / "run", std::filesystem::perms::owner_all);
  std::string script = (SourceDir() / "tests/support/keyring_session.sh").string();
  std::string run_session = FindTool("dbus-run-session");
  std::vector<std::string> args{run_session, "--", "/bin/sh", script};
  std::vector<std::string> env{"HOME=" + (k->dir_ / "home").string(), "XDG_DATA_HOME=" + (k->dir_ / "data").string(),
                               "XDG_CONFIG_HOME=" + (k->dir_ / "config").string(),
                               "XDG_RUNTIME_DIR=" + (k->dir_ / "run").string(), "PATH=/usr/bin:/bin"};
  // These point into args and env, which must not change before execve. Building them before the
  // fork spares the child any allocation.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of the
  // write end would hide the end of input from the script.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Set here and again in the parent, so the group exists whichever process runs first and
    // kill(-pid_) can reach it.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close_range(3, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    // Skips the exit handlers and stdio buffers copied from the test program.
    _exit(127);
  }
  setpgid(pid, pid);
  k->pid_ = pid;
  close(in[0]);
  // With this end still open here, read would never report the end of output if the script died.
  close(out[1]);
  k->stdin_ = in[1];
  std::string line = std::string(kKeyringPassword) + "\n";
  if (write(k->stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(out[0]);
    *why = "cannot hand the keyring its password";
    return nullptr;
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find('\n') == std::string::npos) {
    // Recomputed each round, so signals and partial reads do not stretch the 30 seconds.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t nl = got.find('\n');
  // A timeout, an early end of output and an empty first line all count as failure.
  if (nl == std::string::npos || got.substr(0, nl).empty()) {
    *why = "gnome-keyring did not come up on a private session bus";
    return nullptr;
  }
  k->address_ = got.substr(0, nl);
  return k;
}

KeyringSession::~KeyringSession() {
  if (stdin_ >= 0) close(stdin_);  // the script ends, and the bus with it
  if (pid_ <= 0) return;
  if (!WaitExit(pid_, std::chrono::seconds(5))) {
    // The negative pid addresses the whole group, so children of the script are killed too.
    kill(-pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(5));
  }
  kill(-pid_, SIGKILL);  // anything the bus started that is still around
}

std::map<std::string, std::string> KeyringSession::Env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
}

// cmd is appended unquoted so that its redirections work; callers quote their own arguments.
std::string KeyringSession::Shell(const std::string& cmd) const {
  return "env -i PATH=/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS=" + ShellQuote(address_) +
         " XDG_RUNTIME_DIR=" + ShellQuote((dir_ / "run").string()) + " " + cmd;
}

std::string KeyringSession::SecretTool(const std::string& args, const std::string& input, int* status) const {
  TempDir tmp;
  auto input_file = tmp / "input";
  WriteFile(input_file, input);
  // Error messages are merged into the returned text. Output waits for the command, so tmp
  // outlives its use.
  return Output(Shell("secret-tool " + args + " <" + ShellQuote(input_file.string()) + " 2>&1"), status);
}

bool KeyringSession::Lock() const {
  // The outer double quotes are for the shell; gdbus receives the single-quoted path as an array
  // of one.
  return Run(Shell("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                   "--method org.freedesktop.Secret.Service.Lock "
                   "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null 2>&1")) == 0;
}

}  // namespace bl::testing
