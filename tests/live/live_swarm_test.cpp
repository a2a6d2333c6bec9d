// ctest-labels: swarm
// The swarm script (scripts/swarm) as CI runs it: four engine processes, each in a network
// namespace of its own dropping 5% of the UDP it receives, play the loopback origin's live
// channel through their local HTTP servers; every viewer plays, exits cleanly (the viewers
// are sanitizer builds here), and is told apart in the origin's logs. However the script
// ends, no namespace and no process it started stays behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/support/run_command.h"

namespace {

constexpr int kSkipped = 77;

struct SwarmRun {
  int pid = 0;
  int status = -1;  // exit status, -1 when killed
  std::vector<std::string> lines;
  bool timedOut = false;

  std::string text() const {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
  }
  std::string line_starting(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return std::string();
  }
};

// Runs scripts/swarm with `args`; once a line starts with `signalAfter`, sends it `sig`.
SwarmRun run_swarm(const std::vector<std::string>& args, const std::string& signalAfter = "", int sig = 0,
                   int limitSeconds = 150) {
  SwarmRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> argv = {"python3", std::string(QZ_SOURCE_DIR) + "/scripts/swarm", "--build", QZ_BINARY_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  close(out[1]);
  run.pid = pid;
  // A reader thread keeps the pipe drained; the deadline kills a stuck run.
  std::string partial;
  bool signalled = sig == 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  FILE* f = fdopen(out[0], "r");
  std::thread watchdog([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      if (kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    run.timedOut = true;
    kill(pid, SIGKILL);
  });
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    run.lines.push_back(line);
    if (!signalled && line.compare(0, signalAfter.size(), signalAfter) == 0) {
      signalled = true;
      kill(pid, sig);
    }
  }
  std::fclose(f);
  int status = 0;
  waitpid(pid, &status, 0);
  watchdog.join();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The namespaces whose names carry the script's pid.
std::vector<std::string> namespaces_of(int pid) {
  std::vector<std::string> out;
  std::istringstream s(qztest::run_command("ip netns list 2>/dev/null"));
  std::string line;
  const std::string mark = "qzsw" + std::to_string(pid);
  while (std::getline(s, line))
    if (line.compare(0, mark.size(), mark) == 0 &&
        (line.size() == mark.size() || line[mark.size()] == 'h' || line[mark.size()] == 'v'))
      out.push_back(line.substr(0, line.find(' ')));
  return out;
}

// The processes whose command lines name the script's work folder (the origin's programs
// and the viewers all do).
std::vector<int> processes_of(int pid) {
  std::vector<int> out;
  const std::string mark = "qz_swarm_" + std::to_string(pid) + "_";
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(mark) != std::string::npos) out.push_back(p);
  }
  closedir(d);
  return out;
}

// Whatever a failed run left is taken down here, so one failure does not leak into the next.
void expect_nothing_left(int pid) {
  std::vector<std::string> ns = namespaces_of(pid);
  std::vector<int> procs = processes_of(pid);
  EXPECT_TRUE(ns.empty()) << "namespaces left: " << ns.size() << " (" << (ns.empty() ? "" : ns[0]) << ")";
  EXPECT_TRUE(procs.empty()) << "processes left: " << procs.size();
  for (int p : procs) kill(p, SIGKILL);
  for (const auto& n : ns) qztest::run_command("ip netns del " + n + " 2>/dev/null");
}

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream s(line);
  std::string w;
  while (s >> w) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

long long num(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atoll(it->second.c_str());
}

TEST(LiveSwarm, FourViewersInNamespacesWithLossPlayAndAreToldApart) {
  SwarmRun run = run_swarm({"--viewers", "4", "--loss", "5", "--seconds", "25", "--mode", "cdn", "--min-segments",
                            "10", "--warmup", "3"});
  if (run.status == kSkipped) GTEST_SKIP() << run.line_starting("swarm: skipped");
  ASSERT_FALSE(run.timedOut) << run.text();
  EXPECT_EQ(run.status, 0) << run.text();
  std::vector<std::map<std::string, std::string>> viewers;
  for (const auto& l : run.lines)
    if (l.compare(0, 7, "result ") == 0) viewers.push_back(fields(l));
  ASSERT_EQ(viewers.size(), 4u) << run.text();
  std::map<std::string, int> addresses;
  for (const auto& v : viewers) {
    SCOPED_TRACE("viewer " + v.at("viewer"));
    EXPECT_EQ(num(v, "exit"), 0);
    EXPECT_GE(num(v, "segments"), 10);
    EXPECT_GE(num(v, "stalls"), 0);
    EXPECT_GT(num(v, "first_segment_ms"), 0);
    // The CDN's log names each viewer by its own address: each took segments from it.
    EXPECT_GT(num(v, "cdn"), 0);
    EXPECT_GT(num(v, "steady_bytes"), 0);
    // At steady state what the origin sent it is about what it played: a log line given to
    // the wrong viewer would show here.
    long long steady = num(v, "steady_bytes");
    EXPECT_LE(num(v, "steady_cdn") + num(v, "steady_server_peer"), steady + steady / 4);
    ++addresses[v.at("address")];
  }
  EXPECT_EQ(addresses.size(), 4u);
  std::map<std::string, std::string> steady = fields(run.line_starting("steady "));
  EXPECT_EQ(num(steady, "viewers"), 4);
  EXPECT_GT(num(steady, "to"), num(steady, "from"));
  expect_nothing_left(run.pid);
}

TEST(LiveSwarm, ASignalMidRunTakesEverythingDown) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    SwarmRun run = run_swarm({"--viewers", "2", "--seconds", "60", "--mode", "cdn"}, "swarm: 2 viewers", sig, 90);
    if (run.status == kSkipped) GTEST_SKIP() << run.line_starting("swarm: skipped");
    ASSERT_FALSE(run.timedOut) << run.text();
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_NE(run.line_starting("swarm: stopped (SIG"), "") << run.text();
    expect_nothing_left(run.pid);
  }
}

}  // namespace
