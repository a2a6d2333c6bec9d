// Real HTTP servers on loopback for the HTTP client tests: the scripted Python server
// (tests/runtime/data/http_script_server.py) and nginx, each started by the test as the
// current user in a temporary directory and stopped with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace qztest {

// The scripted server; it writes its test files (small.bin, medium.bin, text.txt, big.bin)
// into `dir`.
class ScriptServer {
 public:
  // `script` is the path of http_script_server.py.
  ScriptServer(const std::string& script, const std::string& dir);
  ~ScriptServer();
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
};

// nginx serving `root` with keep-alive, ranges and gzip for text; its access log records,
// for every request, the connection serial number, the request's count on it, the request
// line, status, body bytes, the time in seconds with milliseconds ($msec), the port and
// the Host name. `extra` goes into the server block (more listen lines, locations); `port`
// 0 takes a free one.
class NginxServer {
 public:
  NginxServer(const std::string& work_dir, const std::string& root, const std::string& extra = "",
              uint16_t port = 0);
  ~NginxServer();
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // The distinct connections that carried the requests logged so far.
  int connections() const;
  std::string access_log() const;

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string dir_;
};

// SHA-256 in hex, by the sha256sum tool.
std::string sha256_file(const std::string& path);
std::string sha256_bytes(const std::string& data);

}  // namespace qztest
