#include "support/library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "support/fixtures.h"

namespace bl::testing {
namespace fs = std::filesystem;

namespace {

// The build tree the running test program lives in: the nearest directory
// above the executable that holds CMakeCache.txt.
fs::path BuildDirOfThisProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
  }
  return {};
}

// A short digest of the generator script, so a changed script yields a new
// cache directory instead of a stale library.
std::string ScriptDigest(const std::string& script) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : script) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

fs::path CacheRoot() {
  if (const char* env = std::getenv("BL_TESTDATA_DIR"); env && *env) return env;
  if (fs::path build = BuildDirOfThisProgram(); !build.empty()) return build / "testdata";
  // No build tree to keep it in: a private directory for this process
  // alone (a fixed name under /tmp could be planted by anyone).
  static const TempDir kScratch;
  return kScratch.path();
}

bool ParseManifest(const fs::path& dir, Library* out, std::string* why) {
  std::ifstream in(dir / "manifest.tsv");
  if (!in) {
    *why = "no manifest in " + dir.string();
    return false;
  }
  out->dir = dir;
  out->tracks.clear();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = Split(line, '\t');
    if (f.size() != 12) {
      *why = "malformed manifest line: " + line;
      return false;
    }
    LibraryTrack t;
    t.key = f[0];
    t.path = dir / f[1];
    t.artist = f[2];
    t.album = f[3];
    t.title = f[4];
    t.track = std::atoi(f[5].c_str());
    t.frequency = std::atof(f[6].c_str());
    t.sample_rate = std::atoi(f[7].c_str());
    t.channels = std::atoi(f[8].c_str());
    t.bits_per_sample = std::atoi(f[9].c_str());
    t.seconds = std::atof(f[10].c_str());
    const std::string& kind = f[11];
    t.flac = kind != "mp3";
    t.seek_table = kind == "flac" || kind == "flac-id3";
    t.id3_in_front = kind == "flac-id3";
    out->tracks.push_back(std::move(t));
  }
  if (out->tracks.empty()) {
    *why = "empty manifest in " + dir.string();
    return false;
  }
  return true;
}

// Holds an exclusive flock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const fs::path& p) : fd_(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

const LibraryTrack& Library::Get(const std::string& key) const {
  for (const auto& t : tracks) {
    if (t.key == key) return t;
  }
  std::fprintf(stderr, "library: no track with key %s\n", key.c_str());
  std::abort();
}

std::vector<std::string> Library::Artists() const {
  std::set<std::string> names;
  for (const auto& t : tracks) names.insert(t.artist);
  return {names.begin(), names.end()};
}

std::vector<LibraryTrack> Library::AlbumTracks(const std::string& album) const {
  std::vector<LibraryTrack> out;
  for (const auto& t : tracks) {
    if (t.album == album) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.track < b.track; });
  return out;
}

bool EnsureLibrary(Library* out, std::string* why) {
  const fs::path script = SourceDir() / "tests/support/make_library.sh";
  const std::string body = ReadFile(script);
  if (body.empty()) {
    *why = "cannot read " + script.string();
    return false;
  }
  for (const char* tool : {"sox", "lame", "flac", "metaflac", "python3"}) {
    if (FindTool(tool).empty()) {
      *why = std::string("required tool ") + tool + " is not installed (run scripts/setup.sh)";
      return false;
    }
  }

  std::error_code ec;
  const fs::path root = CacheRoot();
  fs::create_directories(root, ec);
  if (ec) {
    *why = "cannot create " + root.string() + ": " + ec.message();
    return false;
  }
  const fs::path dir = root / ("library-" + ScriptDigest(body));

  // Parallel test programs all want the same library; the first one makes
  // it, the others wait on the lock and then find it finished.
  FileLock lock(root / "library.lock");
  if (!lock.ok()) {
    *why = "cannot lock " + (root / "library.lock").string();
    return false;
  }
  if (fs::exists(dir / "manifest.tsv", ec)) return ParseManifest(dir, out, why);

  // Generate beside the final place and rename, so a crash halfway never
  // leaves a directory that looks complete.
  const fs::path partial = root / ("partial-" + std::to_string(getpid()));
  fs::remove_all(partial, ec);
  const std::string log = (root / "make_library.log").string();
  const std::string cmd =
      "bash " + ShellQuote(script.string()) + " " + ShellQuote(partial.string()) + " >" + ShellQuote(log) + " 2>&1";
  if (Run(cmd) != 0) {
    *why = "generating the test library failed: " + ReadFile(log);
    fs::remove_all(partial, ec);
    return false;
  }
  fs::rename(partial, dir, ec);
  if (ec) {
    *why = "cannot move the library into place: " + ec.message();
    fs::remove_all(partial, ec);
    return false;
  }
  return ParseManifest(dir, out, why);
}

}  // namespace bl::testing
