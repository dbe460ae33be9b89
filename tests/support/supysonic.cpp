#include "support/supysonic.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/fixtures.h"
#include "support/library.h"

namespace bl::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // the one supysonic is installed for

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(FormDecode(part), "");
      else
        out.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Waits until the process has exited, without reaping it: while it is an
// unreaped zombie its id cannot be reused, so signalling its group stays
// safe.
bool ExitedWithin(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (r == 0 && info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stops the server's process group (the runner and any transcoder it
// started): politely first, then for certain, and reaps the runner.
void StopGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  if (!ExitedWithin(pid, std::chrono::seconds(5))) kill(-pid, SIGKILL);
  ExitedWithin(pid, std::chrono::seconds(5));
  // Transcoders may outlive the runner by a moment; they are in its group.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string LoggedRequest::Param(const std::string& name) const {
  for (auto& [k, v] : QueryPairs(query)) {
    if (k == name) return v;
  }
  return {};
}

bool LoggedRequest::Has(const std::string& name) const {
  for (auto& kv : QueryPairs(query)) {
    if (kv.first == name) return true;
  }
  return false;
}

std::vector<std::string> LoggedRequest::Params(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : QueryPairs(query)) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string LoggedRequest::Endpoint() const {
  std::string e = path;
  if (e.rfind("/rest/", 0) == 0) e = e.substr(6);
  if (e.size() > 5 && e.compare(e.size() - 5, 5, ".view") == 0) e.resize(e.size() - 5);
  return e;
}

SupysonicServer::~SupysonicServer() {
  StopGroup(pid_);
  if (owns_state_dir_ && !state_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

std::vector<LoggedRequest> SupysonicServer::RequestLog() const {
  std::vector<LoggedRequest> out;
  const std::string text = ReadFile(request_log_path_);
  size_t start = 0;
  // Only complete lines: the last one may still be being written.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto f = Split(text.substr(start, nl - start), '\t');
    if (f.size() != 5) continue;
    LoggedRequest r;
    r.method = f[0];
    r.path = f[1];
    r.query = f[2];
    r.range = f[3];
    r.status = std::atoi(f[4].c_str());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<LoggedRequest> SupysonicServer::requests(const std::string& endpoint) const {
  std::vector<LoggedRequest> out;
  for (auto& r : RequestLog()) {
    if (r.Endpoint() == endpoint) out.push_back(std::move(r));
  }
  return out;
}

void SupysonicServer::ClearRequestLog() const {
  // Truncate in place: the server appends with O_APPEND, so it goes on
  // writing at the new end.
  std::ofstream(request_log_path_, std::ios::trunc);
}

std::string SupysonicServer::SongIdByPath(const fs::path& relative) const {
  auto it = song_ids_.find(relative.lexically_normal().string());
  return it == song_ids_.end() ? std::string() : it->second;
}

std::string SupysonicServer::SongIdOf(const fs::path& absolute) const {
  return SongIdByPath(absolute.lexically_relative(library_dir_));
}

std::string SupysonicServer::ServerLog() const {
  return ReadFile(server_log_path_);
}

std::unique_ptr<SupysonicServer> StartSupysonic(std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  if (access(kPython, X_OK) != 0) {
    *why = std::string(kPython) + " is not installed (run scripts/setup.sh)";
    return nullptr;
  }
  const fs::path runner = SourceDir() / "tests/support/supysonic/run_server.py";
  if (!fs::exists(runner)) {
    *why = "missing " + runner.string();
    return nullptr;
  }

  Library lib;
  if (!EnsureLibrary(&lib, why)) return nullptr;

  std::unique_ptr<SupysonicServer> s(new SupysonicServer());
  std::string tmpl = (fs::temp_directory_path() / "brassleaf-supysonic-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  s->state_dir_ = buf.data();
  s->library_dir_ = lib.dir;
  s->request_log_path_ = s->state_dir_ / "requests.tsv";
  s->server_log_path_ = s->state_dir_ / "server.log";
  const fs::path info_path = s->state_dir_ / "info.tsv";
  WriteFile(s->request_log_path_, "");

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed (the test may have threads).
  std::vector<std::string> args = {
      kPython,       runner.string(),       "--state-dir",    (s->state_dir_ / "state").string(),
      "--library",   lib.dir.string(),      "--request-log",  s->request_log_path_.string(),
      "--info-file", info_path.string(),    "--watch-parent", std::to_string(getpid()),
      "--cleanup",   s->state_dir_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = s->server_log_path_.string();

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Own process group, so the destructor can stop the runner and every
    // transcoder it spawned with one signal.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    // Sockets and files the test holds open (a fake server's listening
    // socket, say) must not live on in the server.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill
  s->pid_ = pid;
  close(out[1]);

  // Wait for the ready line (the JSON description) or for the runner to die.
  std::string ready;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool got_line = false;
  while (!got_line) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the runner exited
    ready.append(chunk, static_cast<size_t>(n));
    got_line = ready.find('\n') != std::string::npos;
  }
  close(out[0]);
  if (!got_line) {
    *why = "supysonic did not come up; its log:\n" + Tail(s->ServerLog(), 4000);
    return nullptr;  // the destructor stops whatever is left
  }

  std::map<std::string, std::string> info;
  {
    std::ifstream in(info_path);
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab != std::string::npos) info[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  for (const char* key : {"url", "port", "user", "password", "apiKey", "otherUser", "otherPassword", "ownPlaylistId",
                          "ownPlaylistName", "publicPlaylistId", "publicPlaylistName"}) {
    if (info[key].empty()) {
      *why = std::string("supysonic runner did not report ") + key + "; its log:\n" + Tail(s->ServerLog(), 4000);
      return nullptr;
    }
  }
  s->url_ = info["url"];
  s->port_ = std::atoi(info["port"].c_str());
  s->user_ = info["user"];
  s->password_ = info["password"];
  s->api_key_ = info["apiKey"];
  s->other_user_ = info["otherUser"];
  s->other_password_ = info["otherPassword"];
  s->own_playlist_id_ = info["ownPlaylistId"];
  s->own_playlist_name_ = info["ownPlaylistName"];
  s->public_playlist_id_ = info["publicPlaylistId"];
  s->public_playlist_name_ = info["publicPlaylistName"];
  for (const auto& [key, value] : info) {
    if (key.rfind("song:", 0) == 0) s->song_ids_[key.substr(5)] = value;
  }
  return s;
}

}  // namespace bl::testing
