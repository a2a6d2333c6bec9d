/*
 * Runs a viewer program as a child process and follows it through files. The constructor forks it
 * with a pipe as its standard input and report.txt as its standard output; wait_ready then polls
 * that report until the ready line appears, the child exits or the limit passes. played and last
 * read the same file afresh on each call, so they see whatever has been written by then. The
 * destructor asks the child to quit and reaps it.
 */
#include "tests/live/support/live_viewer_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/runtime/support/key_value_words.h"

namespace qztest {

std::string LiveViewerProc::program(const std::string& name) { return std::string(QZ_BINARY_DIR) + "/demo/" + name; }

LiveViewerProc::LiveViewerProc(const std::string& init, const std::string& start, const std::vector<std::string>& more,
                               const std::string& path)
    : out_(dir_.file("report.txt")) {
  const std::string bin = path.empty() ? binary() : path;
  // Leaving here keeps pid_ at 0, so wait_ready returns false at once and the destructor has
  // nothing to reap.
  if (access(bin.c_str(), X_OK) != 0) {
    error_ = "the viewer is missing: " + bin;
    return;
  }
  const std::string work = dir_.file("work");
  mkdir(work.c_str(), 0755);
  std::vector<std::string> args = {bin, "--work", work, "--init", init, "--start", start, "--seconds", "600"};
  args.insert(args.end(), more.begin(), more.end());
  int to_child[2];
  if (pipe(to_child) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    close(to_child[0]);
    // The child must not keep the write end, or it would never see end of file on its own input.
    close(to_child[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("QZ_LOG_QUIET", "1", 1);
    execv(bin.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; wait_ready notices
    // the early exit.
    _exit(127);
  }
  close(to_child[0]);
  in_ = to_child[1];
  if (pid_ < 0) error_ = "fork failed";
}

LiveViewerProc::~LiveViewerProc() {
  if (in_ >= 0) {
    ssize_t n = write(in_, "quit\n", 5);
    (void)n;
    close(in_);
  }
  if (pid_ <= 0) return;
  // It stops its channel and the engine first; a viewer that hangs is killed.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool LiveViewerProc::wait_ready(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& l : lines())
      if (l.compare(0, 6, "ready ") == 0) {
        ready_ = qztest::key_value_words(l);
        return true;
      }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped now, and 0 stops the destructor from signalling a process number that
      // may be reused.
      pid_ = 0;
      std::ifstream err(dir_.file("stderr.txt"));
      std::stringstream s;
      s << err.rdbuf();
      error_ = "live_viewer exited: " + s.str();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "live_viewer did not report ready";
  return false;
}

std::string LiveViewerProc::ready(const std::string& key) const {
  auto it = ready_.find(key);
  return it == ready_.end() ? std::string() : it->second;
}

std::vector<std::string> LiveViewerProc::lines() const {
  std::vector<std::string> out;
  std::ifstream in(out_);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<unsigned> LiveViewerProc::played() const {
  std::vector<unsigned> out;
  for (const std::string& l : lines()) {
    unsigned n = 0;
    // The skipped %*d is not counted, so 1 means N was read: "segment t=12 name=name_7.ts" adds 7.
    if (std::sscanf(l.c_str(), "segment t=%*d name=name_%u.ts", &n) == 1) out.push_back(n);
  }
  return out;
}

bool LiveViewerProc::poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so done runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The space added after kind keeps "metric" from matching a longer word, and each later match
// replaces the earlier one; no match gives an empty map.
std::map<std::string, std::string> LiveViewerProc::last(const std::string& kind) const {
  std::map<std::string, std::string> out;
  for (const auto& l : lines())
    if (l.compare(0, kind.size() + 1, kind + " ") == 0) out = qztest::key_value_words(l);
  return out;
}

}  // namespace qztest
