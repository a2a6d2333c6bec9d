/*
 * Rereads the tracker's log on each call and filters it by dir and type.
 */
#include "tests/live/support/live_origin_proc.h"

namespace qztest {

std::vector<OriginLogEntry> LiveOriginProc::tracker_entries(const std::string& dir, uint32_t type) const {
  return OriginProc::select(tracker_log(), dir, type);
}

}  // namespace qztest
