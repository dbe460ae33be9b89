#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

Error WriteWholeFile(const std::string& p, std::string_view data, mode_t mode) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OSError("open", p, errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return OSError("write", p, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return OSError("close", p, errno);
  return {};
}

}  // namespace

const Environment& Environment::Process() {
  static const Environment env{ProcessGetenv, ProcessHomeDir};
  return env;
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

std::string path(std::string_view explicitPath, std::string_view dirName, const Environment& env) {
  if (!explicitPath.empty()) return std::string(explicitPath);
  if (auto xdg = env.Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return Join({*xdg, dirName, "config.json"});
  }
  if (auto home = env.HomeDir(); home && !home->empty()) {
    return Join({*home, ".config", dirName, "config.json"});
  }
  return Join({".config", dirName, "config.json"});
}

std::string Path(std::string_view explicitPath, const Environment& env) {
  return path(explicitPath, "brassleaf", env);
}

std::string LegacyPath(const Environment& env) {
  return path("", "copperwick", env);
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
  if (c.URL.empty()) return Error::New("config is missing url");
  if (c.PasswordSource.empty()) c.PasswordSource = "config";
  if (c.Username.empty() && c.PasswordSource != "apikey") return Error::New("config is missing username");
  if (c.PasswordSource == "apikey" || c.PasswordSource == "prompt" || c.PasswordSource == "keyring") {
    c.Password.clear();
  } else if (c.PasswordSource == "config") {
    if (c.Password.empty()) return Error::New("config is missing password");
  } else {
    return Errorf("config has unknown passwordSource {}", Quote(c.PasswordSource));
  }
  if (c.Bitrate < 1) c.Bitrate = 192;
  return c;
}

std::string Marshal(const Config& c) {
  std::vector<std::pair<std::string_view, std::string>> members;
  members.emplace_back("url", QuoteJSON(c.URL));
  members.emplace_back("username", QuoteJSON(c.Username));
  if (!c.Password.empty()) members.emplace_back("password", QuoteJSON(c.Password));
  if (!c.PasswordSource.empty()) members.emplace_back("passwordSource", QuoteJSON(c.PasswordSource));
  members.emplace_back("bitrate", std::to_string(c.Bitrate));
  if (!c.Format.empty()) members.emplace_back("format", QuoteJSON(c.Format));
  if (c.Mouse) members.emplace_back("mouse", *c.Mouse ? "true" : "false");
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
  if (copy.PasswordSource.empty()) copy.PasswordSource = "config";
  if (copy.PasswordSource != "config") copy.Password.clear();
  if (Error e = MkdirAll(Dir(p), 0700)) return Error::Wrap("creating config directory", e);
  std::string data = Marshal(copy);
  if (Error e = WriteWholeFile(p, data, 0600)) return Error::Wrap("writing config", e);
  // The create mode only applies to a new file; an existing one may have
  // been readable by others.
  if (chmod(p.c_str(), 0600) != 0) return OSError("chmod", p, errno);
  return {};
}

}  // namespace bl::config
