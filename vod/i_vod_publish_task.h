// What the VOD publisher and its media pacer ask of the VOD channel task that owns them,
// beyond IChanTask. The task object implements this next to IChanTask; the publisher finds
// it with a cast of the IChanTask it is initialized with.
//
// The first three come from the monitor thread, always under the publisher's lock, and
// never after the publisher's close() returned; isPullMode comes from there too and from the
// task's own calls. The task answers without blocking (never waiting for the engine lock)
// and keeps what they set in atomics, since its main thread reads them.
#pragma once

#include <cstdint>

class IVodPublishTask {
 public:
  virtual ~IVodPublishTask() = default;

  // Holds the download engine back (true) while the player's queue is full, or releases
  // it (false).
  virtual void blockDownTs(bool blocked) = 0;
  // The player is still waiting for data: stamps now as the download engine's last CDN
  // data time.
  virtual void updateGetCdnDataTime() = 0;
  // Nothing was published for 3 s: the block the publisher waits for.
  virtual void asy_play_want_ts(uint32_t block) = 0;
  // True while the player requests blocks one by one (an MPQ item's pull requests).
  virtual bool isPullMode() = 0;
};
