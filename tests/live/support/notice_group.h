// Address-notice groups built in memory as the tracker codec leaves them (texts and chunks
// in mallocEx memory), for the tests of what the live side does with a notice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/channel_group.h"
#include "runtime/qz_os.h"

namespace qztest {

// One group; freed with its node (or alone) as the codec's groups are.
struct NoticeGroup {
  NoticeGroup(uint8_t type, uint32_t value, const std::string& desc, const std::string& tail = std::string(16, 't'));
  ~NoticeGroup();
  NoticeGroup(const NoticeGroup&) = delete;
  NoticeGroup& operator=(const NoticeGroup&) = delete;
  // A CDN record (type 2).
  NoticeGroup& cdn(const std::string& server, const std::string& token, uint8_t combine);
  // One address set of server peers (type 1).
  NoticeGroup& addrs(const std::vector<qz_sock_addr>& a, uint64_t chunkId = 5, uint32_t kind = 1);
  // Moves the group into a new list node (appended to `list`); this object then owns nothing.
  ChannelGroupNode* into(Qz_List<ChannelGroupNode>& list);
  // A node that shares the group, for a call that takes a node (the group stays owned here).
  ChannelGroupNode* node();

  channel_group* g;
  ChannelGroupNode node_{};
};

}  // namespace qztest
