// The loopback test tracker (tests/origin/test_tracker.py) as a child process
// of a test: started on its own port, driven through its control channel,
// its log read back as entries. Stopped and waited for on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/support/temp_dir.h"

namespace qztest {

// One line of the tracker's log: its direction ("in", "out", "ctl") and its key=value words.
struct TrackerLogEntry {
  std::string dir;
  std::map<std::string, std::string> f;
  std::string get(const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  }
  uint64_t num(const std::string& k) const;
  uint32_t type() const { return static_cast<uint32_t>(num("type")); }
  // The listening address the datagram reached (ip part of "on").
  std::string on_ip() const;
};

class TestTrackerProc {
 public:
  // `listen` are the addresses it binds, all on one port; `args` more command-line words.
  explicit TestTrackerProc(const std::vector<std::string>& listen = {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                           const std::vector<std::string>& args = {});
  ~TestTrackerProc();
  TestTrackerProc(const TestTrackerProc&) = delete;
  TestTrackerProc& operator=(const TestTrackerProc&) = delete;

  bool ok() const { return port_ != 0; }
  // Why it did not start.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "ip:port" of the listening address i.
  std::string addr(size_t i) const;
  // One control command; its answer line ("ok ..." or "err ...").
  std::string command(const std::string& line);
  std::vector<TrackerLogEntry> log() const;
  // Entries of direction `dir` and type `type` (0: any type).
  std::vector<TrackerLogEntry> entries(const std::string& dir, uint32_t type) const;
  // Waits until at least `count` such entries are logged; true when they were.
  bool wait_for(const std::string& dir, uint32_t type, size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  const std::string& log_path() const { return log_; }

 private:
  TempDir dir_;
  std::vector<std::string> listen_;
  std::string log_;
  std::string error_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  int ctl_ = -1;
};

}  // namespace qztest
