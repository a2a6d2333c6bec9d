// Kinds of VOD index a channel's file-name map is filled from.
#pragma once

#include <cstdint>

enum RES_TYPE : uint32_t {
  RES_TYPE_MPT_MPQ = 1,   // MPT or MPQ index
  RES_TYPE_DRM_RPD = 3,   // DRM RPD (solutions 7 and 8)
  RES_TYPE_PLAIN_RPD = 5  // plain RPD (solution 6)
};
