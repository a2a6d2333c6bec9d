// The origin of a VOD item for tests whose viewers are Java hosts (tests/java's "vodnode"):
// an ffmpeg MP4 cut into MPT slices under nginx, the test tracker (signed tokens, VOD
// clients of one item paired as peers) answering the play-information request with nginx
// as the CDN; and one viewer JVM, run to its end on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/temp_dir.h"

namespace qztest {

class VodJvmOrigin {
 public:
  static constexpr uint32_t kBlock = 262144;
  static const char* const kHash;  // the item's resource hash, 40 hex digits
  static const char* const kRequestHash;

  // `host`: the address the tracker and nginx listen on (besides nginx's 127.0.0.1);
  // `slicesOnlyTo`: the one client address nginx serves blocks to (the index goes to all).
  // `sliceKbPerSec`: nginx's rate per block request (0: unlimited).
  // Everything runs in the namespace of the calling thread.
  explicit VodJvmOrigin(const std::string& host = "127.0.0.1", const std::string& slicesOnlyTo = "",
                        int seconds = 8, int sliceKbPerSec = 0);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& mp4() const { return mp4_; }
  uint64_t size() const { return size_; }
  uint32_t blocks() const { return blocks_; }
  std::string sha1() const;
  // The vodInit items that name the engine's connect id, the tracker and a port range of its own.
  std::string vodInit(uint16_t port, uint64_t cid) const;
  // The parameters of the play-information request.
  std::string info() const;
  TestTrackerProc& tracker() { return *tracker_; }
  // Notice groups of the tracker's 1016: nginx as the CDN (type 4, what the play information
  // answers), and a play server at `serverAddr` (type 3), both naming the item.
  std::string cdnGroup() const;
  std::string peerGroup(const std::string& serverAddr) const;
  NginxServer* nginx() { return nginx_.get(); }
  void stopNginx() { nginx_.reset(); }
  // The access-log lines of the block requests nginx answered with `status` so far.
  std::vector<std::string> blockRequests(int status = 200) const;
  std::string accessLog() const { return log_; }
  const std::string& dir() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::string host_, error_, mp4_, log_;
  std::string noticeTexts() const;
  uint16_t nginxPort_ = 0;
  uint64_t size_ = 0;
  uint32_t blocks_ = 0;
  std::unique_ptr<TestTrackerProc> tracker_;
  std::unique_ptr<NginxServer> nginx_;
};

// One "vodnode" JVM; its files are `out` + ".done", ".sha1", ".probe", ".url".
struct VodJvmNode {
  std::string out;
  std::string command;  // the shell command (the caller may prefix it with a namespace)
  int status = -1;
  std::thread run;

  // `props`: the -D options beyond qel.out.
  VodJvmNode(const std::string& out, const std::vector<std::string>& props);
  ~VodJvmNode();
  // Starts it through `exec` (true on exit status 0), or plainly when none is given.
  void start(const std::function<bool(const std::string&)>& exec = nullptr);
  void stop();  // asks it to end (qel.stop) and waits for it
  bool done() const;
  std::string file(const std::string& ext) const;
  std::string logTail() const;
  static std::string javaMissing();  // why no JVM host can run, empty when one can
};

}  // namespace qztest
