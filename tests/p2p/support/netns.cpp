/*
 * Builds a star of network namespaces by running ip and nft through the shell, and takes it down
 * again. The constructor checks the machine, sweeps leftovers and starts the reaper before it
 * creates namespaces, veth pairs, descriptors and an nft input chain in each namespace; ok_ turns
 * true after the last step. enter() moves a thread by means of the descriptors, while setLoss()
 * and blockPort() go through exec() to add rules to that chain. An early return leaves reason_
 * set, and the destructor removes what had been made by then.
 */
#include "tests/p2p/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qztest {

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string ip_text(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return b;
}

// Link i uses 10.201.i.0/24: the hub is .1, namespace i is .2.
uint32_t link_ip(int i, int host) { return (10u << 24) | (201u << 16) | (static_cast<uint32_t>(i) << 8) | host; }

const char kPrefix[] = "qzns";

// Labs of processes that are gone (killed before their reapers could run, or with them).
void sweep_stale() {
  FILE* list = popen("ip netns list 2>/dev/null", "r");
  if (list == nullptr) return;
  std::vector<std::string> stale;
  char line[256];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    // ip may print an id after the name, as in "qzns1234_0 (id: 3)", so the name ends at the first
    // space.
    std::string name(line, std::strcspn(line, " \n"));
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    char* end = nullptr;
    // For qzns1234_0 this yields 1234 and leaves end on the underscore; names of another shape are
    // left alone.
    long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '_') continue;
    // Signal 0 only tests for the process. ESRCH means it is gone, while EPERM would mean it is
    // alive and its lab must stay.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  pclose(list);
  for (const std::string& name : stale) sh("ip netns del " + name);
}

// A process of its own session that removes the namespaces once the lab's process is gone,
// however it went (SIGKILL included): it reads the pipe whose writing end only the lab holds.
pid_t start_reaper(const std::vector<std::string>& names, int& writeEnd) {
  int p[2];
  // Close-on-exec drops the reaper's own copy of the writing end; if that copy stayed open, its
  // read would never see end of file.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  std::string script = "read _ignored; for n in";
  for (const std::string& n : names) script += " " + n;
  script += "; do ip netns del $n >/dev/null 2>&1; done";
  pid_t pid = fork();
  if (pid == 0) {
    // A new session keeps the reaper out of signals sent to the test's process group, and the
    // ignored signals stay ignored across the exec.
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    dup2(p[0], 0);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return -1;
  }
  writeEnd = p[1];
  return pid;
}

}  // namespace

std::string netns_unavailable() {
  if (geteuid() != 0) return "skipped: network namespaces need root";
  if (!sh("command -v ip")) return "skipped: iproute2 (ip) is not installed";
  if (!sh("command -v nft")) return "skipped: nftables (nft) is not installed";
  std::string probe = "qzprobe" + std::to_string(getpid());
  if (!sh("ip netns add " + probe)) return "skipped: this machine does not allow network namespaces";
  sh("ip netns del " + probe);
  return "";
}

NetnsLab::NetnsLab(int n) {
  reason_ = netns_unavailable();
  if (!reason_.empty()) return;
  sweep_stale();
  std::string tag = std::to_string(getpid());
  std::vector<std::string> planned;
  for (int i = 0; i < n; ++i) planned.push_back(kPrefix + tag + "_" + std::to_string(i));
  // Started before the first namespace exists and given every planned name, so a kill halfway
  // through construction is covered as well.
  reaper_ = start_reaper(planned, reaperPipe_);
  if (reaper_ < 0) {
    reason_ = "skipped: cannot start the process that removes the namespaces";
    return;
  }
  for (int i = 0; i < n; ++i) {
    const std::string& name = planned[i];
    if (!sh("ip netns add " + name)) {
      reason_ = "skipped: cannot create namespace " + name;
      return;
    }
    names_.push_back(name);
    sh("ip -n " + name + " link set lo up");
  }
  for (int i = 1; i < n; ++i) {
    std::string a = "qzh" + tag + "x" + std::to_string(i);
    std::string b = "qzl" + tag + "x" + std::to_string(i);
    // Linux allows 15 characters in an interface name. With pid 1234567 and i = 1, qzh1234567x1
    // has 12 and is kept whole.
    a = a.substr(0, 15);
    b = b.substr(0, 15);
    bool made = sh("ip link add " + a + " netns " + names_[0] + " type veth peer name " + b + " netns " + names_[i]) &&
                sh("ip -n " + names_[0] + " addr add " + ip_text(link_ip(i, 1)) + "/24 dev " + a) &&
                sh("ip -n " + names_[i] + " addr add " + ip_text(link_ip(i, 2)) + "/24 dev " + b) &&
                sh("ip -n " + names_[0] + " link set " + a + " up") &&
                sh("ip -n " + names_[i] + " link set " + b + " up");
    if (!made) {
      reason_ = "skipped: cannot create the veth pair " + a;
      return;
    }
  }
  for (const std::string& name : names_) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reason_ = "skipped: cannot open namespace " + name;
      return;
    }
    fds_.push_back(fd);
    sh("ip netns exec " + name + " nft add table inet qz");
    sh("ip netns exec " + name + " nft add chain inet qz in '{ type filter hook input priority 0; policy accept; }'");
  }
  ok_ = true;
}

NetnsLab::~NetnsLab() {
  // An open descriptor would keep the namespace alive after its name is deleted.
  for (int fd : fds_) ::close(fd);
  for (const std::string& name : names_) sh("ip netns del " + name);
  if (reaper_ > 0) {
    // Closing the writing end wakes the reaper; without it the waitpid below would block forever.
    close(reaperPipe_);
    waitpid(reaper_, nullptr, 0);
  }
}

uint32_t NetnsLab::ip(int i) const { return link_ip(i, 2); }
uint32_t NetnsLab::hubIp(int i) const { return link_ip(i, 1); }

bool NetnsLab::enter(int i, const std::function<void()>& f) {
  if (!ok_ || i < 0 || i >= static_cast<int>(fds_.size())) return false;
  // A namespace belongs to a thread, so the way back is taken from thread-self; /proc/self would
  // give the main thread's.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return false;
  bool ok = setns(fds_[i], CLONE_NEWNET) == 0;
  if (ok) f();
  setns(home, CLONE_NEWNET);
  ::close(home);
  return ok;
}

// The shell that parses the command runs outside the namespace, so shell characters meant for nft
// have to be quoted by the caller.
bool NetnsLab::exec(int i, const std::string& command) { return sh("ip netns exec " + names_[i] + " " + command); }

bool NetnsLab::setLoss(int i, int percent) {
  // The flush empties the whole chain, including rules from blockPort(), so set the loss first
  // when both are wanted.
  if (!exec(i, "nft flush chain inet qz in")) return false;
  if (percent <= 0) return true;
  // numgen yields 0 to 99, so 30 percent drops the values 0 to 29.
  return exec(
      i, "nft add rule inet qz in meta l4proto udp numgen random mod 100 '<' " + std::to_string(percent) + " drop");
}

bool NetnsLab::blockPort(int i, uint16_t port) {
  std::string p = std::to_string(port);
  return exec(i, "nft add rule inet qz in udp sport " + p + " drop") &&
         exec(i, "nft add rule inet qz in udp dport " + p + " drop");
}

}  // namespace qztest
