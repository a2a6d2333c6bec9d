// A media player (ffmpeg, mpv, ...) run as a child process of a test in its own process
// group, its diagnostics in a file: it can be paused and resumed as a player that stops
// reading, and is stopped (SIGINT, then SIGKILL) on destruction. Also the resident size of
// any process, for the tests that watch an engine's memory while it plays.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qztest {

class PlayerProc {
 public:
  // argv[0] is looked up on PATH; `errFile` receives its standard error (and output).
  PlayerProc(const std::vector<std::string>& argv, const std::string& errFile);
  ~PlayerProc();
  PlayerProc(const PlayerProc&) = delete;
  PlayerProc& operator=(const PlayerProc&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  void pause();
  void resume();
  // SIGINT (a player finishes its output), SIGKILL after `graceMs`; the exit status, -1
  // when it did not exit by itself.
  int stop(int graceMs = 10000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  bool reaped_ = false;
};

// VmRSS of the process in KiB, -1 when it cannot be read.
long rss_kib(pid_t pid);

}  // namespace qztest
