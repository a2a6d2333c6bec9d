// The loopback origin of one MPT item for the VOD benchmarks, as the demo makes it: an
// ffmpeg MP4 cut into 256 KiB blocks that nginx serves to requests with the item's header,
// the same MP4 served whole beside them (for nginx's own figures), and the loopback tracker
// answering the engine's play-information request with that nginx address. The viewers are
// demo/vod_viewer processes of this build, each through the engine's flat API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/live/support/live_viewer_proc.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/temp_dir.h"

namespace qzbench {

class VodBenchOrigin {
 public:
  static constexpr uint32_t kBlock = 262144;

  explicit VodBenchOrigin(int seconds);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  uint64_t size() const { return size_; }
  uint32_t blocks() const { return static_cast<uint32_t>((size_ + kBlock - 1) / kBlock); }
  const std::string& sha1() const { return sha1_; }
  uint16_t nginxPort() const { return nginx_->port(); }
  // The whole MP4 on nginx, without the engine.
  std::string directPath() const { return "/direct/item.mp4"; }
  std::string directUrl() const { return nginx_->url(directPath()); }

  // A viewer whose engine caches into `cache` (a folder name under the origin's, shared by
  // the viewers given the same). With `ask`, it first asks the tracker for the item (a cold
  // cache needs that); without, it starts from what the cache holds. `more`: --fetch, --seconds.
  std::unique_ptr<qztest::LiveViewerProc> viewer(const std::string& cache, bool ask,
                                                 const std::vector<std::string>& more);

 private:
  std::string account() const;

  qztest::TempDir dir_;
  std::unique_ptr<qztest::NginxServer> nginx_;
  std::unique_ptr<qztest::TestTrackerProc> tracker_;
  std::string error_, sha1_;
  uint64_t size_ = 0;
};

}  // namespace qzbench
