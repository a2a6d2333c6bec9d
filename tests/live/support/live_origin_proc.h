// The whole loopback origin of a live channel (tests/origin/live_origin.py: the test
// tracker, the server-peer stand-in, nginx as the CDN and ffmpeg's live HLS source) as a
// child process of a test, with the channel's start texts it prints, the tracker's log and
// the CDN's access log. Stopped, with everything it started, on destruction.
#pragma once

#include <string>
#include <vector>

#include "tests/live/support/live_cdn_origin_proc.h"
#include "tests/p2p/support/origin_proc.h"

namespace qztest {

class LiveOriginProc : public LiveCdnOriginProc {
 public:
  // `args`: more words of the script's command line ("--mode", "peer", ...).
  explicit LiveOriginProc(const std::vector<std::string>& args = {})
      : LiveCdnOriginProc(args, "live_origin.py") {}

  // "ip:port" of the tracker.
  std::string tracker() const { return ready("tracker"); }
  // The channel's init attributes with this viewer's connect id in front.
  std::string init(uint64_t cid) const { return "cid=" + std::to_string(cid) + "&" + ready("init"); }
  // The channel's start parameters with `more` ("&port-b=...") after them.
  std::string start(const std::string& more = "") const { return ready("start") + more; }
  std::string token() const { return ready("token"); }
  // The tracker's log.
  std::vector<OriginLogEntry> tracker_log() const { return OriginProc::read_log(ready("tracker_log")); }
  std::vector<OriginLogEntry> tracker_entries(const std::string& dir, uint32_t type) const;
};

}  // namespace qztest
