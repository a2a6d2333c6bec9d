// What the VOD download engine asks of its channel task beyond IChanTask: whether a block
// may start now, the peer query for the blocks after the middle of its list, the plan of
// the next area when its list runs out, the task's VOD P2P engine, and where a moved CDN
// address is kept. CVodChanTask
// implements it beside IChanTask; the engine finds it by a cross-cast of its task.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"

class IVodP2PEngine;

class IVodDownTask {
 public:
  virtual ~IVodDownTask() = default;
  virtual bool canDownloadImmediately(uint32_t block) = 0;
  // True when the disk cache already holds the block.
  virtual bool isBlockHeld(uint32_t block) = 0;
  // Asks peers about up to `max` missing blocks from `first`; the peer notify's answer.
  virtual int queryBlocksFromPeers(uint32_t first, uint32_t max) = 0;
  virtual void download_next_blocks(uint32_t first, bool newRequest, uint8_t continuing) = 0;
  // Null while the task has none.
  virtual IVodP2PEngine* vodP2PEngine() = 0;
  // A redirect moved the item's CDN address: the task keeps it with the item.
  virtual void saveNewCdnAddr(const char* address, const char* header) = 0;
};

// The task's VOD face, or null (no task, or a task of another kind).
inline IVodDownTask* vod_down_task(IChanTask* task) { return dynamic_cast<IVodDownTask*>(task); }
