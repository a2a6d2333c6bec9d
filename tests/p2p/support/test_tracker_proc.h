// The loopback test tracker (tests/origin/test_tracker.py) as a child process of a test.
#pragma once

#include <string>
#include <vector>

#include "tests/p2p/support/origin_proc.h"

namespace qztest {

using TrackerLogEntry = OriginLogEntry;

class TestTrackerProc : public OriginProc {
 public:
  explicit TestTrackerProc(const std::vector<std::string>& listen = {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                           const std::vector<std::string>& args = {}, const OriginPlace& place = OriginPlace())
      : OriginProc("test_tracker.py", listen, args, place) {}
};

}  // namespace qztest
