// What this node knows about one peer's sharing on a live channel: the newest index and
// the last segments the peer announced, what was announced to it and not yet acknowledged,
// its PDFS records (who holds, announced or refused which segment) and the subscription
// state towards it. Plain bookkeeping kept by the live peer notify, one per peer; it sends
// nothing. Main reactor thread only.
#pragma once

#include <cstdint>

#include "p2p/peer.h"

// One PDFS record of a peer.
struct PDFS_STATE {
  uint32_t tsIdx;
  uint8_t marks;  // PeerLiveSharing::mark* bits
  uint8_t level;  // relay level from the peer's PDFS notice
  uint8_t fromType;  // delivery type from it
};

class PeerLiveSharing {
 public:
  static constexpr int kRing = 5;
  static constexpr int kPdfs = 4;
  // PDFS marks.
  static constexpr uint8_t markRefused = 0x01;
  static constexpr uint8_t markHolds = 0x04;
  static constexpr uint8_t markAcked = 0x08;
  static constexpr uint8_t markAnnounced = 0x10;
  // Subscription states towards the peer.
  enum SubState : uint8_t { SUB_NONE = 0, SUB_REFUSED = 1, SUB_HOLDS = 2, SUB_SUBSCRIBED = 3, SUB_REQUESTED = 5,
                            SUB_CONFIRMING = 7 };

  // The peer record stays the connection manager's; this one reads null once it is freed.
  explicit PeerLiveSharing(Peer* peer);

  Peer* getPeer() const { return peer.get(); }
  // connectId := the peer's current connect id (while the peer exists).
  void updateConnectId();
  // True when `idx` is not newer than the newest index the peer announced.
  bool haveM3U8(uint32_t idx, int* restart) const;
  void setM3U8Idx(uint32_t idx) { m3u8Idx = idx; }
  bool haveTs(uint32_t tsIdx) const;
  // Position `pos` of an announced list of `count`: kept in the ring (the last of the list
  // trims the ring to `count` entries) and marked as held.
  void pushTs(uint32_t tsIdx, uint32_t pos, uint32_t count);
  // An acknowledgement of `tsIdx` (or of a newer one) clears the pending value.
  void procHaveAck(uint32_t tsIdx);
  void procHaveContentAck(uint32_t idx);
  // The record of `tsIdx`, newest first; with `create` a missing one replaces the oldest.
  PDFS_STATE* get_pdfs_state(uint32_t tsIdx, bool create);
  // Stamps the peer's PDFS notice; the caller stores the values. Always true.
  bool updatePDFS(uint32_t tsIdx, uint8_t fromType, uint8_t rtt);
  // The peer announced the segment and did not refuse a subscription to it.
  bool isCanSubscribe(uint32_t tsIdx);
  void onSwitchStream();
  uint32_t tsCount() const { return tsRingCount; }
  uint32_t ts(uint32_t i) const { return i < tsRingCount ? tsRing[i] : 0; }
  // Compares the leading 32-bit words of two ring entries; 0 when equal.
  static int compare_for_find(const void* key, const void* element);

  uint64_t connectId;
  uint64_t lastMs;
  uint32_t m3u8Idx;
  uint32_t pendingHaveTs;
  uint32_t pendingContentIdx;
  PDFS_STATE pdfs[kPdfs];  // oldest first
  uint8_t subState;
  PeerHandle peer;

 private:
  uint32_t tsRing[kRing];  // in arrival order
  uint32_t tsRingCount;
};
