// The main screen at 200x60 on the real terminal renderer (its output goes
// to a byte counter) against the in-process fake server with a large
// library: 50 000 artists in 2 000 index groups and an album of 5 000 songs.
//
//   BM_PeakRSS              peak RSS (ru_maxrss) of a child process that only
//                           loads the library and the album (goal: under
//                           60 MB); its server runs in another process
//   BM_ArtistsApplyAndDraw  the getArtists answer waiting on the event loop
//                           until the tree is drawn: apply, frame, and both
//   BM_ArtistsFetch         the same answer fetched and decoded, for scale
//   BM_TreeKey_...          key to frame in the Library tree
//   BM_SongsKey_...         key to frame in the Songs table (the album)
//   BM_IdlePlaybackBytes    bytes written to the terminal per second while a
//                           track plays on SDL's dummy driver and nothing
//                           else happens (goal: under 300 B/s)
//
//   build/bench/ui_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "player/player.h"
#include "player/stream_source.h"
#include "subsonic/client.h"
#include "support/audio_fixtures.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "term/event.h"
#include "term/terminfo_screen.h"
#include "ui/main_screen.h"

extern char** environ;

namespace bl::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bl::testing::FakeServer;

constexpr int kWidth = 200;
constexpr int kHeight = 60;
constexpr int kArtists = 50000;
constexpr int kGroups = 2000;
constexpr int kAlbumSongs = 5000;
constexpr int kTrackSeconds = 60;

std::string Envelope(const std::string& payload) {
  return R"({"subsonic-response":{"status":"ok","version":"1.16.1",)" + payload + "}}";
}

// The fake server compresses plain "application/json" answers with brotli
// at its slowest setting, which takes seconds for the library's megabytes;
// with a charset the type is not one it compresses, and the client reads
// the body the same.
constexpr char kJSON[] = "application/json; charset=utf-8";

std::string ArtistName(int i) {
  return fmt::format("Artist number {:05}", i);
}

// The terminal: counts what the screen writes and keeps none of it.
class SinkTty : public term::Tty {
 public:
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  Error Drain() override {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
    return {};
  }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  IOResult Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_ || closed_; });
    if (closed_) return {0, ErrClosed};
    return {};
  }
  IOResult Write(std::string_view data) override {
    bytes_ += static_cast<int64_t>(data.size());
    return {data.size(), {}};
  }
  Result<term::WindowSize> GetWindowSize() override { return term::WindowSize{kWidth, kHeight, 0, 0}; }
  void NotifyResize(std::function<void()>) override {}

  int64_t Bytes() const { return bytes_.load(); }

 private:
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool closed_ = false;
};

// Passes everything to the real screen and notes when each frame starts
// (the application hides the cursor first) and when its Show returns.
class ProbeScreen : public term::ForwardingScreen {
 public:
  struct Frame {
    Clock::time_point start, shown;
  };

  using ForwardingScreen::ForwardingScreen;

  void HideCursor() override {
    start_ = Clock::now();
    inner_->HideCursor();
  }
  void Show() override {
    inner_->Show();
    Frame f{start_, Clock::now()};
    bool seen = watch_ && watch_(*inner_);
    {
      std::lock_guard lk(mu_);
      frames_.push_back(f);
      if (seen && !seen_at_) seen_at_ = frames_.size();
    }
    cv_.notify_all();
  }

  // Looked at after every frame, on the event loop; set before Run.
  void Watch(std::function<bool(term::Screen&)> fn) { watch_ = std::move(fn); }
  // The frame (counted from 1) after which the watch first held; 0 before.
  size_t SeenAt() const {
    std::lock_guard lk(mu_);
    return seen_at_;
  }
  size_t Frames() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  Frame FrameAt(size_t n) const {
    std::lock_guard lk(mu_);
    return frames_[n - 1];
  }
  // Waits until more than n frames were shown; false after limit.
  bool WaitFrames(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return frames_.size() > n; });
  }
  bool WaitSeen(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_at_ != 0; });
  }

 private:
  std::function<bool(term::Screen&)> watch_;
  Clock::time_point start_{};  // on the loop only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  size_t seen_at_ = 0;
};

// Whether row y of the screen holds text.
bool RowHas(term::Screen& s, int y, std::string_view text) {
  std::string row;
  for (int x = 0; x < s.Size().first; x++) {
    char32_t c = s.GetContent(x, y).mainc;
    row.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return row.find(text) != std::string::npos;
}

bool ScreenHas(term::Screen& s, std::string_view text) {
  for (int y = 0; y < s.Size().second; y++) {
    if (RowHas(s, y, text)) return true;
  }
  return false;
}

// The library's payloads and the track, served by one fake server for the
// whole run.
struct Library {
  FakeServer server;
  std::string artists;  // the getArtists body
  std::string album;    // the getAlbum body
  std::string track;    // the MP3 every song streams

  // While set, getArtists answers only once the gate opens.
  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  bool open = false;

  Library() {
    std::string body = R"("artists":{"ignoredArticles":"The El La Los Las Le Les","index":[)";
    int per = kArtists / kGroups;
    for (int g = 0, a = 0; g < kGroups; g++) {
      if (g) body += ',';
      body += fmt::format(R"({{"name":"Group {:04}","artist":[)", g);
      for (int i = 0; i < per; i++, a++) {
        if (i) body += ',';
        body += fmt::format(R"({{"id":"ar-{}","name":"{}","albumCount":1}})", a, ArtistName(a));
      }
      body += "]}";
    }
    body += "]}";
    artists = Envelope(body);
    server.Handle("/rest/getArtists", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !gated || open; });
      }
      res.set_content(artists, kJSON);
    });
    // Every artist has the one big album.
    server.Handle("/rest/getArtist", [](const httplib::Request& req, httplib::Response& res) {
      std::string id = req.get_param_value("id");
      res.set_content(Envelope(fmt::format(R"("artist":{{"id":"{}","name":"An artist","album":[)"
                                           R"({{"id":"al-big","name":"The Long Album","artist":"An artist",)"
                                           R"("year":2001,"songCount":{}}}]}})",
                                           id, kAlbumSongs)),
                      kJSON);
    });
    std::string songs;
    for (int i = 1; i <= kAlbumSongs; i++) {
      if (i > 1) songs += ',';
      songs +=
          fmt::format(R"({{"id":"s{}","title":"Song title number {}","artist":"An artist","album":"The Long Album",)"
                      R"("albumId":"al-big","track":{},"duration":{},"bitRate":128,"year":2001,"genre":"Rock"}})",
                      i, i, i, kTrackSeconds);
    }
    album = Envelope(R"("album":{"id":"al-big","name":"The Long Album","artist":"An artist",)"
                     R"("year":2001,"song":[)" +
                     songs + "]}");
    server.Handle("/rest/getAlbum",
                  [this](const httplib::Request&, httplib::Response& res) { res.set_content(album, kJSON); });
    server.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[]})");
    server.ReplyOK("/rest/scrobble");
    server.Handle("/rest/stream",
                  [this](const httplib::Request&, httplib::Response& res) { res.set_content(Track(), "audio/mpeg"); });
  }

  const std::string& Track() {
    std::call_once(track_once_, [this] {
      bl::testing::TempDir dir;
      std::string why;
      if (!bl::testing::MakeMP3(dir / "t.mp3", {44100, 2, 16, kTrackSeconds, true}, 128, &why)) {
        fprintf(stderr, "making the track: %s\n", why.c_str());
        std::exit(1);
      }
      track = bl::testing::ReadFile(dir / "t.mp3");
    });
    return track;
  }

  void Gate(bool on) {
    std::lock_guard lk(mu);
    gated = on;
    open = false;
    cv.notify_all();
  }
  void OpenGate() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::once_flag track_once_;
};

Library& GetLibrary() {
  static Library* lib = new Library;  // lives as long as the process
  return *lib;
}

std::shared_ptr<subsonic::Client> NewClient(const std::string& url) {
  subsonic::Options o;
  o.base_url = url;
  o.username = "alice";
  o.password = "secret";
  o.api_timeout = 30000ms;
  return std::move(subsonic::Client::New(o)).value();
}

// The main screen running on its own thread over a 200x60 terminal.
struct Rig {
  // real_audio: the process's device (SDL's driver from the environment);
  // otherwise a mixer nobody pulls, so nothing plays on.
  Rig(const std::string& url, bool real_audio, std::function<bool(term::Screen&)> watch = nullptr,
      std::function<void(MainScreen&)> before_run = nullptr) {
    client = NewClient(url);
    if (real_audio) {
      auto p = player::Player::New(ctx, client);
      if (!p.ok()) {
        fprintf(stderr, "audio: %s\n", p.error().Text().c_str());
        std::exit(1);
      }
      player = std::move(p).value();
    } else {
      mixer = std::make_shared<audio::Mixer>();
      auto m = mixer;
      player = player::Player::NewWithAudio(ctx, player::ClientSource(client),
                                            [m](std::shared_ptr<Reader> r) { return m->NewPlayer(std::move(r)); });
    }
    auto t = std::make_unique<SinkTty>();
    tty = t.get();
    term::TerminfoOptions o;
    o.term = "xterm-256color";
    o.truecolor = false;
    auto inner = term::NewTerminfoScreen(std::move(t), o);
    if (!inner.ok()) {
      fprintf(stderr, "terminal: %s\n", inner.error().Text().c_str());
      std::exit(1);
    }
    screen = std::make_shared<ProbeScreen>(std::shared_ptr<term::Screen>(std::move(inner).value()));
    screen->Watch(std::move(watch));
    ui = std::make_unique<MainScreen>(ctx, client, player, false, screen);
    if (before_run) before_run(*ui);
    done = std::async(std::launch::async, [this] { return ui->Run(); });
  }
  ~Rig() {
    ui->app().Stop();
    IgnoreError(done.get());
    ui.reset();
    player->Close();
  }

  // Sends a key and waits for the frame drawn after it; the time between
  // (negative when no frame came), and in *frame the frame's own share.
  std::chrono::nanoseconds Key(term::Key k, std::chrono::nanoseconds* frame = nullptr) {
    size_t n = screen->Frames();
    term::KeyEvent ev;
    ev.key = k;
    auto t0 = Clock::now();
    (void)ui->app().QueueEvent(ev);
    // A frame asked for earlier may still have been on its way: the key's
    // is the first one started after it.
    ProbeScreen::Frame f;
    do {
      if (!screen->WaitFrames(n)) return -1ns;
      f = screen->FrameAt(++n);
    } while (f.start < t0);
    if (frame) *frame = f.shown - f.start;
    return f.shown - t0;
  }
  // Waits until the loop has handled everything so far and drawn after it.
  void Settle() {
    ui->app().QueueUpdate([] {});
    size_t n = screen->Frames();
    ui->app().Draw();
    screen->WaitFrames(n);
  }
  template <class F>
  auto OnLoop(F fn) {
    decltype(fn()) out{};
    ui->app().QueueUpdate([&] { out = fn(); });
    return out;
  }

  Context ctx = Context::Background();
  std::shared_ptr<subsonic::Client> client;
  std::shared_ptr<audio::Mixer> mixer;
  std::shared_ptr<player::Player> player;
  SinkTty* tty = nullptr;
  std::shared_ptr<ProbeScreen> screen;
  std::unique_ptr<MainScreen> ui;
  std::future<Error> done;
};

// Loads the library into the tree and the album into the Songs pane, the
// way a listener does: Enter on the first artist, Down to its album, Enter.
// Returns an error text, or "" when both are shown.
std::string LoadLibraryAndAlbum(Rig& rig) {
  if (!bl::testing::WaitUntil(
          [&] { return rig.OnLoop([&] { return rig.ui->tree().GetCurrentNode()->GetText(); }) == ArtistName(0); }, 60s,
          5ms)) {
    return "the library did not load";
  }
  rig.Key(term::Key::kEnter);
  if (!bl::testing::WaitUntil(
          [&] {
            return rig.OnLoop([&] {
              const auto& kids = rig.ui->tree().GetCurrentNode()->GetChildren();
              return kids.size() == 1 && kids[0]->GetText() == "The Long Album (2001)";
            });
          },
          30s, 5ms)) {
    return "the artist's albums did not load: " + rig.OnLoop([&] { return rig.ui->status_text(); });
  }
  rig.Key(term::Key::kDown);
  rig.Key(term::Key::kEnter);
  if (!bl::testing::WaitUntil([&] { return rig.OnLoop([&] { return rig.ui->SongRows().size(); }) == kAlbumSongs; }, 30s,
                              5ms)) {
    return "the album did not load: " + rig.OnLoop([&] { return rig.ui->status_text(); });
  }
  if (rig.OnLoop([&] { return rig.ui->FocusedPane(); }) != Pane::kSongs) return "the Songs pane has not the focus";
  rig.Settle();
  return "";
}

// ---------------------------------------------------------------- memory

constexpr char kRSSFlag[] = "--peak-rss-child";

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"); 0 when missing.
long StatusKB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, field, n) == 0 && line[n] == ':') kb = strtol(line + n + 1, nullptr, 10);
  }
  fclose(f);
  return kb;
}

// The child's side: the server runs in a process of its own (forked while
// this one has no threads yet), so what is measured is the client alone:
// the screen with the library and the album loaded, both panes drawn at
// their far ends too. Prints "peak_kb N hwm_kb N start_kb N".
int PeakRSSChild() {
  long start_kb = StatusKB("VmRSS");
  int port_pipe[2], hold_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) return 1;
  pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(port_pipe[0]);
    close(hold_pipe[1]);
    Library& lib = GetLibrary();
    dprintf(port_pipe[1], "%d\n", lib.server.Port());
    close(port_pipe[1]);
    char c;
    while (read(hold_pipe[0], &c, 1) > 0) {
    }
    _exit(0);  // the server's thread is still running: no destructors
  }
  close(port_pipe[1]);
  close(hold_pipe[0]);
  char buf[32] = {0};
  ssize_t got = read(port_pipe[0], buf, sizeof buf - 1);
  close(port_pipe[0]);
  int port = got > 0 ? atoi(buf) : 0;
  int rc = 0;
  rusage u{};
  if (port <= 0) {
    fprintf(stderr, "the server did not start\n");
    rc = 1;
  } else {
    Rig rig(fmt::format("http://127.0.0.1:{}", port), true);
    std::string err = LoadLibraryAndAlbum(rig);
    if (!err.empty()) {
      fprintf(stderr, "%s\n", err.c_str());
      rc = 1;
    } else {
      rig.Key(term::Key::kEnd);
      rig.Key(term::Key::kEscape);
      rig.Key(term::Key::kEnd);
    }
    getrusage(RUSAGE_SELF, &u);
  }
  long hwm_kb = StatusKB("VmHWM");
  close(hold_pipe[1]);
  waitpid(server, nullptr, 0);
  if (rc == 0) printf("peak_kb %ld hwm_kb %ld start_kb %ld\n", u.ru_maxrss, hwm_kb, start_kb);
  return rc;
}

// Registered before every other benchmark, so it runs first: a child's
// ru_maxrss starts from the peak of the process it was spawned from, which
// is still small then (the other benchmarks hold the library).
void BM_PeakRSS(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char exe[] = "/proc/self/exe";
    std::string flag = kRSSFlag;
    char* argv[] = {exe, flag.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      state.SkipWithError("spawn");
      return;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long peak = 0, hwm = 0, start = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        sscanf(text.c_str(), "peak_kb %ld hwm_kb %ld start_kb %ld", &peak, &hwm, &start) != 3) {
      state.SkipWithError("the child failed");
      return;
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024;
    state.counters["VmHWM_MB"] = static_cast<double>(hwm) / 1024;
    state.counters["start_rss_MB"] = static_cast<double>(start) / 1024;
  }
}
BENCHMARK(BM_PeakRSS)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- loading

// The getArtists answer is held back until the event loop is busy; the
// answer is then handed over while the loop is still held, so when the loop
// goes on the answer is already waiting for it. Measured from the end of
// the frame the held loop draws to the end of the next frame, which shows
// the tree: "apply_ms" until that frame starts, "frame_ms" the frame.
void BM_ArtistsApplyAndDraw(benchmark::State& state) {
  Library& lib = GetLibrary();
  double apply_ms = 0, frame_ms = 0;
  for (auto _ : state) {
    lib.Gate(true);
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::string first = ArtistName(0);
    auto watch = [first](term::Screen& s) { return ScreenHas(s, first); };
    auto hold = [&](MainScreen& ui) {
      (void)ui.app().Post([&] {
        std::unique_lock lk(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
    };
    Rig rig(lib.server.URL(), false, watch, hold);
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return holding; });
    }
    lib.OpenGate();
    // The client has the answer long before this (it takes tens of
    // milliseconds); the frame checks below tell if it had not.
    std::this_thread::sleep_for(1500ms);
    size_t before = rig.screen->Frames();
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    if (!rig.screen->WaitSeen()) {
      state.SkipWithError("the tree was never drawn");
      break;
    }
    size_t seen = rig.screen->SeenAt();
    if (seen != before + 2) {
      state.SkipWithError("the answer was not waiting when the loop went on");
      break;
    }
    auto held = rig.screen->FrameAt(before + 1);
    auto tree = rig.screen->FrameAt(before + 2);
    double a = std::chrono::duration<double>(tree.start - held.shown).count();
    double f = std::chrono::duration<double>(tree.shown - tree.start).count();
    apply_ms += a * 1000;
    frame_ms += f * 1000;
    state.SetIterationTime(a + f);
    lib.Gate(false);
  }
  lib.Gate(false);
  double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["apply_ms"] = apply_ms / n;
  state.counters["frame_ms"] = frame_ms / n;
}
BENCHMARK(BM_ArtistsApplyAndDraw)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same answer fetched and decoded by the client alone, for scale.
void BM_ArtistsFetch(benchmark::State& state) {
  auto client = NewClient(GetLibrary().server.URL());
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = client->GetArtists(ctx);
    if (!r.ok() || r->index.size() != kGroups) {
      state.SkipWithError("getArtists failed");
      break;
    }
  }
}
BENCHMARK(BM_ArtistsFetch)->Iterations(10)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- keys

// One rig with the library and the album loaded, shared by the key
// benchmarks.
Rig& LoadedRig() {
  static Rig* rig = [] {
    auto* r = new Rig(GetLibrary().server.URL(), false);
    std::string err = LoadLibraryAndAlbum(*r);
    if (!err.empty()) {
      fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    return r;
  }();
  return *rig;
}

// Key to frame: the key goes into the event queue; the time ends when the
// frame after it has been written ("frame_us": from the start of that
// frame's drawing, "bytes_per_frame": what it wrote). A second key (untimed) brings the view
// back to the start every so often, so that the timed key always moves.
void KeyToFrame(benchmark::State& state, Pane pane, term::Key key, int every) {
  Rig& rig = LoadedRig();
  auto focus = [&] {
    rig.ui->app().QueueUpdate([&] {
      if (pane == Pane::kLibrary) {
        rig.ui->app().SetFocus(rig.ui->tree().shared_from_this());
      } else {
        rig.ui->app().SetFocus(rig.ui->songs().shared_from_this());
      }
    });
    rig.Settle();
  };
  focus();
  rig.Key(term::Key::kHome);
  int64_t n = 0;
  int64_t bytes = 0;
  std::chrono::nanoseconds frames{0};
  for (auto _ : state) {
    if (n > 0 && n % every == 0) rig.Key(term::Key::kHome);
    int64_t b0 = rig.tty->Bytes();
    std::chrono::nanoseconds frame{0};
    auto t = rig.Key(key, &frame);
    bytes += rig.tty->Bytes() - b0;
    frames += frame;
    if (t < 0ns) {
      state.SkipWithError("no frame after the key");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    n++;
  }
  double count = static_cast<double>(std::max<int64_t>(n, 1));
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / count;
  state.counters["frame_us"] = std::chrono::duration<double, std::micro>(frames).count() / count;
  rig.Key(term::Key::kHome);
}

void BM_TreeKey_Down(benchmark::State& state) {
  KeyToFrame(state, Pane::kLibrary, term::Key::kDown, 20000);
}
void BM_TreeKey_End(benchmark::State& state) {
  KeyToFrame(state, Pane::kLibrary, term::Key::kEnd, 1);
}
void BM_TreeKey_PageDown(benchmark::State& state) {
  KeyToFrame(state, Pane::kLibrary, term::Key::kPgDn, 500);
}
void BM_SongsKey_Down(benchmark::State& state) {
  KeyToFrame(state, Pane::kSongs, term::Key::kDown, kAlbumSongs - 10);
}
void BM_SongsKey_End(benchmark::State& state) {
  KeyToFrame(state, Pane::kSongs, term::Key::kEnd, 1);
}
void BM_SongsKey_PageDown(benchmark::State& state) {
  KeyToFrame(state, Pane::kSongs, term::Key::kPgDn, 80);
}
BENCHMARK(BM_TreeKey_Down)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeKey_End)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeKey_PageDown)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SongsKey_Down)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SongsKey_End)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SongsKey_PageDown)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- playback

// The album's first song playing on the dummy driver (paced like a sound
// card), the player's 250 ms refresh ticks running, nothing else going on:
// what the screen writes over ten seconds.
void BM_IdlePlaybackBytes(benchmark::State& state) {
  Library& lib = GetLibrary();
  lib.Track();
  constexpr auto kSpan = 10s;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(lib.server.URL(), true);
    std::string err = LoadLibraryAndAlbum(rig);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    rig.Key(term::Key::kEnter);  // plays the first song
    if (!bl::testing::WaitUntil([&] { return rig.player->State().elapsed > 2s; }, 30s, 10ms)) {
      state.SkipWithError("the song did not play");
      return;
    }
    state.ResumeTiming();
    int64_t b0 = rig.tty->Bytes();
    size_t f0 = rig.screen->Frames();
    auto e0 = rig.player->State().elapsed;
    std::this_thread::sleep_for(kSpan);
    int64_t b1 = rig.tty->Bytes();
    size_t f1 = rig.screen->Frames();
    auto e1 = rig.player->State().elapsed;
    double s = std::chrono::duration<double>(kSpan).count();
    state.counters["bytes_per_s"] = static_cast<double>(b1 - b0) / s;
    state.counters["frames_per_s"] = static_cast<double>(f1 - f0) / s;
    state.counters["played_s"] = std::chrono::duration<double>(e1 - e0).count();
  }
}
BENCHMARK(BM_IdlePlaybackBytes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bl::ui

int main(int argc, char** argv) {
  // Paced and silent: the dummy driver consumes at the real rate.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  if (argc == 2 && std::strcmp(argv[1], bl::ui::kRSSFlag) == 0) return bl::ui::PeakRSSChild();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
