// What the live download engine hands its channel task beyond IChanTask: the parsed RPD
// playlist of each new DRM index, for the publisher. The live channel task implements it
// beside IChanTask; the engine finds it by a cross-cast and deletes a playlist nobody takes.
#pragma once

#include "engine/i_chan_task.h"

class RPDPlaylistBase;

class ILiveIndexSink {
 public:
  virtual ~ILiveIndexSink() = default;
  // 1 when taken (ownership passes), 0 when refused.
  virtual int pushRpdPlaylist(RPDPlaylistBase* playlist) = 0;
};

inline ILiveIndexSink* live_index_sink(IChanTask* task) { return dynamic_cast<ILiveIndexSink*>(task); }
