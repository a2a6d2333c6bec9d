/*
 * Drives the job queue with a hand-set clock and reads from an event log which callbacks ran and
 * in what order. Each job carries an Arg that points to a Log, and work and done append to it. In
 * the fixture's tests time moves only when a test adds to g_now, and jobs advance when a test
 * calls handle_timeout.
 */
#include "runtime/async_job_mng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

struct Log {
  std::vector<std::string> events;
};

struct Arg {
  Log* log;
  std::string name;
  uint32_t result;
};

uint32_t work(void* a) {
  Arg* arg = static_cast<Arg*>(a);
  arg->log->events.push_back("run " + arg->name);
  return arg->result;
}

void done(void* a, uint32_t result) {
  Arg* arg = static_cast<Arg*>(a);
  // The signed cast makes the result 0xFFFFFFFE show up as -2 in the log.
  arg->log->events.push_back("done " + arg->name + " " + std::to_string(int32_t(result)));
}

class AsyncJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 5000;
    jobs.set_clock(fake_clock);
  }
  CAsyncJobMng jobs;
  Log log;
};

TEST_F(AsyncJobTest, OneJobPerTickWhileSeveralWaitInPushOrder) {
  Arg a{&log, "a", 1}, b{&log, "b", 2}, c{&log, "c", 3};
  jobs.push_job(work, done, &a, 1000);
  jobs.push_job(work, done, &b, 1000);
  jobs.push_job(work, done, &c, 1000);
  const std::vector<std::vector<std::string>> ticks = {
      {"run a", "done a 1"},
      {"run a", "done a 1", "run b", "done b 2"},
      {"run a", "done a 1", "run b", "done b 2", "run c", "done c 3"},
  };
  // The log is not cleared between ticks, so each row repeats the earlier events. The three ticks
  // add 30 in all against a timeout of 1000, so no job expires here.
  for (size_t i = 0; i < ticks.size(); ++i) {
    g_now += 10;
    EXPECT_EQ(jobs.handle_timeout(nullptr), 0);
    EXPECT_EQ(log.events, ticks[i]) << "tick " << i;
  }
  EXPECT_EQ(jobs.count(), 0);
  jobs.handle_timeout(nullptr);
  EXPECT_EQ(log.events.size(), 6u) << "an empty queue does nothing";
}

TEST_F(AsyncJobTest, JobsPastTheirDeadlineCompleteWithMinusTwo) {
  struct Case {
    const char* what;
    uint32_t timeout;
    uint64_t wait;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"timeout 0", 0, 0, {"done j -2"}},
      {"ran at the deadline", 50, 50, {"done j -2"}},
      {"ran just before it", 50, 49, {"run j", "done j 9"}},
  };
  // The deadline is the push time plus the timeout. A wait of 50 on a timeout of 50 is already too
  // late: the work is skipped, yet the completion is still called.
  for (const Case& c : cases) {
    log.events.clear();
    Arg j{&log, "j", 9};
    jobs.push_job(work, done, &j, c.timeout);
    g_now += c.wait;
    jobs.handle_timeout(nullptr);
    EXPECT_EQ(log.events, c.expected) << c.what;
  }
}

TEST_F(AsyncJobTest, NullWorkIsIgnoredNullCompletionAllowed) {
  Arg a{&log, "a", 4};
  jobs.push_job(nullptr, done, &a, 100);
  EXPECT_EQ(jobs.count(), 0);
  jobs.push_job(work, nullptr, &a, 100);
  jobs.handle_timeout(nullptr);
  EXPECT_EQ(log.events, (std::vector<std::string>{"run a"}));
}

TEST(AsyncJobQueue, UnrunJobsAreCompletedWhenTheManagerGoes) {
  // Log and Arg sit outside the inner block because the manager's destructor still calls done with
  // them.
  Log log;
  Arg a{&log, "a", 1};
  {
    CAsyncJobMng jobs;
    jobs.push_job(work, done, &a, 100000);
    jobs.push_job(work, done, &a, 100000);
  }
  EXPECT_EQ(log.events, (std::vector<std::string>{"done a -2", "done a -2"}));
}

}  // namespace
