// What the live components (tracker client, P2P engine and its helpers) need of their
// channel task beyond IChanTask: the server groups of the last address notice, the live
// tracker, the transfer part that applies a notice, and the download engine's start offset.
// The live channel task implements it beside IChanTask; the components find it by a
// cross-cast of their task, and every caller copes with a task that lacks it.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"
#include "p2p/channel_group.h"
#include "runtime/qz_list.h"

class CLiveTracker;
class CPeerTransBase;

class ILiveChanParts {
 public:
  virtual ~ILiveChanParts() = default;
  // The channel's server groups: filled by the tracker client from each address notice,
  // freed by the task when it ends. Main reactor thread only.
  virtual Qz_List<ChannelGroupNode>& channelGroups() = 0;
  // The channel's live tracker client; null before it is made.
  virtual CLiveTracker* liveTracker() = 0;
  // The P2P engine's transfer part (it applies address notices); null without an engine.
  virtual CPeerTransBase* liveTrans() = 0;
  // The download engine's start offset for a server peer's quick connect (0 without one).
  virtual uint32_t startTsOffset() = 0;
};

// The task's live parts, or null (no task, or a task of another kind).
inline ILiveChanParts* live_chan_parts(IChanTask* task) { return dynamic_cast<ILiveChanParts*>(task); }
