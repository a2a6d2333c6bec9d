// What the live components ask of the live P2P engine beyond IP2PEngine: the play levels,
// the subscription of a segment from a seeder or relay, the start of a segment for the
// sharing records, the CDN block fetch of its transfer part, and the play subscriber. The
// live P2P engine implements it beside IP2PEngine; callers find it by a cross-cast of the
// task's P2P engine and cope with an engine that lacks it.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "live/i_live_play_subscribe.h"

class Peer;
struct StorageObject;

class ILiveP2PEngine : public ILivePlaySubscribe {
 public:
  // The play level a new channel starts with (0, 1 or 2), from the peer notify's setting.
  virtual uint8_t getInitPlayLevel() = 0;
  // The play level for the index numbered tsIdx (0, 1 or 2).
  virtual uint8_t getPlayLevel(uint32_t tsIdx) = 0;
  // Fetches segment tsIdx as a subscription (type 3) or from a seeder (type 4) into `obj`;
  // a tag of 0 takes a fresh one. The download tag, 0 on failure.
  virtual uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type,
                                    Peer** peers, StorageObject* obj) = 0;
  // The download engine started segment tsIdx.
  virtual void onStartedBk(uint32_t tsIdx) = 0;
  // One block from the CDN (HTTP mode): the URI, the TS index, the duration in tenths, the
  // time-out in seconds and the resource type. 1 when asked of the CDN.
  virtual int downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                                   uint8_t resType) = 0;
};

// The task's live P2P engine, or null.
inline ILiveP2PEngine* live_p2p_engine(IChanTask* task) {
  return task != nullptr ? dynamic_cast<ILiveP2PEngine*>(task->getP2PEngine()) : nullptr;
}
