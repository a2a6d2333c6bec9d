// The process-wide VOD index maps offered to the engine layer (the flat API and the JNI
// exports), which cannot reach the delivery layer itself.
#pragma once

#include <cstdint>

#include "engine/i_index_maps.h"

class CVodIndexMaps : public IIndexMaps {
 public:
  char* copyStandardM3u8(int chan, uint32_t& length) override;
  void closeChannel(int chan) override;

  // Installs the one instance for the engine layer; done when the library is loaded
  // (calling it again changes nothing).
  static void installInstance();
};
