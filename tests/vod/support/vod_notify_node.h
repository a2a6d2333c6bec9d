// One VOD channel's peer notify for tests and fuzz targets: the p2p test node's reactor,
// transport and storage, the notify wired to recording parts (engine side, memory storage,
// disk record), peers linked by hand with the codes they must carry, and builders of the
// datagrams the notify reads (unmasked, as the engine hands them on).
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "tests/p2p/support/ptp_node.h"
#include "vod/i_vod_notify_parts.h"
#include "vod/vod_peer_notify.h"

namespace qztest {

class LoopbackUdp;

class RecordingNotifyParts : public IVodNotifyParts {
 public:
  void notify_peer_resource_changed() override { ++resourceChanges; }
  uint32_t downloadingBlocks(uint32_t* nums, uint8_t max) override;
  bool hasConnManager() override { return connManager; }
  void notify_peer_link_state(uint64_t peerId, bool released) override { linkStates.emplace_back(peerId, released); }
  IPeerLinks* notifyLinks() override { return links; }
  void notifyReadyTs(Peer*, uint32_t block) override { readyNotices.push_back(block); }
  bool hasStorage() override { return storage; }
  uint32_t QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out) override;
  int loadBlock(uint32_t block) override {
    loads.push_back(block);
    return 1;
  }
  bool diskRecord(VodDiskView& out) override {
    out = disk;
    return hasDisk;
  }
  bool haveContinuousBlocks(uint32_t, uint32_t) override { return continuous; }
  void getIndexAndNotify(const unsigned char*, uint32_t, uint8_t) override { ++indexes; }

  IPeerLinks* links = nullptr;
  bool connManager = true, storage = true, hasDisk = false, continuous = true;
  VodDiskView disk;
  std::set<uint32_t> available;
  std::vector<uint32_t> running;
  uint32_t resourceChanges = 0, storageQueries = 0, indexes = 0;
  std::vector<std::pair<uint64_t, bool>> linkStates;
  std::vector<uint32_t> readyNotices, loads;
};

class VodNotifyNode : public NodeParts {
 public:
  explicit VodNotifyNode(uint64_t connectId);
  ~VodNotifyNode();
  // Reactor, transport and storage, the notify initialised and started. False on failure.
  bool open(uint16_t basePort, uint16_t range);
  // A peer at addr whose messages must carry `cc`, connected to the notify.
  Peer* link(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t cc);
  // Hands a datagram to the notify as the engine would.
  void deliver(std::vector<uint8_t> d);

  // ---- datagrams (header unmasked) ----
  std::vector<uint8_t> query(uint64_t cid, uint32_t cc, uint32_t seq, uint32_t playTs,
                             const std::vector<uint32_t>& blocks) const;
  std::vector<uint8_t> answer(uint64_t cid, uint32_t cc, const std::vector<uint32_t>& blocks, uint8_t playState) const;
  std::vector<uint8_t> have(uint64_t cid, uint32_t cc, uint32_t block) const;

  TestChanTask task;
  RecordingNotifyParts parts;
  CVodPeerNotify notify;
};

// The message types of the peer-control datagrams a socket received (headers unmasked).
std::vector<uint32_t> received_types(LoopbackUdp& sock, std::vector<std::vector<uint8_t>>* all = nullptr);

}  // namespace qztest
