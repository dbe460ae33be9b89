#include "core/task_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bl {
namespace {

// Stands in for the event loop: delivered results wait here until the test
// runs them.
class FakeLoop {
 public:
  TaskRunner::Deliver Deliver() {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  void WaitForDelivered(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.size() >= n; });
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  void RunAll() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lk(mu_);
      q.swap(queue_);
    }
    for (auto& fn : q) fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// A latch the jobs can wait on without a clock.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts the worker threads that have ended: a job touches its thread's
// marker, whose destructor runs as that thread exits.
std::atomic<int> threads_ended{0};
struct ThreadEndMarker {
  bool touched = false;
  ~ThreadEndMarker() {
    if (touched) ++threads_ended;
  }
};
thread_local ThreadEndMarker end_marker;

TEST(TaskRunner, ResultsOfPlainJobsRunOnTheDeliveringThread) {
  FakeLoop loop;
  TaskRunner runner(Context::Background(), 2, loop.Deliver());
  std::vector<int> got;  // touched only by the test thread
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runner.Submit([&got, i](const Context&) { return [&got, i] { got.push_back(i); }; }));
  }
  ASSERT_TRUE(runner.Submit([](const Context&) { return std::function<void()>(); }));  // nothing to deliver
  loop.WaitForDelivered(10);
  loop.RunAll();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TaskRunner, WorkersRunJobsSideBySide) {
  // Each job waits for the other: with two workers both finish.
  TaskRunner runner(Context::Background(), 2);
  Gate a, b, both;
  std::atomic<int> done{0};
  auto finish = [&] {
    if (++done == 2) both.Open();
  };
  runner.Submit([&](const Context&) {
    a.Open();
    b.Wait();
    finish();
    return std::function<void()>();
  });
  runner.Submit([&](const Context&) {
    b.Open();
    a.Wait();
    finish();
    return std::function<void()>();
  });
  both.Wait();  // with one worker this would never return
  EXPECT_EQ(done.load(), 2);
}

TEST(TaskRunner, WithoutDeliverResultsRunOnTheWorker) {
  std::atomic<bool> ran{false};
  std::thread::id worker, runs_on;
  {
    TaskRunner runner(Context::Background(), 1);
    Gate done;
    runner.Submit([&](const Context&) {
      worker = std::this_thread::get_id();
      return [&] {
        runs_on = std::this_thread::get_id();
        ran = true;
        done.Open();
      };
    });
    done.Wait();
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(worker, runs_on);
}

TEST(TaskRunner, ANewJobInTheSlotCancelsTheRunningOneAndOnlyTheNewResultRuns) {
  FakeLoop loop;
  TaskRunner runner(Context::Background(), 2, loop.Deliver());
  Gate first_started;
  std::atomic<bool> first_saw_cancel{false};
  std::vector<std::string> ran;
  runner.SubmitInSlot("search", [&](const Context& ctx) {
    first_started.Open();
    ctx.Wait();  // a request stalled on the server
    first_saw_cancel = ctx.Canceled();
    return [&] { ran.push_back("first"); };
  });
  first_started.Wait();
  runner.SubmitInSlot("search", [&](const Context&) { return [&] { ran.push_back("second"); }; });
  runner.Submit([&](const Context&) { return [&] { ran.push_back("other"); }; });  // not in the slot
  // The cancelled first job still hands a result back; the runner drops it.
  while (loop.Pending() < 2 || !first_saw_cancel) {
    loop.WaitForDelivered(2);
    std::this_thread::yield();
  }
  loop.RunAll();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "second"}));
  EXPECT_TRUE(first_saw_cancel);
}

TEST(TaskRunner, AResultDeliveredBeforeTheNewerJobWasSubmittedNeverRuns) {
  FakeLoop loop;
  TaskRunner runner(Context::Background(), 1, loop.Deliver());
  std::vector<std::string> ran;
  runner.SubmitInSlot("album", [&](const Context&) { return [&] { ran.push_back("old"); }; });
  runner.SubmitInSlot("tracks", [&](const Context&) { return [&] { ran.push_back("tracks"); }; });
  loop.WaitForDelivered(2);  // both results wait on the loop
  Gate release;
  runner.SubmitInSlot("album", [&](const Context&) {
    release.Wait();
    return [&] { ran.push_back("new"); };
  });
  loop.RunAll();  // the old album result is stale now; another slot's is not
  EXPECT_EQ(ran, (std::vector<std::string>{"tracks"}));
  release.Open();
  loop.WaitForDelivered(1);
  loop.RunAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"tracks", "new"}));
}

TEST(TaskRunner, AQueuedJobReplacedInItsSlotNeverRuns) {
  FakeLoop loop;
  TaskRunner runner(Context::Background(), 1, loop.Deliver());
  Gate busy;
  runner.Submit([&](const Context&) {
    busy.Wait();  // holds the only worker
    return std::function<void()>();
  });
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) {
    runner.SubmitInSlot("next", [&](const Context&) {
      ++runs;
      return std::function<void()>();
    });
  }
  busy.Open();
  runner.Shutdown();
  // Shutdown drops what is still queued, so the last one may not have run
  // either; the four replaced ones never do.
  EXPECT_LE(runs.load(), 1);
}

TEST(TaskRunner, ShutdownCancelsRunningJobsDropsQueuedOnesAndJoins) {
  threads_ended = 0;
  FakeLoop loop;
  auto held = std::make_shared<int>(0);
  std::atomic<int> started{0}, saw_cancel{0}, queued_ran{0};
  Gate both_started;
  {
    TaskRunner runner(Context::Background(), 2, loop.Deliver());
    for (int i = 0; i < 2; ++i) {
      runner.SubmitInSlot(i == 0 ? "a" : "b", [&, held](const Context& ctx) {
        end_marker.touched = true;
        if (++started == 2) both_started.Open();
        ctx.Wait();  // only cancellation ends it
        if (ctx.Canceled()) ++saw_cancel;
        return [held] { *held = 1; };
      });
    }
    for (int i = 0; i < 5; ++i) {
      runner.Submit([&, held](const Context&) {
        ++queued_ran;
        return std::function<void()>();
      });
    }
    both_started.Wait();
    EXPECT_EQ(threads_ended.load(), 0);
    runner.Shutdown();
    EXPECT_EQ(saw_cancel.load(), 2);
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(threads_ended.load(), 2);  // no worker outlives Shutdown
    EXPECT_EQ(held.use_count(), 1);      // nothing of the jobs is kept
    EXPECT_FALSE(runner.Submit([](const Context&) { return std::function<void()>(); }));
    EXPECT_FALSE(runner.SubmitInSlot("a", [](const Context&) { return std::function<void()>(); }));
    runner.Shutdown();  // idempotent; the destructor calls it a third time
  }
  loop.RunAll();
  EXPECT_EQ(*held, 0);  // results of cancelled jobs never ran after Shutdown
}

TEST(TaskRunner, ResultsWaitingOnTheLoopDoNotRunAfterShutdown) {
  FakeLoop loop;
  bool ran = false;
  auto runner = std::make_unique<TaskRunner>(Context::Background(), 1, loop.Deliver());
  runner->Submit([&](const Context&) { return [&] { ran = true; }; });
  loop.WaitForDelivered(1);
  runner.reset();  // the owner is gone; its results must not touch it
  loop.RunAll();
  EXPECT_FALSE(ran);
}

TEST(TaskRunner, CancellingTheParentCancelsTheJobs) {
  Context parent = Context::WithCancel(Context::Background());
  TaskRunner runner(parent, 1);
  Gate started;
  std::atomic<bool> saw_cancel{false};
  Gate done;
  runner.Submit([&](const Context& ctx) {
    started.Open();
    ctx.Wait();
    saw_cancel = ctx.Canceled();
    done.Open();
    return std::function<void()>();
  });
  started.Wait();
  parent.Cancel();
  done.Wait();
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskRunner, ConcurrentShutdownsAndSubmitsAreSafe) {
  for (int round = 0; round < 20; ++round) {
    FakeLoop loop;
    TaskRunner runner(Context::Background(), 3, loop.Deliver());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          runner.SubmitInSlot(t == 0 ? "x" : "y", [](const Context& ctx) {
            ctx.WaitFor(std::chrono::microseconds(50));
            return [] {};
          });
        }
      });
    }
    threads.emplace_back([&] { runner.Shutdown(); });
    threads.emplace_back([&] { runner.Shutdown(); });
    for (auto& t : threads) t.join();
    loop.RunAll();
  }
}

}  // namespace
}  // namespace bl
