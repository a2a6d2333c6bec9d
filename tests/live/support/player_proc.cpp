/*
 * Starts a program in a process group of its own and controls that whole group by signals. running
 * is also where an exited child is reaped and its status kept, and the methods that send signals
 * ask it first, so a child already reaped is not signalled.
 */
#include "tests/live/support/player_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qztest {

PlayerProc::PlayerProc(const std::vector<std::string>& argv, const std::string& errFile) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) {
      dup2(err, 1);
      dup2(err, 2);
    }
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and a signal to -pid_
  // finds it.
  if (pid_ > 0) setpgid(pid_, pid_);
}

PlayerProc::~PlayerProc() {
  if (pid_ > 0 && !reaped_) stop(3000);
}

bool PlayerProc::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void PlayerProc::pause() {
  if (running()) kill(-pid_, SIGSTOP);
}

void PlayerProc::resume() {
  if (running()) kill(-pid_, SIGCONT);
}

int PlayerProc::stop(int graceMs) {
  if (!running()) return status_;
  // A group paused by SIGSTOP would not act on SIGINT until continued.
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (running()) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = -1;
  }
  return status_;
}

// atol skips the blanks after the label and stops at the unit, so "VmRSS: 5120 kB" gives 5120; -1
// means the status file or that line is absent.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace qztest
