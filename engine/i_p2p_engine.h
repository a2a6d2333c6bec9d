// What a channel task asks of its P2P engine: peer selection, piece downloads
// and peer notices. Implemented by CP2PEngnieBase as its second base.
#pragma once

#include <cstdint>

class Peer;
class vs_vector;
struct StorageObject;
struct qz_sock_addr;

class IP2PEngine {
 public:
  IP2PEngine() {}
  virtual ~IP2PEngine() {}

  // Picks peers for segment `tsIdx` into `peers`, sets `kind` (when given) and
  // the wait value; returns how many peers were put into `peers`.
  virtual int selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char* resHash, Peer** peers,
                         unsigned int* kind, uint32_t& waitMs, uint32_t flags) = 0;
  // Starts a piece download of `obj` from the given peers.
  virtual int startDownloadFile(StorageObject* obj, Peer** peers, uint32_t peerCount, uint32_t tag,
                                uint32_t waitMs, uint32_t kind) = 0;
  // Cancels a running download (only the VOD engine acts on it).
  virtual void cancelDownloadFile(const void* task) = 0;
  // Hands a tracker's peer list to the connection manager.
  virtual void notify_peers(vs_vector& peers, uint32_t arg1, uint32_t arg2) = 0;
  // An address-exchange request for the connection manager.
  virtual void notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t arg,
                                 const char* text, uint32_t length) = 0;
  // One step of a graceful close; true when closed.
  virtual int PreClose() = 0;
  // Lists the running downloads.
  virtual int getDownNums(unsigned int* nums, unsigned char kind) = 0;
  // Number of connected common peers.
  virtual uint16_t getCommPeerNums() = 0;
};
