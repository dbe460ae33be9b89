#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "config/config_json.h"
#include "config/os_error.h"
#include "core/quote.h"

namespace bl::config {

const Error ErrNoConfig = Error::New("no configuration file; run the setup wizard");

namespace {

// A configuration file is a few hundred bytes; refusing anything huge keeps
// a mistaken -config (a device, a media file) from eating memory.
constexpr size_t kMaxConfigSize = 1 << 20;

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> ProcessHomeDir() {
  if (auto home = ProcessGetenv("HOME"); home && !home->empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// The directory part of p, cleaned; "." when p has none.
std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and any missing ancestors with the given mode; existing
// directories are left alone.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", dir, ENOTDIR);
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (IsDir(dir)) return {};
    return OSError("mkdir", dir, err);
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return ErrNoConfig;
    return OSError("open", p, err);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return OSError("read", p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigSize) {
      close(fd);
      return Errorf("read {}: file is larger than {} bytes", p, kMaxConfigSize);
    }
  }
  close(fd);
  return data;
}

// Where a write to p lands: p itself, or, when p is a symbolic link, the
// file the chain of links ends at (which need not exist yet). The link
// stays a link; only its target is replaced.
std::string WriteTarget(const std::string& p) {
  std::string target = p;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::vector<char> buf(4096);
    ssize_t n = readlink(target.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return target;
    std::string link(buf.data(), static_cast<size_t>(n));
    target = link.starts_with('/') ? CleanPath(link) : CleanPath(Dir(target) + "/" + link);
  }
  return target;  // a loop: the create below fails on it
}

// A temporary name beside target that nobody can guess in advance.
std::string TempName(const std::string& target) {
  unsigned char r[6] = {};
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<unsigned> counter{0};
    unsigned v = counter.fetch_add(1) ^ static_cast<unsigned>(getpid());
    std::memcpy(r, &v, sizeof v);
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string name = Dir(target) + "/." + target.substr(target.rfind('/') + 1) + ".tmp-";
  for (unsigned char c : r) name.push_back(kDigits[c & 31]);
  return name;
}

// Replaces the file at p (or at the end of its links) with data, so that
// a crash or a full disk leaves either the old file or the new one, never
// a part: the bytes go to a new file beside it, created 0600 and only by
// us (no link followed, nothing already there reused), are synced, and
// the new file is renamed over the old one; then the directory is synced
// so the rename itself survives a crash. Errors name p, the path the user
// knows.
Error ReplaceFile(const std::string& p, std::string_view data) {
  const std::string target = WriteTarget(p);
  struct stat st;
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OSError("open", p, EISDIR);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName(target);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return OSError("open", p, errno);
  }
  if (fd < 0) return OSError("open", p, EEXIST);
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return OSError(op, p, err);
  };
  // The create mode is narrowed by the umask; the file gets exactly 0600.
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  int dir = open(Dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Some file systems cannot sync a directory (EINVAL); the file itself
    // is safe by now.
    int synced = fsync(dir);
    int err = errno;
    close(dir);
    if (synced != 0 && err != EINVAL) return OSError("sync", Dir(target), err);
  }
  return {};
}

}  // namespace

const Environment& Environment::Process() {
  static const Environment kEnv{ProcessGetenv, ProcessHomeDir};
  return kEnv;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer be resolved by backtracking
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Path(std::string_view explicit_path, std::string_view dir_name, const Environment& env) {
  if (!explicit_path.empty()) return std::string(explicit_path);
  if (auto xdg = env.getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return Join({*xdg, dir_name, "config.json"});
  }
  if (auto home = env.home_dir(); home && !home->empty()) {
    return Join({*home, ".config", dir_name, "config.json"});
  }
  return Join({".config", dir_name, "config.json"});
}

std::string Path(std::string_view explicit_path, const Environment& env) {
  return Path(explicit_path, "brassleaf", env);
}

std::string LegacyPath(const Environment& env) {
  return Path("", "copperwick", env);
}

Result<Config> Load(const std::string& p) {
  auto data = ReadWholeFile(p);
  if (!data.ok()) {
    if (data.error() == ErrNoConfig) return ErrNoConfig;
    return Error::Wrap("reading config", data.error());
  }
  Config c;
  if (Error e = Unmarshal(*data, &c)) return Error::Wrap("parsing config", e);
  // The order of these checks decides which problem a file with several
  // of them reports.
  if (c.url.empty()) return Error::New("config is missing url");
  if (c.password_source.empty()) c.password_source = "config";
  if (c.username.empty() && c.password_source != "apikey") return Error::New("config is missing username");
  if (c.password_source == "apikey" || c.password_source == "prompt" || c.password_source == "keyring") {
    c.password.clear();
  } else if (c.password_source == "config") {
    if (c.password.empty()) return Error::New("config is missing password");
  } else {
    return Errorf("config has unknown passwordSource {}", Quote(c.password_source));
  }
  if (c.bitrate < 1) c.bitrate = 192;
  return c;
}

std::string Marshal(const Config& c) {
  std::vector<std::pair<std::string_view, std::string>> members;
  members.emplace_back("url", QuoteJSON(c.url));
  members.emplace_back("username", QuoteJSON(c.username));
  if (!c.password.empty()) members.emplace_back("password", QuoteJSON(c.password));
  if (!c.password_source.empty()) members.emplace_back("passwordSource", QuoteJSON(c.password_source));
  members.emplace_back("bitrate", std::to_string(c.bitrate));
  if (!c.format.empty()) members.emplace_back("format", QuoteJSON(c.format));
  if (c.mouse) members.emplace_back("mouse", *c.mouse ? "true" : "false");
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += "  \"";
    out += members[i].first;
    out += "\": ";
    out += members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

Error Save(const std::string& p, const Config& c) {
  Config copy = c;
  if (copy.password_source.empty()) copy.password_source = "config";
  if (copy.password_source != "config") copy.password.clear();
  if (Error e = MkdirAll(Dir(p), 0700)) return Error::Wrap("creating config directory", e);
  std::string data = Marshal(copy);
  // The file is replaced, never rewritten in place, so it is 0600 whatever
  // the old one was.
  if (Error e = ReplaceFile(p, data)) return Error::Wrap("writing config", e);
  return {};
}

std::vector<std::string> ReadableByOthers(const std::string& p) {
  std::vector<std::string> exposed;
  for (const std::string& q : {Dir(p), p}) {
    struct stat st;
    if (stat(q.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) exposed.push_back(q);
  }
  return exposed;
}

}  // namespace bl::config
