// scripts/swarm run as a child process, for the swarm test and the live benchmark: its
// output lines, its exit status, and the key=value words of its report lines.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qztest {

struct SwarmRun {
  static constexpr int kSkipped = 77;  // the script's status where namespaces are forbidden

  int pid = 0;
  int status = -1;  // exit status, -1 when it did not exit by itself
  bool timedOut = false;
  std::vector<std::string> lines;

  std::string text() const;
  std::string lineStarting(const std::string& prefix) const;
  // The words of every line starting with `prefix` ("result ", "steady ", "ffmpeg ").
  std::vector<std::map<std::string, std::string>> records(const std::string& prefix) const;
};

// Runs scripts/swarm --build <build> with `args` (the build folder holds demo/live_viewer);
// once a line starts with `signalAfter`, sends it `sig`. Killed after `limitSeconds`.
SwarmRun run_swarm(const std::string& build, const std::vector<std::string>& args,
                   const std::string& signalAfter = "", int sig = 0, int limitSeconds = 150);

// A number of a record, -1 when it is missing.
long long record_number(const std::map<std::string, std::string>& record, const char* key);

// What a run of the script with this pid left behind: the namespaces and the processes
// whose names carry its pid (the origin's programs and the viewers name its work folder).
struct SwarmLeft {
  std::vector<std::string> namespaces;
  std::vector<int> processes;
  bool empty() const { return namespaces.empty() && processes.empty(); }
};
SwarmLeft swarm_left(int pid);
// Kills and removes what swarm_left found, so that one failed run does not leak into the next.
void take_down(const SwarmLeft& left);

}  // namespace qztest
