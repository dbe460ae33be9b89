// The engine against a real HTTP server that misbehaves: every open can be
// aborted, Close is prompt whatever the network does, nothing sounds or is
// sent afterwards, failures are never taken for track ends, and a seek that
// fails never moves the queue on.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fakes.h"
#include "player/player.h"
#include "subsonic/client.h"
#include "support/fake_server.h"
#include "support/fault_media.h"

namespace bl::player {
namespace {

using namespace testing;
using bl::testing::FakeServer;
using bl::testing::FaultyMedia;
using bl::testing::StreamFault;
using K = StreamFault::Kind;

Error Await(const OutcomePtr& o, std::chrono::milliseconds limit = 10s) {
  EXPECT_TRUE(WaitUntil([&] { return o->Done(); }, limit)) << "the command never completed";
  return o->Done() ? o->Wait(Context()) : Error::New("not done");
}

// A player on the real server client against the fault-injecting endpoint.
struct Net {
  explicit Net(std::chrono::milliseconds stall = 5s, const Media& files = GetMedia()) : media_files(files) {
    server.ReplyOK("/rest/scrobble");
    subsonic::Options o;
    o.base_url = server.URL();
    o.username = "u";
    o.password = "p";
    o.format = "raw";
    o.api_timeout = 20s;
    o.stream.stall = stall;
    client = std::move(subsonic::Client::New(o)).value();
    for (const char* id : {"a", "b", "c"}) media.Put(id, media_files.mp3);
    media.Put("x", media_files.mp3);
    media.Put("flac", media_files.flac_seek);
    p = Player::NewWithAudio(ctx, ClientSource(client), audio.Factory());
  }
  ~Net() { p->Close(); }

  int Index() { return p->State().index; }
  bool Playing(const std::string& id) {
    return WaitUntil([&] {
      PlayerState s = p->State();
      return s.playing && s.song && s.song->id == id;
    });
  }

  const Media& media_files;
  FakeServer server;
  FaultyMedia media{server};
  std::shared_ptr<subsonic::Client> client;
  TestAudio audio;
  Context ctx;
  std::shared_ptr<Player> p;
};

std::chrono::milliseconds Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// --- Close and aborting opens ---

TEST(Faults, CloseIsPromptInEveryOpenWhateverTheServerDoes) {
  struct Fault {
    std::string name;
    StreamFault fault;
    bool stalls;
  };
  std::vector<Fault> faults = {
      {"headers never come", StreamFault{.kind = K::kStallHeaders}, true},
      {"body stalls in the decoder's open", StreamFault{.kind = K::kStallBody, .at = 100}, true},
      {"body stalls after a while", StreamFault{.kind = K::kStallBody, .at = 20000}, true},
      {"500", StreamFault{.kind = K::kStatus, .status = 500}, false},
      {"error envelope", StreamFault{.kind = K::kEnvelopeJSON}, false},
  };
  struct Op {
    std::string name;
    std::string song;  // the song whose stream faults
    std::function<void(Net&, const StreamFault&)> start;
  };
  std::vector<Op> ops = {
      {"play", "x",
       [](Net& n, const StreamFault& f) {
         n.media.SetFault("x", f);
         n.p->SetQueue({MakeSong("x")}, true);
       }},
      {"auto-advance", "x",
       [](Net& n, const StreamFault& f) {
         n.media.SetFault("x", f);
         n.p->SetQueue({MakeSong("a"), MakeSong("x")}, true);
         ASSERT_TRUE(n.Playing("a"));
         TestAudio::Pump pump(n.audio, 441 * 20);
         ASSERT_TRUE(WaitUntil([&] { return n.Index() == 1; }));
       }},
      {"seek by reopening", "x",
       [](Net& n, const StreamFault& f) {
         n.p->SetQueue({MakeSong("x")}, true);
         ASSERT_TRUE(n.Playing("x"));
         n.media.SetFault("x", f);
         (void)n.p->Seek(1.5);
       }},
      {"seek in place", "flac",
       [](Net& n, const StreamFault& f) {
         n.p->SetQueue({MakeSong("flac")}, true);
         ASSERT_TRUE(n.Playing("flac"));
         n.media.SetFault("flac", f);
         (void)n.p->Seek(1.5);
       }},
  };
  std::chrono::milliseconds worst{0};
  std::string worst_case;
  for (int round = 0; round < 3; round++) {
    for (const Op& op : ops) {
      for (const Fault& f : faults) {
        SCOPED_TRACE(op.name + " / " + f.name);
        Net n;
        int stalls = n.media.stats().stalls, requests = n.media.stats().requests;
        op.start(n, f.fault);
        if (::testing::Test::HasFatalFailure()) return;
        // The fault has been reached: the open waits on it, or has failed.
        if (f.stalls) {
          ASSERT_TRUE(WaitUntil([&] { return n.media.stats().stalls > stalls; }));
        } else {
          ASSERT_TRUE(WaitUntil([&] { return n.media.stats().requests > requests; }));
        }
        auto t0 = std::chrono::steady_clock::now();
        n.p->Close();
        auto took = Millis(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(took, 1s);
        if (took > worst) {
          worst = took;
          worst_case = op.name + " / " + f.name;
        }
        EXPECT_EQ(n.audio.Live(), 0) << "something still sounds after Close";
        // Whatever the worker was doing is over: nothing is installed later.
        (void)n.p->Play(0);
        EXPECT_EQ(n.audio.Live(), 0);
        EXPECT_EQ(n.p->State().song.has_value() && n.p->State().playing, false);
      }
    }
  }
  std::cout << "worst Close latency: " << worst.count() << " ms (" << worst_case << ")\n";
}

TEST(Faults, EveryNewCommandAbortsAnOpenStuckOnTheServer) {
  // Each command that replaces a start stuck in the decoder's open (or
  // waiting for headers) gets on at once, and the queue keeps working.
  struct Case {
    std::string name;
    std::function<void(Net&)> act;
    std::string want;  // the song that plays afterwards
  };
  for (K kind : {K::kStallHeaders, K::kStallBody}) {
    for (const Case& c :
         {Case{"next", [](Net& n) { n.p->Next(); }, "b"}, Case{"prev", [](Net& n) { n.p->Prev(); }, "a"},
          Case{"play", [](Net& n) { (void)n.p->Play(2); }, "b"},
          Case{"set queue", [](Net& n) { n.p->SetQueue({MakeSong("c")}, true); }, "c"}}) {
      SCOPED_TRACE(c.name + (kind == K::kStallHeaders ? " / headers" : " / body"));
      Net n;
      n.media.SetFault("x", StreamFault{.kind = kind, .at = 100});
      n.p->SetQueue({MakeSong("a"), MakeSong("x"), MakeSong("b")}, false);
      OutcomePtr stuck = n.p->Play(1);
      ASSERT_TRUE(WaitUntil([&] { return n.media.stats().stalls > 0; }));
      auto t0 = std::chrono::steady_clock::now();
      c.act(n);
      EXPECT_TRUE(n.Playing(c.want));
      EXPECT_LT(Millis(std::chrono::steady_clock::now() - t0), 2s);
      EXPECT_TRUE(Await(stuck).Is(ErrSuperseded));
      EXPECT_EQ(n.audio.Live(), 1);
    }
  }
}

TEST(Faults, ManyQuickNextsOpenOneStream) {
  Net n;
  n.server.SetLatency(100ms);
  n.p->SetQueue({MakeSong("a"), MakeSong("b"), MakeSong("c"), MakeSong("x")}, false);
  for (int i = 0; i < 5; i++) n.p->Next();
  // Five presses from nothing chosen: a, b, c, x, a.
  EXPECT_TRUE(n.Playing("a"));
  EXPECT_LE(n.media.stats().requests, 3) << "each press opened a stream of its own";
  EXPECT_EQ(n.audio.Live(), 1);
}

TEST(Faults, StalledOpensLeaveNothingBehind) {
  Net n;
  n.media.SetFault("x", StreamFault{.kind = K::kStallBody, .at = 100});
  n.p->SetQueue({MakeSong("x"), MakeSong("x")}, false);
  auto fds = [] { return CountEntries("/proc/self/fd"); };
  auto rss = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
    }
    return std::string("?");
  };
  std::string rss_before = rss();
  int before = fds();
  for (int i = 0; i < 100; i++) {
    int stalls = n.media.stats().stalls;
    (void)n.p->Play(i % 2);
    ASSERT_TRUE(WaitUntil([&] { return n.media.stats().stalls > stalls; })) << "round " << i;
  }
  n.p->Close();
  // The server side notices each closed connection and lets go of it.
  EXPECT_TRUE(WaitUntil([&] { return n.media.stats().active == 0; }, 5s)) << n.media.stats().active << " still open";
  EXPECT_TRUE(WaitUntil([&] { return fds() <= before + 4; }, 5s)) << fds() << " descriptors, was " << before;
  std::cout << "RSS before 100 stalled opens:" << rss_before << ", after:" << rss() << "\n";
}

// --- what the listener is told ---

TEST(Faults, AStreamThatStopsDeliveringIsReported) {
  Net n(1s);
  n.media.SetFault("x", StreamFault{.kind = K::kStallBody, .at = 20000});
  n.p->SetQueue({MakeSong("x"), MakeSong("a")}, true);
  TestAudio::Pump pump(n.audio, 441 * 10);
  ASSERT_TRUE(WaitUntil([&] { return !n.p->State().err.ok(); }, 10s));
  PlayerState s = n.p->State();
  EXPECT_EQ(s.err.Text(), "playback: stream stalled: no data for 1s");
  EXPECT_EQ(s.index, 0) << "the queue moved on";
  EXPECT_EQ(subsonic::StallText(subsonic::StreamTimeouts{}.stall), "stream stalled: no data for 30s");

  // A shorter silence is waited out and the track plays on to its end.
  Net m(1s);
  m.media.SetFault("x", StreamFault{.kind = K::kStallBody, .at = 20000, .stall_for = 400ms});
  m.p->SetQueue({MakeSong("x"), MakeSong("a")}, true);
  TestAudio::Pump pump2(m.audio, 441 * 10);
  EXPECT_TRUE(WaitUntil([&] { return m.Index() == 1; }, 10s));
  EXPECT_TRUE(m.p->State().err.ok()) << m.p->State().err.Text();
}

TEST(Faults, AFailureIsNeverTakenForTheEnd) {
  // Cut in the middle, at the device's rate, behind the converter, and in
  // FLAC: the error shows and the queue stays.
  const Media& m = GetMedia();
  for (const std::string* file : {&m.mp3, &m.mp3_48k, &m.flac_plain}) {
    Net n;
    n.media.Put("cut", *file, StreamFault{.kind = K::kCut, .at = static_cast<int64_t>(file->size() / 2)});
    n.p->SetQueue({MakeSong("cut"), MakeSong("a")}, true);
    TestAudio::Pump pump(n.audio, 441 * 10);
    ASSERT_TRUE(WaitUntil([&] { return !n.p->State().err.ok() || n.Index() != 0; }, 10s));
    PlayerState s = n.p->State();
    EXPECT_EQ(s.index, 0) << file->size();
    EXPECT_EQ(s.err.Text().rfind("playback: ", 0), 0u) << s.err.Text();
  }
}

TEST(Faults, ATransferShortOnlyOfAnEstimatedLengthIsTheEnd) {
  const Media& m = GetMedia();
  for (const std::string* file : {&m.mp3, &m.mp3_48k, &m.flac_plain}) {
    Net n;
    n.media.Put("est", *file, StreamFault{.kind = K::kLongerThanItIs, .length = 50000});
    n.p->SetQueue({MakeSong("est"), MakeSong("a")}, true);
    TestAudio::Pump pump(n.audio, 441 * 10);
    EXPECT_TRUE(WaitUntil([&] { return n.Index() == 1; }, 10s)) << n.p->State().err.Text();
    EXPECT_TRUE(n.p->State().err.ok()) << n.p->State().err.Text();
  }
}

TEST(Faults, DamageInTheMiddleIsPlayedOver) {
  const Media& m = GetMedia();
  struct Case {
    const std::string* file;
    int64_t garbage;
  };
  for (const Case& c : {Case{&m.mp3, 4096}, Case{&m.mp3, 8192}, Case{&m.flac_plain, 20000}}) {
    Net n;
    n.media.Put("dmg", *c.file,
                StreamFault{.kind = K::kGarbage, .at = static_cast<int64_t>(c.file->size() / 2), .length = c.garbage});
    n.p->SetQueue({MakeSong("dmg"), MakeSong("a")}, true);
    TestAudio::Pump pump(n.audio, 441 * 10);
    EXPECT_TRUE(WaitUntil([&] { return n.Index() == 1; }, 10s)) << n.p->State().err.Text();
    EXPECT_TRUE(n.p->State().err.ok()) << c.garbage << ": " << n.p->State().err.Text();
  }
}

TEST(Faults, AFailedSeekNeverSkipsTheSong) {
  struct Case {
    std::string name;
    StreamFault fault;
  };
  for (const Case& c : {Case{"416", StreamFault{.kind = K::kStatus, .status = 416, .only_ranged = true}},
                        Case{"500", StreamFault{.kind = K::kStatus, .status = 500, .only_ranged = true}},
                        Case{"206 from byte 0", StreamFault{.kind = K::kRangeFromZero, .only_ranged = true}}}) {
    SCOPED_TRACE(c.name);
    Net n;
    n.p->SetQueue({MakeSong("flac"), MakeSong("a")}, true);
    ASSERT_TRUE(n.Playing("flac"));
    n.media.SetFault("flac", c.fault);
    Error e = Await(n.p->Seek(1.5));
    // Either the seek found another way, or the track plays on where it was
    // with the error shown; the queue never moves on by itself.
    PlayerState s = n.p->State();
    EXPECT_EQ(s.index, 0);
    EXPECT_TRUE(s.playing) << e.Text();
    if (e.ok()) {
      EXPECT_GE(s.elapsed, 1s);
    } else {
      EXPECT_EQ(s.err.Text(), e.Text());
    }
    TestAudio::Pump pump(n.audio, 441 * 10);
    EXPECT_TRUE(WaitUntil([&] { return n.Index() == 1; }, 10s)) << "the track never played to its end";
  }
}

TEST(Faults, RemoveDuringAnOpeningPlayPlaysTheChosenSong) {
  Net n;
  n.p->SetQueue({MakeSong("a"), MakeSong("b"), MakeSong("c")}, false);
  n.server.SetLatency(200ms);
  OutcomePtr o = n.p->Play(2);
  n.p->Remove(0);
  EXPECT_TRUE(Await(o).ok());
  EXPECT_TRUE(n.Playing("c"));
  EXPECT_EQ(n.Index(), 1);
}

TEST(Faults, TheServersOwnErrorShowsAsSuch) {
  for (K kind : {K::kEnvelopeJSON, K::kEnvelopeXML}) {
    Net n;
    n.media.SetFault("x", StreamFault{.kind = kind});
    n.p->SetQueue({MakeSong("x")}, false);
    Error e = Await(n.p->Play(0));
    EXPECT_EQ(e.Text(), "stream: subsonic error 70: Song not found");
    EXPECT_NE(e.As<subsonic::Error>(), nullptr);
    EXPECT_EQ(n.p->State().err.Text(), e.Text());
  }
}

// --- reports ---

TEST(Faults, HangingReportsAreBounded) {
  // Declared before the server, which uses them until it stops.
  std::atomic<int> inside{0}, most{0};
  Net n;
  n.server.Handle("/rest/scrobble", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    n.server.SleepUnlessStopped(20s);
    inside--;
    res.status = 200;
  });
  n.p->SetScrobbler(std::shared_ptr<const subsonic::Client>(n.client));
  n.p->SetQueue({MakeSong("a"), MakeSong("b"), MakeSong("c")}, false);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(Await(n.p->Play(i % 3)).ok());
  EXPECT_TRUE(WaitUntil([&] { return inside == 2; }));
  EXPECT_LE(most, 2) << "reports in flight at once";
  auto t0 = std::chrono::steady_clock::now();
  n.p->Close();
  EXPECT_LT(Millis(std::chrono::steady_clock::now() - t0), 1s);
  EXPECT_EQ(n.p->ReportsInFlight(), 0);
}

// The child's part of the exit test: a report hangs on the server while
// the player is closed and the process ends at once. Disabled, so that only
// ExitRightAfterCloseWithReportsInFlight runs it, in a process of its own.
TEST(Faults, DISABLED_ExitChild) {
  if (!std::getenv("BL_EXIT_CHILD")) FAIL() << "run only by ExitRightAfterCloseWithReportsInFlight";
  std::srand(static_cast<unsigned>(std::atoi(std::getenv("BL_EXIT_SEED") ? std::getenv("BL_EXIT_SEED") : "0")));
  // The parent made the file once; making it again in every child is slow.
  Media files;
  files.mp3 = bl::testing::ReadFile(std::getenv("BL_EXIT_MP3"));
  Net n(5s, files);
  n.server.Handle("/rest/scrobble", [&](const httplib::Request&, httplib::Response& res) {
    n.server.SleepUnlessStopped(std::chrono::milliseconds(std::rand() % 400));
    res.set_content(FakeServer::FailedBody(0, "x"), "application/json");
  });
  n.p->SetScrobbler(std::shared_ptr<const subsonic::Client>(n.client));
  n.p->SetQueue({Song{"a", "a", "", "", 1s}, MakeSong("b")}, false);
  ASSERT_TRUE(Await(n.p->Play(0)).ok());
  TestAudio::Pump pump(n.audio, 441 * 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 50));
  n.p->Close();
  // Tells the parent the child really got this far: a filter that matched
  // nothing would exit cleanly too.
  std::ofstream(std::getenv("BL_EXIT_MARK")) << "closed";
}

TEST(Faults, ExitRightAfterCloseWithReportsInFlight) {
  bl::testing::TempDir dir;
  {
    std::ofstream f(dir / "a.mp3", std::ios::binary);
    f << GetMedia().mp3;
  }
  int crashes = 0;

  for (int i = 0; i < 21; i++) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> env = {"BL_EXIT_CHILD=1", "BL_EXIT_SEED=" + std::to_string(i),
                                    "BL_EXIT_MP3=" + (dir / "a.mp3").string(),
                                    "BL_EXIT_MARK=" + (dir / fmt::format("closed-{}", i)).string()};
    for (char** e = ::environ; *e; e++) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=Faults.DISABLED_ExitChild",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(devnull, 1);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(devnull);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) crashes++;
    EXPECT_TRUE(clean) << "run " << i << ": status " << status;
    EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("closed-{}", i))) << "run " << i << " never reached Close";
  }
  EXPECT_EQ(crashes, 0);
}

}  // namespace
}  // namespace bl::player
