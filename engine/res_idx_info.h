// A segment's index and duration, as a download engine hands a parsed index to its task.
#pragma once

#include <cstdint>

struct RESIDXINFO_S {
  uint32_t tsIdx;     // segment index
  uint32_t duration;  // tenths of a second
};
