// What the VOD peer notify asks of the rest of its channel: the engine's peer side (peer
// resource notices, the running downloads, link release, sequence numbers, the transfer
// part's ready notice), the memory storage (which listed blocks are available, the urgent
// load of an admitted block), the item's disk record and the task's index hand-over. The
// VOD P2P engine gives the notify one; tests give their own.
#pragma once

#include <cstdint>

class IPeerLinks;
class Peer;

// The item's disk record as the serve check reads it.
struct VodDiskView {
  uint32_t blockCount = 0;
  uint32_t readyBlocks = 0;
  uint32_t localMax = 0;
  uint8_t state = 0;  // 0 in play
};

class IVodNotifyParts {
 public:
  virtual ~IVodNotifyParts() = default;
  virtual void notify_peer_resource_changed() = 0;
  // Up to max block numbers being downloaded; how many.
  virtual uint32_t downloadingBlocks(uint32_t* nums, uint8_t max) = 0;
  virtual bool hasConnManager() = 0;
  virtual void notify_peer_link_state(uint64_t peerId, bool released) = 0;
  virtual IPeerLinks* notifyLinks() = 0;
  virtual void notifyReadyTs(Peer* peer, uint32_t block) = 0;
  // False without a storage.
  virtual bool hasStorage() = 0;
  virtual uint32_t QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out) = 0;
  // The urgent load of an admitted block (memory first, no disk check, no hand-over).
  virtual int loadBlock(uint32_t block) = 0;
  // False when the item has no disk record.
  virtual bool diskRecord(VodDiskView& out) = 0;
  virtual bool haveContinuousBlocks(uint32_t first, uint32_t n) = 0;
  virtual void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) = 0;
};
