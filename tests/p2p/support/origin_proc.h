// A program of the loopback origin (tests/origin: the test tracker, the server
// peer) as a child process of a test: started on its own port, driven through
// its control channel, its log read back as entries; stopped and waited for on
// destruction. It may run inside a network namespace: the command line is then
// prefixed and the control channel opened from inside the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/support/temp_dir.h"

namespace qztest {

// One line of an origin program's log: its direction ("in", "out", "ctl") and its key=value words.
struct OriginLogEntry {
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

// Where a program runs: a namespace name and a way to run code inside it.
struct OriginPlace {
  std::string netns;  // empty: here
  std::function<bool(const std::function<void()>&)> enter;
};

class OriginProc {
 public:
  // `script` is a file name in tests/origin; `listen` the addresses it binds, all on one
  // port; `args` more command-line words.
  OriginProc(const std::string& script, const std::vector<std::string>& listen, const std::vector<std::string>& args,
             const OriginPlace& place = OriginPlace());
  ~OriginProc();
  OriginProc(const OriginProc&) = delete;
  OriginProc& operator=(const OriginProc&) = delete;

  bool ok() const { return port_ != 0; }
  // Why it did not start.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "ip:port" of the listening address i.
  std::string addr(size_t i) const;
  // One control command; its answer line ("ok ..." or "err ...").
  std::string command(const std::string& line);
  std::vector<OriginLogEntry> log() const;
  // The entries of an origin program's log file.
  static std::vector<OriginLogEntry> read_log(const std::string& path);
  // The entries of direction `dir` and type `type` (0: any type).
  static std::vector<OriginLogEntry> select(const std::vector<OriginLogEntry>& all, const std::string& dir,
                                            uint32_t type);
  // Entries of direction `dir` and type `type` (0: any type).
  std::vector<OriginLogEntry> entries(const std::string& dir, uint32_t type) const;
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
