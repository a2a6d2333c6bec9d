// The VOD index maps of the delivery layer as the flat API and the JNI exports see them.
// The delivery layer installs them when the library is loaded (CVodIndexMaps); until it
// does, no channel has an entry.
#pragma once

#include <atomic>
#include <cstdint>

class IIndexMaps {
 public:
  IIndexMaps() {}
  virtual ~IIndexMaps() {}

  // The channel's standard playlist (rewritten from its MPQ index), copied under the map's
  // lock: a NUL-terminated mallocEx text that the caller frees with free_ex, and its
  // length; null (length 0) when the channel has none.
  virtual char* copyStandardM3u8(int chan, uint32_t& length) = 0;
  // Forgets the channel's entries in both maps (the channel stops).
  virtual void closeChannel(int chan) = 0;

  // The installed maps, or null while the delivery layer installed none.
  static IIndexMaps* instance() { return s_maps.load(std::memory_order_acquire); }
  static void install(IIndexMaps* maps) { s_maps.store(maps, std::memory_order_release); }

 private:
  static std::atomic<IIndexMaps*> s_maps;
};
