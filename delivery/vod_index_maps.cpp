#include "delivery/vod_index_maps.h"

#include "delivery/vod_mpq_ts_block_map.h"
#include "runtime/qz_singleton.h"

char* CVodIndexMaps::copyStandardM3u8(int chan, uint32_t& length) {
  unsigned len = 0;
  char* text = qz_singleton<CVodMpqTsBlockMap>::instance()->copyStandardM3u8(chan, len);
  length = len;
  return text;
}

void CVodIndexMaps::installInstance() { IIndexMaps::install(qz_singleton<CVodIndexMaps>::instance()); }
