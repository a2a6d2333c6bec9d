// The loopback CDN of live channels (tests/origin/live_cdn_origin.py: ffmpeg writing a
// live HLS stream of name_N.ts segments, nginx serving it) as a child process of a test:
// started in its own folder on a free port, driven through its standard input, its nginx
// access log read back as requests. Stopped and waited for on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/runtime/support/temp_dir.h"

namespace qztest {

// One line of the origin's access log.
struct OriginRequest {
  double time = 0;  // seconds since the epoch, with milliseconds
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", or empty
  int status = 0;
  uint64_t bytes = 0;
  // N of a ".../name_N.ts" path, else 0.
  uint32_t segment() const;
};

class LiveCdnOriginProc {
 public:
  // `args`: more command-line words of the script (e.g. "--rid", "r1"). `script` is a
  // program of tests/origin that prints the same ready words (the whole loopback origin,
  // live_origin.py, does).
  explicit LiveCdnOriginProc(const std::vector<std::string>& args = {},
                             const std::string& script = "live_cdn_origin.py");
  ~LiveCdnOriginProc();
  LiveCdnOriginProc(const LiveCdnOriginProc&) = delete;
  LiveCdnOriginProc& operator=(const LiveCdnOriginProc&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The folder ffmpeg writes the segments and the index into.
  const std::string& dir() const { return dir_; }
  const std::string& index_url() const { return index_; }
  // One control command ("sync", "freeze"); its answer line.
  std::string command(const std::string& line);
  std::vector<OriginRequest> requests() const;
  // The text of the published index.
  std::string index_text() const;
  // A word of the ready line ("key=value"), or empty.
  std::string ready(const std::string& key) const;

 private:
  TempDir work_;
  std::string error_, dir_, index_, access_, readyLine_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  int in_ = -1, out_ = -1;
};

}  // namespace qztest
