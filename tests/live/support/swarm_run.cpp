/*
 * Starts the swarm script as a child, gathers its output through a pipe and splits report lines
 * into key=value maps. run_swarm blocks until the pipe closes, while a second thread kills the
 * child at the time limit. The pid it stores in the result is what swarm_left searches by after
 * the run, and take_down removes what that search found.
 */
#include "tests/live/support/swarm_run.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/runtime/support/run_command.h"

namespace qztest {

std::string SwarmRun::text() const {
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  return t;
}

std::string SwarmRun::lineStarting(const std::string& prefix) const {
  for (const auto& l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return l;
  return std::string();
}

// With prefix "result ", the line "result a=1 b c=2" gives {a: 1, c: 2}. A word without '=' is
// dropped, a value starts after the first '=', and a repeated key keeps its last value.
std::vector<std::map<std::string, std::string>> SwarmRun::records(const std::string& prefix) const {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& l : lines) {
    if (l.compare(0, prefix.size(), prefix) != 0) continue;
    std::map<std::string, std::string> r;
    std::istringstream s(l.substr(prefix.size()));
    std::string w;
    while (s >> w) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) r[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(r);
  }
  return out;
}

long long record_number(const std::map<std::string, std::string>& record, const char* key) {
  auto it = record.find(key);
  // Text that is not a number reads as 0, so it differs from a missing key.
  return it == record.end() ? -1 : std::atoll(it->second.c_str());
}

SwarmRun run_swarm(const std::string& build, const std::vector<std::string>& args, const std::string& signalAfter,
                   int sig, int limitSeconds) {
  SwarmRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> argv = {"python3", std::string(QZ_SOURCE_DIR) + "/scripts/swarm", "--build", build};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output goes into the pipe; standard error stays the test's own.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    // Reached only when exec fails. _exit leaves the buffers and exit handlers copied from the
    // parent alone.
    _exit(127);
  }
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return run;
  }
  run.pid = pid;
  // The watchdog kills a stuck run; the pipe is read here until the script's end.
  std::atomic<bool> over{false}, killed{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!over.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        killed.store(true);
        kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // With no signal to send, the run counts as already signalled and no line is compared.
  bool signalled = sig == 0;
  FILE* f = fdopen(out[0], "r");
  char buf[8192];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    run.lines.push_back(line);
    if (!signalled && line.compare(0, signalAfter.size(), signalAfter) == 0) {
      signalled = true;
      kill(pid, sig);
    }
  }
  if (f != nullptr) std::fclose(f);
  int status = 0;
  waitpid(pid, &status, 0);
  over.store(true);
  watchdog.join();
  run.timedOut = killed.load();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

SwarmLeft swarm_left(int pid) {
  SwarmLeft left;
  std::istringstream s(run_command("ip netns list 2>/dev/null"));
  std::string line;
  // The next character is checked too: for pid 12, "qzsw12" and "qzsw12h1" match but "qzsw123"
  // does not.
  const std::string mark = "qzsw" + std::to_string(pid);
  while (std::getline(s, line))
    if (line.compare(0, mark.size(), mark) == 0 &&
        (line.size() == mark.size() || line[mark.size()] == 'h' || line[mark.size()] == 'v'))
      left.namespaces.push_back(line.substr(0, line.find(' ')));
  // The closing underscore keeps pid 12 from matching a folder of pid 123.
  const std::string folder = "qz_swarm_" + std::to_string(pid) + "_";
  DIR* d = opendir("/proc");
  if (d == nullptr) return left;
  while (dirent* e = readdir(d)) {
    int p = std::atoi(e->d_name);
    // Names in /proc that are not numbers come out of atoi as 0.
    if (p <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(folder) != std::string::npos) left.processes.push_back(p);
  }
  closedir(d);
  return left;
}

void take_down(const SwarmLeft& left) {
  // A namespace lives on while a process is inside it, so the processes go first.
  for (int p : left.processes) kill(p, SIGKILL);
  for (const auto& n : left.namespaces) run_command("ip netns del " + n + " 2>/dev/null");
}

}  // namespace qztest
