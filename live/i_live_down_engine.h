// What the live P2P side asks of the live download engine beyond IDownEngine: a
// subscription of the queue's head, whether a segment is the head, and an object to take a
// pushed segment into. The live download engine implements it beside IDownEngine; callers
// find it by a cross-cast of the task's download engine and cope with one that lacks it.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"
#include "engine/i_down_engine.h"

class Peer;
struct StorageObject;

class ILiveDownEngine {
 public:
  virtual ~ILiveDownEngine() = default;
  // Fetches the head segment tsIdx as a subscription from peers[0..] (the subscribed peer
  // first); the download tag, 0 on failure.
  virtual uint32_t SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) = 0;
  virtual bool isHeadTs(uint32_t tsIdx) = 0;
  // A new object to receive a pushed segment (or DRM init) into, held by the engine; null
  // when none may be made.
  virtual StorageObject* createPushTs(uint32_t tsIdx, uint8_t resType) = 0;
};

// The task's live download engine, or null.
inline ILiveDownEngine* live_down_engine(IChanTask* task) {
  return task != nullptr ? dynamic_cast<ILiveDownEngine*>(task->getDownEngine()) : nullptr;
}
