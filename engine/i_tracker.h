// A channel's tracker client as the other components see it. Implemented by
// TrackerBase (and its live and VOD kinds) as its second base.
#pragma once

#include <cstdint>

struct qz_sock_addr;

// Receives the tracker messages of one protocol id.
typedef int (*tracker_msg_fn)(const unsigned char* data, int length, unsigned int type,
                              qz_sock_addr& from, void* context);

class ITracker {
 public:
  ITracker() {}
  virtual ~ITracker() {}

  // Asks the tracker for peers; -1 while closed.
  virtual int ask_peers(unsigned char* hash, int count) = 0;
  virtual void register_handler(uint32_t protocolId, tracker_msg_fn callback, void* context) = 0;
  // Sends an address-exchange request (tracker message 1005).
  virtual int apply_sdp(uint32_t arg, uint64_t peerId, unsigned char* data, uint32_t length) = 0;
  // The tracker's token for peers, and its length.
  virtual unsigned char* get_token2(uint16_t& length) = 0;
  // True once a token is held.
  virtual int isValidPeer() = 0;
  // Which of this client's own addresses `addr` is, as bits.
  virtual unsigned char judge_used_addr_type(qz_sock_addr& addr) = 0;
  // A server group of the channel stopped (1) or resumed (0) serving: the kinds announce
  // at once when it changes; the base does nothing.
  virtual void updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) {
    (void)groupId;
    (void)hash;
    (void)status;
  }
};
