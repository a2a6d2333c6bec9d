// What a VOD tracker hands up to the VOD manager and asks of it: the routing of
// peer and piece datagrams, peer lists, relayed connects, address notices,
// cache-clear requests, and the process-wide VOD identity (connect id, account
// and token texts, the shared send buffer). The manager implements it and
// gives it to each tracker it opens (CVodTracker::set_host). Main reactor
// thread only.
#pragma once

#include <cstdint>

#include "p2p/channel_group.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"
#include "runtime/vs_vector.h"

class IVodTrackerHost {
 public:
  virtual ~IVodTrackerHost() = default;

  // ---- datagrams of the tracker's transport, with the tracker kind (1 or 2) ----
  virtual void proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) = 0;
  virtual void proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) = 0;
  virtual void proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) = 0;

  // ---- from the tracker's replies ----
  // `peers` holds CTrackerMsgHead::AddrChunk items; the host copies what it keeps.
  virtual void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) = 0;
  // `hash` is null when the relay carried none.
  virtual void notify_SDPRequest(unsigned char* hash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                                 uint32_t rangeCC, const char* account, uint32_t playIdx, uint8_t kind) = 0;
  // May take the first node out of the list (it then owns it); the tracker
  // frees every node left.
  virtual void addrNotify(Qz_List<ChannelGroupNode>& list) = 0;
  // The tracker asks for the item to be cleared; the host leaves a playing or
  // user-cached item alone.
  virtual void clear_chan(const unsigned char* hash) = 0;
  // The playing task of the hash asks the tracker again for its play information.
  virtual void requestInfoToPlay(const unsigned char* hash) = 0;
  // To the current task; dropped when there is none.
  virtual void notifyReceverEvent(int code, const char* name, const char* value) = 0;
  virtual void onExternIPChange(qz_sock_addr& addr) = 0;

  // ---- what the announce carries ----
  // Up to `capacity` locked connect ids of the playing task; their number.
  virtual uint32_t getPlayingChanLockCid(uint64_t* ids, uint32_t capacity) = 0;
  // Common peers connected to all tasks.
  virtual uint32_t getCommPeerTotal() = 0;

  // ---- process-wide VOD identity ----
  // The VOD connect id ("cid"); 0 sends no connect.
  virtual uint64_t getGlobalConnectId() = 0;
  // The "aid" text; length receives its length + 1. Null when unset.
  virtual unsigned char* getAccountId(uint16_t* length) = 0;
  // The "tkn" text (the tracker's login attribute); null when unset.
  virtual const char* getTrackerToken() = 0;
  // The 2,048-byte send buffer the VOD tasks share; null lets the tracker use its own.
  virtual unsigned char* getMsgSendBufS(uint32_t& size) = 0;
};
