// One block queued by a media pacer (the live and VOD pacers share it).
#pragma once

#include <cstdint>

#include "runtime/qz_list.h"

struct TsBlock : qz_list_node {
  uint32_t tsIdx;
  uint32_t duration;  // tenths of a second
  uint32_t len;       // bytes held (for a subscription block: the known prefix)
  uint32_t offset;    // bytes the receiver accepted
  uint32_t capacity;  // buffer size; a subscription block's segment length
  uint32_t tries;     // push attempts since the block became the head
  uint8_t type;       // 4 a DRM init segment, else a media segment
  unsigned char* data;  // owned (mallocEx); null for a subscription block
};
