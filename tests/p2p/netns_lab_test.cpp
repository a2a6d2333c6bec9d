// The namespace lab of the tests leaves nothing behind: a process that made a lab and was
// killed (SIGKILL: no destructor runs) has its namespaces removed by the lab's reaper, and a
// lab left by a process that is gone is swept by the next lab made.
#include "tests/p2p/support/netns.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/runtime/support/run_command.h"

namespace {

// Whether a namespace named after `pid`'s labs exists.
bool has_lab_of(pid_t pid) {
  std::string list = qztest::run_command("ip netns list 2>/dev/null");
  return list.find("qzns" + std::to_string(pid) + "_") != std::string::npos;
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (has_lab_of(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !has_lab_of(pid);
}

TEST(NetnsLabTest, KilledProcessLeavesNoNamespaces) {
  std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    qztest::NetnsLab lab(3);
    char c = lab.ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(has_lab_of(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(10))) << "namespaces of the killed process were left";
}

TEST(NetnsLabTest, LabOfAGoneProcessIsSweptByTheNextLab) {
  std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // A pid no process has: a child that already exited.
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string name = "qzns" + std::to_string(dead) + "_0";
  ASSERT_EQ(qztest::run_command("ip netns add " + name + " && echo made"), "made\n");
  { qztest::NetnsLab lab(2); }
  EXPECT_FALSE(has_lab_of(dead)) << name << " was left";
  qztest::run_command("ip netns del " + name + " 2>/dev/null");
}

}  // namespace
