// One engine process playing a live channel: demo/live_viewer of this build, started with
// its own work folder, init attributes and start parameters, its report read back from
// the file its standard output goes to. Asked to quit on its standard input and waited
// for on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/support/temp_dir.h"

namespace qztest {

class LiveViewerProc {
 public:
  // `more`: further words of the viewer's command line ("--no-play"); `bin`: another viewer
  // taking the same first words (program("vod_viewer")), empty for the live viewer.
  LiveViewerProc(const std::string& init, const std::string& start, const std::vector<std::string>& more = {},
                 const std::string& bin = std::string());
  ~LiveViewerProc();
  LiveViewerProc(const LiveViewerProc&) = delete;
  LiveViewerProc& operator=(const LiveViewerProc&) = delete;

  // The viewer binary of this build.
  static std::string binary() { return program("live_viewer"); }
  // A demo program of this build.
  static std::string program(const std::string& name);

  // Waits for its ready line; false when it exited or did not report in `limit`.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
  const std::string& error() const { return error_; }
  // Words of the ready line ("chan", "port", "url").
  std::string ready(const std::string& key) const;
  // Its report lines so far.
  std::vector<std::string> lines() const;
  // N of each "segment ... name=name_N.ts" line, in play order.
  std::vector<unsigned> played() const;
  // Asks `done` every 50 ms (reading the report is not free) until it holds or `limit` passed.
  static bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The key=value words of the last line starting with `kind` ("metric", "summary").
  std::map<std::string, std::string> last(const std::string& kind) const;
  const std::string& work() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string out_, error_;
  std::map<std::string, std::string> ready_;
  pid_t pid_ = 0;
  int in_ = -1;
};

}  // namespace qztest
