// What the VOD piece client and server ask of their channel task: whether it downloads and
// plays, its load window and background caching, the player's buffered milliseconds, and
// whether a peer's block request may be served (the peer notify's admission). The VOD
// transfer coordinator gives its client and server one; tests give their own.
#pragma once

#include <cstdint>

class Peer;

class IVodPeerTask {
 public:
  virtual ~IVodPeerTask() = default;
  virtual bool downloading() = 0;
  virtual bool playing() = 0;
  virtual bool isInLoadRange(uint32_t block) = 0;
  virtual bool isInBackgroundCache() = 0;
  virtual bool isCanBackgroundDownload() = 0;
  // False without a publisher; else the player's buffered milliseconds in ms.
  virtual bool playerCachedMs(uint32_t& ms) = 0;
  // 0 refused; 1 (or the memory storage's load answer with load set) admitted.
  virtual int onProcRequest(uint32_t block, bool load, Peer* peer) = 0;
};
