// How the live piece-transfer client tells the live peer notify that a segment started to
// arrive from a peer, so the delivery decision of that segment ends (the peer notify
// implements it; the live P2P engine hands it to the client).
#pragma once

#include <cstdint>

class ILiveClientReady {
 public:
  virtual ~ILiveClientReady() = default;
  // Segment tsIdx began to arrive from peer `cid` under delivery type `type`.
  virtual void notify_client_ready(uint32_t tsIdx, uint8_t type, uint64_t cid) = 0;
};
