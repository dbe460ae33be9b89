/*
 * Exercises the player against a fake stream source and audio that is consumed only when a test
 * pulls it, so position, sound and errors can be checked without a device or network. A Rig wires
 * the source, the audio and a change counter to one player. Tests queue songs, issue a command,
 * wait for its outcome with Await, then read a State snapshot or the counts kept by the fakes.
 * Faults and latencies set on the source must be in place before the request they are meant to
 * hit. The position and threshold tests skip the Rig and check the arithmetic directly.
 */
#include "player/player.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace bl::player {
namespace {

using namespace testing;

// A player over the fake endpoint and test-pulled audio, with a change
// counter.
struct Rig {
  // manual_ticks: no ticker; the test calls Tick with a clock of its own.
  explicit Rig(bool with_long = false, bool manual_ticks = false) : media(GetMedia(with_long)) {
    src = std::make_shared<FakeSource>();
    // All three ids share the same file, so tests tell these tracks apart by song id and not by
    // sound.
    for (const char* id : {"a", "b", "c"}) src->Put(id, media.mp3);
    src->Put("flac", media.flac_seek);
    src->Put("flacplain", media.flac_plain);
    if (with_long) src->Put("long", media.mp3_long);
    Player::Options o;
    o.audio = audio.Factory();
    // With the ticker off, rounds of the control task come from Rig::Tick, and the player reads
    // the same test clock. Time limits inside the player then depend on clock_ms and not on how
    // long the test really takes.
    o.ticker = !manual_ticks;
    if (manual_ticks) o.clock = [this] { return Now(); };
    p = Player::NewWith(ctx, src, o);
    p->OnChange([this] { changes++; });
  }
  // Close runs while the members still exist. They are destroyed in reverse order, changes before
  // p, so without it a running player could still call back into a counter that is gone.
  ~Rig() { p->Close(); }

  std::chrono::steady_clock::time_point Now() const {
    // The counter holds milliseconds: the starting value of 1'000'000 is 1000 s after the clock's
    // epoch, and Tick(501ms) moves it to 1000.501 s.
    return std::chrono::steady_clock::time_point(clock_ms.load() * 1ms);
  }
  // Moves the test's clock on and runs one round of the control task.
  void Tick(std::chrono::milliseconds d = 250ms) {
    // The clock moves first, so the time passed to Tick and the time the player reads for itself
    // agree. Tick(0ms) runs a round with no time gone by.
    clock_ms += d.count();
    p->Tick(Now());
  }
  // Waits until every report has been sent.
  void SettleReports() {
    EXPECT_TRUE(WaitUntil([&] { return p->ReportsInFlight() == 0; }));
  }
  // Waits until the chosen entry plays (or failed to start).
  bool Playing(const std::string& id) {
    // The conditions are read from one snapshot, so they cannot mix two moments, and the optional
    // song is checked before it is dereferenced. An entry that fails to start never satisfies
    // them, which gives false once the wait runs out.
    return WaitUntil([&] {
      PlayerState s = p->State();
      return s.playing && s.song && s.song->id == id;
    });
  }

  void Queue(std::vector<Song> songs) {
    p->SetQueue(songs, false);
    // Reset after SetQueue, so that its own notification is not counted and a test sees only what
    // its later commands cause.
    changes = 0;
  }
  std::vector<Song> ABC() { return {MakeSong("a"), MakeSong("b"), MakeSong("c")}; }
  int Index() { return p->State().index; }

  const Media& media;
  std::atomic<int64_t> clock_ms{1'000'000};
  Context ctx;
  std::shared_ptr<FakeSource> src;
  TestAudio audio;
  std::shared_ptr<Player> p;
  // Atomic because notifications can arrive on the player's threads while the test reads or resets
  // the count.
  std::atomic<int> changes{0};
};

// The outcome of a command, once it is known.
Error Await(const OutcomePtr& o) {
  // Polling first turns a command that hangs into a test failure with a message. Once Done holds,
  // Wait only hands over the stored result.
  EXPECT_TRUE(WaitUntil([&] { return o->Done(); })) << "the command never completed";
  return o->Wait(Context());
}

// The position once the reading thread has filled the audio player's
// buffer and nothing is pulled: a read that has been counted but not yet
// buffered would show as up to one read ahead.
int64_t Settled(Player& p) {
  // No real position is -1, so at least two readings are taken and two equal ones, 20 ms apart,
  // end the loop. With a pump still running the value keeps moving; after 200 rounds, about 4 s,
  // the last reading is returned as it is.
  int64_t last = -1;
  for (int i = 0; i < 200; i++) {
    std::this_thread::sleep_for(20ms);
    int64_t now = p.State().elapsed.count();
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST(Player, NewPlayerIsIdle) {
  Rig r;
  PlayerState s = r.p->State();
  EXPECT_FALSE(s.song);
  // -1 means that nothing is chosen; 0 would be the first entry.
  EXPECT_EQ(s.index, -1);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.elapsed.count(), 0);
  EXPECT_EQ(s.duration.count(), 0);
  EXPECT_EQ(s.volume, 1);
  EXPECT_EQ(s.queue_length, 0);
  EXPECT_TRUE(s.err.ok());
  EXPECT_TRUE(r.p->Queue().empty());
}

TEST(Player, PlayOutsideTheQueueChangesNothing) {
  Rig r;
  r.Queue(r.ABC());
  // These are the positions just outside a queue of three. Both must be refused before anything is
  // requested, chosen or announced.
  for (int i : {-1, 3}) {
    EXPECT_EQ(Await(r.p->Play(i)).Text(), "no such queue entry");
  }
  EXPECT_EQ(r.changes, 0);
  EXPECT_EQ(r.Index(), -1);
  EXPECT_EQ(r.src->RequestCount(), 0u);
}

TEST(Player, PlayStartsTheEntryAndNotifies) {
  Rig r;
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(1)).ok());
  PlayerState s = r.p->State();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.playing);
  ASSERT_TRUE(s.song);
  EXPECT_EQ(s.song->id, "b");
  EXPECT_EQ(s.duration, 3s);
  // A lower bound, because the ticker also notifies while a track plays.
  EXPECT_GE(r.changes, 1);
  // The two counts differ: Sounding falls to 0 on a pause or at the end of the audio, while Live
  // falls only when the track itself is dropped.
  EXPECT_EQ(r.audio.Sounding(), 1);
  EXPECT_EQ(r.audio.Live(), 1);
}

TEST(Player, StepWrapsAroundAtBothEnds) {
  struct Case {
    int from;  // -1: nothing chosen
    bool next;
    int want;
  };
  // With three entries, next from 2 wraps to 0 and previous from 0 wraps to 2. With nothing chosen
  // both directions start at entry 0, so previous from -1 does not go to the last entry.
  for (const Case& c : {Case{2, true, 0}, Case{0, false, 2}, Case{-1, true, 0}, Case{-1, false, 0}, Case{0, true, 1},
                        Case{2, false, 1}}) {
    Rig r;
    r.Queue(r.ABC());
    if (c.from >= 0) {
      ASSERT_TRUE(Await(r.p->Play(c.from)).ok());
    }
    if (c.next) {
      r.p->Next();
    } else {
      r.p->Prev();
    }
    // The index is read without waiting: a step chooses the new entry at once, while its stream
    // opens in the background and is awaited on the next line.
    EXPECT_EQ(r.Index(), c.want) << "from " << c.from << (c.next ? " next" : " prev");
    EXPECT_TRUE(r.Playing(r.ABC()[static_cast<size_t>(c.want)].id));
    EXPECT_EQ(r.audio.Live(), 1) << "the previous track was not dropped";
  }
  // On an empty queue a step has nowhere to go, so it leaves the index at -1 and does not notify.
  Rig empty;
  empty.p->Next();
  empty.p->Prev();
  EXPECT_EQ(empty.Index(), -1);
  EXPECT_EQ(empty.changes, 0);
}

TEST(Player, AdvancesWhenTheLastTrackPlaysOutAndWrapsToTheFirst) {
  Rig r;
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(2)).ok());
  TestAudio::Pump pump(r.audio, 441 * 20);  // twenty times real time
  ASSERT_TRUE(WaitUntil([&] { return r.Index() == 0; }, 10s)) << "the queue did not move on";
  // Zero is allowed as well as one, since the index moves before the next track has finished
  // opening.
  EXPECT_LE(r.audio.Live(), 1);
}

TEST(Player, ControlTaskNotifiesOnlyWhilePlaying) {
  // Without the ticker no round runs unasked, which is what makes the exact counts below possible.
  Rig r(false, true);
  r.Queue(r.ABC());
  for (int i = 0; i < 3; i++) r.Tick();
  EXPECT_EQ(r.changes, 0) << "idle";
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.p->Toggle();
  // Toggle notifies too, so the count is cleared after it and covers the three rounds alone.
  r.changes = 0;
  for (int i = 0; i < 3; i++) r.Tick();
  EXPECT_EQ(r.changes, 0) << "paused";
  r.p->Toggle();
  r.changes = 0;
  for (int i = 0; i < 3; i++) r.Tick();
  EXPECT_EQ(r.changes, 3) << "playing: every tick";
  EXPECT_EQ(r.Index(), 0) << "nothing pulled the track, yet it did not count as ended";
}

TEST(Player, AnEndedTrackMovesOnOnlyAfterTheGrace) {
  Rig r(false, true);
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.p->Toggle();
  r.p->Toggle();
  // A track told to play that is not playing has ended, once it has been
  // installed for more than half a second.
  ASSERT_TRUE(WaitUntil([&] { return r.audio.Sounding() == 1; }));
  TestAudio::Pump pump(r.audio, 441 * 20);
  ASSERT_TRUE(WaitUntil([&] { return r.audio.Sounding() == 0; }));
  // The test clock has not moved since Play, so the track counts as installed for 0 ms although
  // its audio has already run out.
  r.Tick(0ms);
  EXPECT_EQ(r.Index(), 0) << "within the grace";
  // 501 ms is just over the half second, so this round takes the silent track as ended and chooses
  // the next entry.
  r.Tick(501ms);
  EXPECT_EQ(r.Index(), 1);
  EXPECT_TRUE(r.Playing("b"));
}

TEST(Player, RemoveCases) {
  struct Case {
    int chosen;  // -1: nothing chosen
    int remove;
    int want_index;
    std::string want_playing;  // "" for none
    std::vector<std::string> want_queue;
    bool notified;
  };
  // Positions 5 and -1 lie outside the queue, so nothing is removed and nobody is notified. In the
  // last case an entry goes while nothing is chosen, which must not start a song.
  for (const Case& c : {
           Case{2, 0, 1, "c", {"b", "c"}, true},  // before the chosen: same song, position lowered
           Case{1, 1, 1, "c", {"a", "c"}, true},  // the chosen: the next moves into its place
           Case{2, 2, 1, "b", {"a", "b"}, true},  // the chosen and last: the new last
           Case{0, 2, 0, "a", {"a", "b"}, true},  // after the chosen
           Case{0, 5, 0, "a", {"a", "b", "c"}, false},
           Case{0, -1, 0, "a", {"a", "b", "c"}, false},
           Case{-1, 1, -1, "", {"a", "c"}, true},
       }) {
    SCOPED_TRACE("chosen " + std::to_string(c.chosen) + " remove " + std::to_string(c.remove));
    Rig r;
    r.Queue(r.ABC());
    if (c.chosen >= 0) {
      ASSERT_TRUE(Await(r.p->Play(c.chosen)).ok());
    }
    r.changes = 0;
    r.p->Remove(c.remove);
    // A removal that hits the chosen entry starts another song in the background, so the test
    // waits for it before taking the snapshot.
    if (!c.want_playing.empty()) {
      EXPECT_TRUE(r.Playing(c.want_playing));
    }
    PlayerState s = r.p->State();
    EXPECT_EQ(s.index, c.want_index);
    if (c.want_playing.empty()) {
      EXPECT_FALSE(s.playing);
    }
    std::vector<std::string> q;
    for (auto& song : r.p->Queue()) q.push_back(song.id);
    EXPECT_EQ(q, c.want_queue);
    EXPECT_EQ(r.changes > 0, c.notified);
    EXPECT_LE(r.audio.Sounding(), 1);
  }
  // Removing the only entry leaves nothing to move into its place: the choice is undone and the
  // audio is dropped.
  Rig only;
  only.Queue({MakeSong("a")});
  ASSERT_TRUE(Await(only.p->Play(0)).ok());
  only.p->Remove(0);
  EXPECT_EQ(only.Index(), -1);
  EXPECT_TRUE(only.p->Queue().empty());
  EXPECT_EQ(only.audio.Live(), 0);
}

TEST(Player, ErrorsAreKeptAndCleared) {
  Rig r;
  r.src->Put("bad", r.media.mp3, Fault{.status = 500});
  r.Queue({MakeSong("a"), MakeSong("bad")});
  Error e = Await(r.p->Play(1));
  EXPECT_EQ(e.Text(), "stream failed: HTTP 500 Internal Server Error");
  PlayerState s = r.p->State();
  ASSERT_TRUE(s.song) << "a failed start shows the failed entry";
  EXPECT_EQ(s.song->id, "bad");
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.err.Text(), e.Text());
  EXPECT_GE(r.changes, 1);

  // None of these commands may clear the error. Remove(2) takes out the song just added, and Clear
  // empties the queue while the error stays in the state.
  r.p->Toggle();
  r.p->SetVolume(0.5);
  r.p->Add({MakeSong("c")});
  r.p->Remove(2);
  r.p->Clear();
  EXPECT_EQ(r.p->State().err.Text(), e.Text()) << "only Play, SetQueue and a seek clear the error";

  r.Queue({MakeSong("bad"), MakeSong("a")});
  EXPECT_TRUE(r.p->State().err.ok()) << "SetQueue clears the error";
  // SetQueue has just cleared the error, so this failing start provides a new one for the
  // successful Play(1) to clear.
  EXPECT_FALSE(Await(r.p->Play(0)).ok());
  EXPECT_TRUE(Await(r.p->Play(1)).ok());
  EXPECT_TRUE(r.p->State().err.ok()) << "Play clears the error";
}

TEST(Player, ClearStopsAndSetQueueStarts) {
  Rig r;
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(1)).ok());
  r.p->Clear();
  EXPECT_EQ(r.audio.Live(), 0);
  EXPECT_EQ(r.Index(), -1);
  EXPECT_EQ(r.p->State().queue_length, 0);
  r.changes = 0;
  r.p->SetQueue(r.ABC(), true);
  EXPECT_EQ(r.Index(), 0);
  EXPECT_TRUE(r.Playing("a"));
  EXPECT_GE(r.changes, 1);
  // Asking for playback with an empty list starts nothing and ends like Clear: no chosen entry and
  // no audio.
  r.p->SetQueue({}, true);
  EXPECT_EQ(r.Index(), -1);
  EXPECT_EQ(r.audio.Live(), 0);
}

TEST(Player, ToggleAndVolume) {
  Rig r;
  r.Queue(r.ABC());
  r.p->Toggle();
  EXPECT_EQ(r.changes, 0) << "Toggle with nothing open";
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.p->Toggle();
  EXPECT_FALSE(r.p->State().playing);
  EXPECT_EQ(r.audio.Sounding(), 0);
  r.p->Toggle();
  EXPECT_TRUE(r.p->State().playing);
  EXPECT_EQ(r.audio.Sounding(), 1);

  struct Case {
    double v, want;
  };
  // The volume is clamped to the range 0 to 1: 1.3 becomes 1, -0.2 becomes 0 and 0.45 is kept. The
  // first case expects a notification although the volume was already 1.
  for (const Case& c : {Case{1.3, 1}, Case{-0.2, 0}, Case{0.45, 0.45}}) {
    r.changes = 0;
    r.p->SetVolume(c.v);
    EXPECT_EQ(r.p->State().volume, c.want);
    EXPECT_EQ(r.changes, 1);
  }
}

TEST(Player, OverlappingPlaysLeaveOneTrackSounding) {
  for (int round = 0; round < 5; round++) {
    Rig r;
    r.Queue(r.ABC());
    // The delay keeps the first open in flight long enough for the second Play to overlap it.
    r.src->SetLatency(30ms);
    OutcomePtr o1, o2;
    std::thread t1([&] { o1 = r.p->Play(1); });
    std::thread t2([&] { o2 = r.p->Play(1); });
    t1.join();
    t2.join();
    Error e1 = Await(o1), e2 = Await(o2);
    // Comparing the two booleans with != is an exclusive or: exactly one command is superseded.
    // Which one depends on how the threads are scheduled, so the test does not name it.
    EXPECT_TRUE(e1.Is(ErrSuperseded) != e2.Is(ErrSuperseded)) << e1.Text() << " / " << e2.Text();
    EXPECT_TRUE(e1.ok() || e2.ok());
    EXPECT_EQ(r.audio.Sounding(), 1) << "round " << round;
    EXPECT_EQ(r.audio.Live(), 1) << "round " << round;
    EXPECT_EQ(r.Index(), 1);
  }
}

TEST(Player, APlayOvertakenByAnotherNeverSounds) {
  Rig r;
  r.Queue(r.ABC());
  r.src->SetLatency(10s);
  OutcomePtr slow = r.p->Play(0);
  ASSERT_TRUE(WaitUntil([&] { return r.src->RequestCount() == 1; })) << "the first open never started";
  // This must follow the wait above; lowered earlier, the latency could let the first open finish
  // quickly and there would be nothing to overtake.
  r.src->SetLatency(0ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Await(r.p->Play(2)).ok());
  // The limit lies well under the 10 s latency, so meeting it shows that the second Play did not
  // wait for the first open to run its course.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the overtaken open was not aborted";
  EXPECT_TRUE(Await(slow).Is(ErrSuperseded));
  EXPECT_EQ(r.Index(), 2);
  EXPECT_EQ(r.p->State().song->id, "c");
  EXPECT_EQ(r.audio.Live(), 1);
  // The one body still open belongs to the track now playing.
  EXPECT_EQ(r.src->OpenBodies(), 1) << "the overtaken stream was not closed";
}

TEST(Player, PlaybackErrorStopsOnTheEntry) {
  Rig r(false, true);
  // Cut in the middle of the audio of a FLAC stream (its decoder reports
  // read failures; a converted or MP3 chain may end quietly instead).
  r.src->Put("cut", r.media.flac_plain, Fault{.cut_at = static_cast<int64_t>(r.media.flac_plain.size() / 2)});
  r.Queue({MakeSong("a"), MakeSong("cut"), MakeSong("c")});
  ASSERT_TRUE(Await(r.p->Play(1)).ok());
  {
    TestAudio::Pump pump(r.audio, 441 * 10);
    // There is no ticker here, so the wait loop itself has to run the rounds of the control task.
    ASSERT_TRUE(WaitUntil([&] {
      r.Tick();
      return !r.p->State().err.ok();
    }));
  }
  PlayerState s = r.p->State();
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(s.err.Text().rfind("playback: ", 0), 0u) << s.err.Text();
  EXPECT_NE(s.err.Text().find("connection reset by peer"), std::string::npos) << s.err.Text();
  EXPECT_EQ(s.index, 1) << "the queue does not move on after an error";
  EXPECT_FALSE(s.playing);
  // Four rounds of 250 ms add a full second, more than the half-second grace, so a track mistaken
  // for ended would have moved the queue on by now.
  for (int i = 0; i < 4; i++) r.Tick();
  EXPECT_EQ(r.Index(), 1);
  EXPECT_EQ(r.audio.Live(), 0);
  EXPECT_EQ(r.src->OpenBodies(), 0);
  // The control task survived: the next track still advances by itself.
  ASSERT_TRUE(Await(r.p->Play(2)).ok());
  TestAudio::Pump pump(r.audio, 441 * 20);
  EXPECT_TRUE(WaitUntil([&] {
    r.Tick();
    return r.Index() == 0;
  }));
}

TEST(Player, CloseReturnsPromptlyInEveryState) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
  };
  std::vector<Case> cases = {
      {"idle", [](Rig&) {}},
      {"playing", [](Rig& r) { ASSERT_TRUE(Await(r.p->Play(0)).ok()); }},
      {"paused",
       [](Rig& r) {
         ASSERT_TRUE(Await(r.p->Play(0)).ok());
         r.p->Toggle();
       }},
      {"stalled",
       [](Rig& r) {
         r.src->Put("stall", r.media.mp3, Fault{.stall_at = 20000});
         r.Queue({MakeSong("stall")});
         ASSERT_TRUE(Await(r.p->Play(0)).ok());
         // The pump stops when this setup returns, so Close is timed with the stream still stalled
         // and nobody pulling audio.
         TestAudio::Pump pump(r.audio);
         ASSERT_TRUE(WaitUntil([&] { return r.src->Stalls() > 0; }));
       }},
      {"failed",
       [](Rig& r) {
         r.src->Put("cut", r.media.flac_plain, Fault{.cut_at = 10000});
         r.Queue({MakeSong("cut")});
         (void)Await(r.p->Play(0));
         TestAudio::Pump pump(r.audio);
         ASSERT_TRUE(WaitUntil([&] { return !r.p->State().err.ok(); }));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Queue(r.ABC());
    c.setup(r);
    auto t0 = std::chrono::steady_clock::now();
    r.p->Close();
    // In the stalled case this shows that Close breaks off a read that is blocked on the source.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(r.audio.Live(), 0);
    EXPECT_EQ(r.src->OpenBodies(), 0);
  }
}

TEST(Player, CloseEndsASeekWaitingOnAStalledStream) {
  Rig r;
  r.src->Put("stall", r.media.flac_seek, Fault{.stall_at = static_cast<int64_t>(r.media.flac_seek.size() / 2)});
  r.Queue({MakeSong("stall")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  OutcomePtr seek;
  {
    TestAudio::Pump pump(r.audio, 441 * 10);
    ASSERT_TRUE(WaitUntil([&] { return r.src->Stalls() > 0; }));
    // The seek is issued only once the source has stalled, so it meets a stream that delivers
    // nothing more.
    seek = r.p->Seek(0.5);
  }
  auto t0 = std::chrono::steady_clock::now();
  r.p->State();  // the player stays responsive meanwhile
  r.p->Close();
  // Close still completes the pending seek, with ErrSuperseded, so a caller waiting on the outcome
  // is not left hanging.
  EXPECT_TRUE(Await(seek).Is(ErrSuperseded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r.audio.Live(), 0);
  EXPECT_EQ(r.src->OpenBodies(), 0);
}

TEST(Player, StartingAndStoppingLeavesNothingBehind) {
  Rig r;
  r.Queue(r.ABC());
  // Warm up once so that lazily created things exist before counting.
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.p->Clear();
  r.Queue(r.ABC());
  // The baselines are taken with no track open, the same state the counts are compared in after
  // the loop.
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(Await(r.p->Play(i % 3)).ok());
    // Pulling on every seventh start and toggling on every fifth varies the state in which tracks
    // are replaced: untouched, partly pulled, paused, or both at once, as at i = 35.
    if (i % 7 == 0) r.audio.Pull(512);
    if (i % 5 == 0) r.p->Toggle();
  }
  r.p->Clear();
  EXPECT_EQ(r.audio.Live(), 0);
  EXPECT_EQ(r.src->OpenBodies(), 0);
  // Threads are given up to 5 s to wind down, while the descriptors below must already be back at
  // the baseline.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }, 5s))
      << CountEntries("/proc/self/task") << " threads, was " << threads;
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
}

// --- position and reports ---

class FixedAudio final : public audio::Player {
 public:
  // Reports a fixed amount of buffered audio, so that TrackElapsed can be checked with exact
  // numbers.
  explicit FixedAudio(int64_t buffered) : buffered_(buffered) {}
  int64_t BufferedSize() override { return buffered_; }
  Error Err() override { return Error(); }
  bool IsPlaying() override { return true; }
  void Pause() override {}
  void PauseAndStopReading() override {}
  void Play() override {}
  Result<int64_t> Seek(int64_t o, int) override { return o; }
  void SetVolume(double) override {}

 private:
  int64_t buffered_;
};

TEST(Position, TrackElapsed) {
  struct Case {
    int64_t base, counted, buffered, want;
  };
  // Elapsed is the base plus the bytes read but no longer buffered, at 176400 bytes a second
  // (44100 frames of 4 bytes). So 176400 counted with 88200 buffered adds 0.5 s to 30 s. More
  // buffered than counted gives 0 and not a negative time, and a single frame is 22675 ns, rounded
  // down.
  for (const Case& c :
       {Case{30'000'000'000, 88200, 88200, 30'000'000'000}, Case{30'000'000'000, 176400, 0, 31'000'000'000},
        Case{30'000'000'000, 176400, 88200, 30'500'000'000}, Case{0, 100, 400, 0}, Case{0, 4, 0, 22675}}) {
    BytesReader src(std::string(static_cast<size_t>(c.counted), '\0'));
    Track t;
    t.reader = std::make_shared<CountingReader>(src);
    std::string sink(static_cast<size_t>(c.counted), '\0');
    if (c.counted) {
      // The counter advances only through real reads, so the bytes are pulled through it before
      // the position is computed.
      ASSERT_EQ(t.reader->Read({reinterpret_cast<uint8_t*>(sink.data()), sink.size()}).n, sink.size());
    }
    t.player = std::make_unique<FixedAudio>(c.buffered);
    t.base = std::chrono::nanoseconds(c.base);
    EXPECT_EQ(TrackElapsed(t).count(), c.want) << c.counted << " counted, " << c.buffered << " buffered";
  }
}

TEST(Position, ScrobbleThreshold) {
  constexpr int64_t kS = 1'000'000'000;
  struct Case {
    int64_t d, want;
  };
  // The threshold is half the duration, capped at 240 s: 180 s gives 90 s, 479 s gives 239.5 s,
  // and 480 s and 600 s both give 240 s. Zero and negative durations give 0, and 3 ns rounds down
  // to 1.
  for (const Case& c : {Case{0, 0}, Case{-5 * kS, 0}, Case{180 * kS, 90 * kS}, Case{3, 1}, Case{480 * kS, 240 * kS},
                        Case{600 * kS, 240 * kS}, Case{479 * kS, 239 * kS + kS / 2}}) {
    EXPECT_EQ(ScrobbleThreshold(std::chrono::nanoseconds(c.d)).count(), c.want) << c.d;
  }
}

TEST(Reports, NowPlayingOnStartOnlyAndScrobbleAtHalf) {
  Rig r(true);
  auto sc = std::make_shared<FakeScrobbler>();
  r.p->SetScrobbler(sc);
  // The long file lasts 95 s; as a 180 s track its threshold is 90 s.
  Song song = MakeSong("long", 180);
  r.Queue({song, MakeSong("a")});

  // Stopped at 89 s: no scrobble. Nothing is pulled from the audio player,
  // so the position is exactly where the seek put it.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  ASSERT_TRUE(Await(r.p->Seek(89)).ok());
  EXPECT_EQ(Settled(*r.p), 89'000'000'000);
  // Pausing and resuming must not send a second now-playing report, so the pair adds nothing to
  // the list checked below.
  r.p->Toggle();
  r.p->Toggle();
  r.p->Next();
  ASSERT_TRUE(r.Playing("a"));
  r.SettleReports();
  auto reports = sc->Reports();
  ASSERT_EQ(reports.size(), 2u) << "now-playing for each start, nothing for seek, pause or resume";
  EXPECT_FALSE(reports[0].submission);
  EXPECT_EQ(reports[0].id, "long");
  EXPECT_GE(reports[0].t, before);
  EXPECT_FALSE(reports[1].submission);
  EXPECT_EQ(reports[1].id, "a");

  // Stopped at 90 s: scrobbled, with the time the entry started.
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // Settling first makes sure the last report in the list is the now-playing of this start, whose
  // time the scrobble must repeat.
  r.SettleReports();
  auto started = sc->Reports().back().t;
  // Exactly 90 s is enough, so the threshold is inclusive.
  ASSERT_TRUE(Await(r.p->Seek(90)).ok());
  r.p->Clear();
  r.SettleReports();
  reports = sc->Reports();
  // Two from the first part, one now-playing for the new start and one scrobble.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[3].submission);
  EXPECT_EQ(reports[3].id, "long");
  EXPECT_EQ(reports[3].t, started);
}

TEST(Reports, EveryWayOfStoppingScrobblesOnceAndZeroDurationNever) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> stop;
  };
  std::vector<Case> cases = {
      {"next", [](Rig& r) { r.p->Next(); }},
      {"play", [](Rig& r) { (void)r.p->Play(1); }},
      {"setqueue", [](Rig& r) { r.p->SetQueue({MakeSong("a")}, false); }},
      {"remove", [](Rig& r) { r.p->Remove(0); }},
      {"close", [](Rig& r) { r.p->Close(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto sc = std::make_shared<FakeScrobbler>();
    r.p->SetScrobbler(sc);
    // As a 4 s track its threshold is 2 s, so the seek to 2.5 s puts it past the mark before it is
    // stopped.
    r.Queue({MakeSong("a", 4), MakeSong("b")});
    ASSERT_TRUE(Await(r.p->Play(0)).ok());
    ASSERT_TRUE(Await(r.p->Seek(2.5)).ok());
    c.stop(r);
    // Stopping again must not scrobble the same track twice. It also ends an entry that the stop
    // has just started, which has played too little to count.
    r.p->Clear();
    r.SettleReports();
    EXPECT_EQ(sc->Count(true), 1);
  }
  Rig r;
  auto sc = std::make_shared<FakeScrobbler>();
  r.p->SetScrobbler(sc);
  r.Queue({MakeSong("a", 0), MakeSong("b")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // Without a duration the seek is refused, yet the track still plays to its end and the queue
  // moves on.
  EXPECT_EQ(Await(r.p->Seek(2)).Text(), "unknown track duration");
  TestAudio::Pump pump(r.audio, 441 * 20);
  ASSERT_TRUE(WaitUntil([&] { return r.Index() == 1; }));
  r.SettleReports();
  EXPECT_EQ(sc->Count(true), 0) << "a track without duration never scrobbles";
}

TEST(Reports, APlaybackErrorAfterHalfTheTrackStillScrobbles) {
  Rig r;
  auto sc = std::make_shared<FakeScrobbler>();
  r.p->SetScrobbler(sc);
  // About 2.2 s of a 3 s file arrive before the cut; as a 3.6 s track its
  // threshold is 1.8 s.
  r.src->Put("cut", r.media.flac_plain, Fault{.cut_at = static_cast<int64_t>(r.media.flac_plain.size() * 3 / 4)});
  r.Queue({Song{"cut", "Cut", "", "", 3600ms}});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  TestAudio::Pump pump(r.audio, 441 * 10);
  ASSERT_TRUE(WaitUntil([&] { return !r.p->State().err.ok(); }));
  r.SettleReports();
  EXPECT_EQ(sc->Count(true), 1);
}

TEST(Reports, WithoutScrobblerNothingIsSent) {
  Rig r;
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // 2 s is past half of a 3 s track, so leaving it would send a scrobble if a scrobbler were set.
  ASSERT_TRUE(Await(r.p->Seek(2)).ok());
  r.p->Next();
  EXPECT_TRUE(r.Playing("b"));
  EXPECT_EQ(r.p->ReportsInFlight(), 0);
}

// --- seeking ---

TEST(Seek, NothingPlayingAndClamping) {
  Rig r;
  EXPECT_EQ(Await(r.p->Seek(1)).Text(), "nothing playing");
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // A target before the start is clamped to 0 and still succeeds.
  ASSERT_TRUE(Await(r.p->Seek(-3)).ok());
  EXPECT_EQ(Settled(*r.p), 0);
  ASSERT_TRUE(Await(r.p->Seek(2)).ok());
  EXPECT_EQ(Settled(*r.p), 2'000'000'000);
  // Beyond the end: plays from the end, so the queue moves on.
  ASSERT_TRUE(Await(r.p->Seek(50)).ok());
  TestAudio::Pump pump(r.audio);
  EXPECT_TRUE(WaitUntil([&] { return r.Index() == 1; }, 3s));
}

TEST(Seek, InPlaceOnFlacWithSeekTable) {
  Rig r;
  r.Queue({MakeSong("flac")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // Forgets the request made by Play, so that what is left comes from the seek.
  r.src->ClearRequests();
  ASSERT_TRUE(Await(r.p->Seek(2.0)).ok());
  int64_t at = Settled(*r.p);
  EXPECT_LE(at, 2'000'000'000);
  EXPECT_GT(at, 1'500'000'000) << "lands on the start of the frame holding the target";
  ASSERT_GE(r.src->RequestCount(), 1u) << "in place: reconnects of the open range reader";
  for (auto& q : r.src->Requests()) EXPECT_GT(q.offset, 0) << "nothing is read from the start again";
  EXPECT_EQ(r.src->OpenBodies(), 1);
  EXPECT_TRUE(r.p->State().playing);
  // The next sound is the reference's sound at that position.
  BytesReader br(r.media.flac_seek);
  auto d = decode::NewPCMDecoderFromSeeker(br);
  ASSERT_TRUE(d.ok());
  auto ref = ReadAll(**d);
  ASSERT_TRUE(ref.ok());
  // Converts the position to a frame number: 1.9 s, for example, is frame 83790. Each frame holds
  // two samples, hence the factor 2 in the pointer below.
  int64_t frame = at * 44100 / 1'000'000'000;
  auto pulled = r.audio.Pull(100);
  std::vector<int16_t> got(pulled.begin(), pulled.end());
  const auto* want = reinterpret_cast<const int16_t*>(ref->data()) + frame * 2;
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 200, want));
}

TEST(Seek, ByReopenContinuesAtTheTargetToTheSample) {
  Rig r;
  r.Queue({MakeSong("a")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  {
    // The old stream is being read and played while seeking, so a read
    // racing the switch would show as lost sound.
    TestAudio::Pump pump(r.audio, 5);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Await(r.p->Seek(1.5)).ok());
    std::this_thread::sleep_for(50ms);
  }
  int64_t at = Settled(*r.p);
  ASSERT_GE(at, 1'500'000'000) << "the position went back before the target";
  // Positions are cut to whole nanoseconds, so rounding is needed: one frame played shows as 22675
  // ns, which converts to 0.99997 frames and would be truncated to 0.
  int64_t played = std::llround(static_cast<double>(at - 1'500'000'000) * 44100 / 1e9);
  // Also keeps the comparison inside the reference: 66150 + 44100 frames is less than the 132300
  // frames of a 3 s file.
  ASSERT_LT(played, 44100);
  BytesReader br(r.media.mp3);
  auto d = decode::NewPCMDecoderFromSeeker(br);
  ASSERT_TRUE(d.ok());
  auto ref = ReadAll(**d);
  ASSERT_TRUE(ref.ok());
  // 66150 is 1.5 s at 44100 frames a second; adding the frames played since gives the one due
  // next, at two samples a frame.
  const auto* want = reinterpret_cast<const int16_t*>(ref->data()) + (66150 + played) * 2;
  auto next = r.audio.Pull(64);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), want)) << "the sound is not the reference at the position shown";
}

TEST(Seek, ByReopenKeepsTheOldSoundUntilTheNewStreamIsReady) {
  Rig r;
  r.Queue({MakeSong("a"), MakeSong("b")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  TestAudio::Pump pump(r.audio, 20);  // a slow listener
  std::this_thread::sleep_for(50ms);
  // Set after Play has completed, so that only the open made by the seek is slow.
  r.src->SetLatency(300ms);
  OutcomePtr seek = r.p->Seek(2);
  std::this_thread::sleep_for(20ms);
  // The readings fall about 20 ms and 170 ms after the seek, both within the 300 ms the new stream
  // needs to open.
  int64_t e1 = r.p->State().elapsed.count();
  std::this_thread::sleep_for(150ms);
  int64_t e2 = r.p->State().elapsed.count();
  EXPECT_FALSE(seek->Done());
  EXPECT_GT(e2, e1) << "the old position keeps advancing while the new stream opens";
  // Staying under 1 s shows that the target of 2 s is not displayed before the switch.
  EXPECT_LT(e2, 1'000'000'000);
  EXPECT_EQ(r.audio.Sounding(), 1);
  ASSERT_TRUE(Await(seek).ok());
  EXPECT_GE(r.p->State().elapsed, 2s);
  EXPECT_EQ(r.src->OpenBodies(), 1) << "the old stream was not closed";
}

TEST(Seek, AReplacedTrackCleansUpAndSaysItWasReplaced) {
  // The first song seeks by reopening and the second in place, so both ways of seeking are
  // interrupted.
  for (const char* id : {"a", "flac"}) {
    SCOPED_TRACE(id);
    Rig r;
    r.Queue({MakeSong(id), MakeSong("b")});
    ASSERT_TRUE(Await(r.p->Play(0)).ok());
    r.src->SetLatency(10s);
    size_t before = r.src->RequestCount();
    OutcomePtr seek = r.p->Seek(1.5);
    ASSERT_TRUE(WaitUntil([&] { return r.src->RequestCount() > before; })) << "the seek never asked for its stream";
    // Lowered only once the seek's own request is waiting, so the seek stays stuck while the Play
    // below gets through.
    r.src->SetLatency(0ms);
    ASSERT_TRUE(Await(r.p->Play(1)).ok());
    EXPECT_TRUE(Await(seek).Is(ErrSuperseded));
    EXPECT_EQ(r.p->State().song->id, "b");
    EXPECT_TRUE(r.p->State().playing);
    EXPECT_EQ(r.audio.Live(), 1);
    EXPECT_EQ(r.src->OpenBodies(), 1);
    EXPECT_LT(r.p->State().elapsed, 1s) << "the new entry was touched by the seek";
  }
}

TEST(Seek, ResumesAPausedTrackAndClearsTheError) {
  Rig r;
  r.Queue(r.ABC());
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.p->Toggle();
  ASSERT_FALSE(r.p->State().playing);
  ASSERT_TRUE(Await(r.p->Seek(1)).ok());
  EXPECT_TRUE(r.p->State().playing);
  EXPECT_EQ(r.audio.Sounding(), 1);

  // A failed reopen is kept and shown, and the track stays as it was.
  r.src->SetFault("a", Fault{.status = 500});
  Error e = Await(r.p->Seek(2));
  EXPECT_EQ(e.Text(), "stream failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(r.p->State().err.Text(), e.Text());
  // The new stream is opened before the old track is given up, so a failed reopen leaves the old
  // one playing.
  EXPECT_TRUE(r.p->State().playing);
  r.src->SetFault("a", Fault{});
  ASSERT_TRUE(Await(r.p->Seek(2)).ok());
  EXPECT_TRUE(r.p->State().err.ok());
}

TEST(Seek, InPlaceFailureFallsBackToReopening) {
  Rig r;
  r.Queue({MakeSong("flac")});
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  r.src->ClearRequests();
  r.src->FailNext(1);  // the in-place reconnect fails; the reopen works
  ASSERT_TRUE(Await(r.p->Seek(1)).ok());
  // At least the failed reconnect and the reopen that replaced it.
  EXPECT_GE(r.src->RequestCount(), 2u);
  EXPECT_TRUE(r.p->State().playing);
  EXPECT_TRUE(r.p->State().err.ok());
  int64_t at = Settled(*r.p);
  // The same bounds as for a seek in place: the fallback also lands at or shortly before the
  // target.
  EXPECT_LE(at, 1'000'000'000);
  EXPECT_GT(at, 500'000'000);
  EXPECT_EQ(r.src->OpenBodies(), 1);
  EXPECT_EQ(r.audio.Sounding(), 1);
}

TEST(Seek, AFailedSeekNeverMovesTheQueueOn) {
  Rig r(false, true);
  r.Queue({MakeSong("flac"), MakeSong("a")});

  // In place and by reopening both fail, and the way back to where the
  // listener was works: the track plays on with the error shown.
  ASSERT_TRUE(Await(r.p->Play(0)).ok());
  // The two failures use up the attempt in place and the reopen, so the third request, which goes
  // back to the old position, succeeds.
  r.src->FailNext(2);
  Error e = Await(r.p->Seek(1));
  EXPECT_EQ(e.Text(), "stream failed: HTTP 500 Internal Server Error");
  PlayerState s = r.p->State();
  EXPECT_EQ(s.err.Text(), e.Text());
  EXPECT_TRUE(s.playing);
  EXPECT_LT(s.elapsed, 500ms) << "not where the listener was";
  EXPECT_EQ(r.src->OpenBodies(), 1);

  // Nothing works any more: the track stops on its entry with the error.
  r.src->FailNext(100);
  e = Await(r.p->Seek(1));
  EXPECT_EQ(e.Text(), "stream failed: HTTP 500 Internal Server Error");
  r.src->FailNext(0);
  // Each round moves the clock by 1 s, past the half-second grace, so a stopped track taken for an
  // ended one would advance the queue here.
  for (int i = 0; i < 4; i++) r.Tick(1s);
  s = r.p->State();
  EXPECT_EQ(s.index, 0) << "the queue moved on by itself";
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.err.Text(), e.Text());
  EXPECT_EQ(r.audio.Live(), 0);
  EXPECT_EQ(r.src->OpenBodies(), 0);
}

}  // namespace
}  // namespace bl::player
