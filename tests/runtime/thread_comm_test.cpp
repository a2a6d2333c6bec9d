// ctest-labels: tsan
#include "runtime/thread_comm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/async_job_mng.h"
#include "runtime/event_handler.h"
#include "runtime/qz_time.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::wait_until;

// Notes whether its callbacks see the soft timer off, i.e. the real clock.
struct CommProbe : call_handler {
  std::atomic<int> fired{0};
  std::atomic<int> saw_soft_timer{0};
  std::atomic<bool> throw_next{false};
  int handle_timeout(void*) override {
    fired.fetch_add(1);
    if (qz_get_soft_timer() != 0) saw_soft_timer.fetch_add(1);
    if (throw_next.exchange(false)) throw std::runtime_error("job failure");
    return 0;
  }
};

TEST(ThreadComm, OneMillisecondTickAndSoftClock) {
  qztest::LogCapture cap;
  CThreadComm comm;
  comm.open();
  CommProbe every_ms, every_10ms;
  every_10ms.throw_next = true;
  ASSERT_NE(comm.schedule_timer(&every_ms, "tick", 1), 0u);
  ASSERT_NE(comm.schedule_timer(&every_10ms, "commJob", 10), 0u);
  auto started = std::chrono::steady_clock::now();
  std::thread thread([&] { comm.run_loop(); });
  ASSERT_TRUE(wait_until([&] { return every_10ms.fired.load() >= 20; }));
  // Between passes the comm thread serves the cached clock (during one, its callbacks read
  // the real one).
  EXPECT_TRUE(wait_until([] { return qz_get_soft_timer() == 1; }));
  // A cached read never runs ahead of the real clock and lags it by about a tick.
  uint64_t worst_lag = 0;
  for (int i = 0; i < 200; ++i) {
    uint64_t cached = qz_clock();
    uint64_t real = qz_clock_ums() / 1000;
    ASSERT_LE(cached, real);
    worst_lag = std::max(worst_lag, real - cached);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  comm.close();
  thread.join();
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(worst_lag, 250u) << "a tick or so; a loaded machine may hold the comm thread back a while";
  EXPECT_EQ(qz_get_soft_timer(), 0) << "a stopped comm thread leaves the real clock";
  EXPECT_TRUE(cap.contains("ThreadComm quit!"));
  EXPECT_TRUE(cap.contains("ThreadComm::proc_timer,cache exception!!!!"));
  EXPECT_EQ(every_ms.saw_soft_timer.load(), 0) << "callbacks read the real clock";
  EXPECT_EQ(every_10ms.saw_soft_timer.load(), 0);
  // About ten 1 ms ticks per 10 ms timer on an idle machine; never more than the elapsed
  // milliseconds. The lower bounds are loose: a loaded machine stretches every tick.
  EXPECT_GE(every_ms.fired.load(), 2 * every_10ms.fired.load());
  EXPECT_GE(every_ms.fired.load(), elapsed_ms / 20);
  EXPECT_LE(every_ms.fired.load(), elapsed_ms + 1);
  EXPECT_LE(every_10ms.fired.load(), elapsed_ms / 10 + 1);
}

TEST(ThreadComm, QueueHasTwentySlots) {
  qztest::LogCapture cap;
  CThreadComm comm;
  comm.open();
  CommProbe probes[21];
  for (int i = 0; i < 20; ++i) EXPECT_NE(comm.schedule_timer(&probes[i], "t", 1000), 0u);
  EXPECT_EQ(comm.schedule_timer(&probes[20], "late", 1000), 0u);
  EXPECT_TRUE(cap.contains("Comm timer stlot is full!late"));
  comm.cancel_timer(&probes[0], "t");
  EXPECT_EQ(comm.timer_queue().size(), 19u);
}

struct Sleeper : call_handler {
  int us = 0;
  int handle_timeout(void*) override {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return 0;
  }
};

TEST(ThreadComm, SlowPassStartsTheNextAtOnce) {
  CThreadComm comm;
  comm.open();
  EXPECT_EQ(comm.run_once(), CThreadComm::kNoLimit) << "nothing scheduled: sleeps until woken";
  Sleeper slow;
  slow.us = 2000;
  comm.schedule_timer(&slow, "slow", 1);
  ASSERT_TRUE(qztest::wait_until([&] { return comm.run_once() == 0; })) << "timers that took 2 ms: no sleep";
  slow.us = 0;
  uint64_t wait = 0;
  ASSERT_TRUE(qztest::wait_until([&] { return (wait = comm.run_once()) != 0; }));
  EXPECT_LE(wait, CThreadComm::kTickUs) << "a quick pass sleeps the rest of the tick";
  qz_set_and_clear_soft_timer(0);
}

TEST(ThreadComm, SleepsUntilItsNextTimer) {
  CThreadComm comm;
  comm.open();
  Sleeper second;
  comm.schedule_timer(&second, "sysLogSyn", 1000);
  uint64_t wait = comm.run_once();
  EXPECT_LE(wait, 1000000u) << "until the 1 s timer is due";
  EXPECT_GT(wait, 900000u) << "not a 1 ms tick";
  qz_set_and_clear_soft_timer(0);
}

// Runs its job and notes when (qz_clock) and in which pass of the comm thread.
struct StampedJob {
  const CThreadComm* comm = nullptr;
  std::atomic<uint64_t> ran_at{0};
  std::atomic<uint64_t> pass{0};
  static uint32_t work(void* arg) {
    StampedJob* j = static_cast<StampedJob*>(arg);
    if (j->comm != nullptr) j->pass = j->comm->passes();
    j->ran_at = qz_clock();
    return 0;
  }
};

// With no job queued, the 10 ms job timer does not wake the comm thread; a pushed job wakes
// it at once, and jobs queued together still run one per 10 ms tick.
TEST(ThreadComm, IdleJobTimerSleepsUntilAJobArrives) {
  CThreadComm comm;
  comm.open();
  CAsyncJobMng jobs;
  ASSERT_NE(comm.schedule_timer(&jobs, "commJob", 10), 0u);
  std::thread thread([&] { comm.run_loop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t before = comm.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(comm.passes() - before, 2u) << "no job: no 10 ms passes";

  StampedJob one;
  uint64_t pushed = qz_clock();
  jobs.push_job(&StampedJob::work, nullptr, &one, 60000);
  ASSERT_TRUE(wait_until([&] { return one.ran_at.load() != 0; })) << "nothing else would ever wake it";
  EXPECT_LT(one.ran_at.load() - pushed, 200u);

  StampedJob three[3];
  for (StampedJob& j : three) {
    j.comm = &comm;
    jobs.push_job(&StampedJob::work, nullptr, &j, 60000);
  }
  ASSERT_TRUE(wait_until([&] { return three[2].ran_at.load() != 0; }));
  // The first on the wake-up, the others on the next ticks of the timer's grid: one job a
  // pass, the last a whole tick after the first (a late tick on a loaded machine may come
  // closer to the one after it, which keeps its place on the grid).
  EXPECT_LT(three[0].pass.load(), three[1].pass.load()) << "one job per pass";
  EXPECT_LT(three[1].pass.load(), three[2].pass.load()) << "one job per pass";
  EXPECT_GE(three[2].ran_at.load() - three[0].ran_at.load(), 9u) << "a whole tick between the first and the last";
  comm.close();
  thread.join();
  EXPECT_EQ(jobs.count(), 0);
}

TEST(ThreadComm, JobsFromSeveralThreadsRunOnceEach) {
  qztest::LogCapture cap;
  CThreadComm comm;
  comm.open();
  CAsyncJobMng jobs;
  ASSERT_NE(comm.schedule_timer(&jobs, "commJob", 10), 0u);
  std::thread thread([&] { comm.run_loop(); });

  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  struct Job {
    std::atomic<int> runs{0};
    std::atomic<int> completions{0};
    std::atomic<uint32_t> result{0};
    uint32_t id = 0;
  };
  static Job table[kThreads * kEach];
  auto work = [](void* arg) -> uint32_t {
    Job* job = static_cast<Job*>(arg);
    job->runs.fetch_add(1);
    return job->id * 3 + 1;
  };
  auto done = [](void* arg, uint32_t result) {
    Job* job = static_cast<Job*>(arg);
    job->result = result;
    job->completions.fetch_add(1);
  };
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Job& job = table[t * kEach + i];
        job.id = uint32_t(t * kEach + i);
        jobs.push_job(work, done, &job, 60000);
      }
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(wait_until([&] {
    for (const Job& j : table) {
      if (j.completions.load() == 0) return false;
    }
    return true;
  }));
  comm.close();
  thread.join();
  for (const Job& j : table) {
    EXPECT_EQ(j.runs.load(), 1) << j.id;
    EXPECT_EQ(j.completions.load(), 1) << j.id;
    EXPECT_EQ(j.result.load(), j.id * 3 + 1) << j.id;
  }
  EXPECT_EQ(jobs.count(), 0);
}

}  // namespace
