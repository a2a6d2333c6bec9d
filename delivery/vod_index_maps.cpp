#include "delivery/vod_index_maps.h"

#include "delivery/index_filename_id_map.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "runtime/qz_singleton.h"

char* CVodIndexMaps::copyStandardM3u8(int chan, uint32_t& length) {
  unsigned len = 0;
  char* text = qz_singleton<CVodMpqTsBlockMap>::instance()->copyStandardM3u8(chan, len);
  length = len;
  return text;
}

void CVodIndexMaps::closeChannel(int chan) {
  qz_singleton<CVodMpqTsBlockMap>::instance()->close(chan);
  qz_singleton<CIndexFilenameIdMap>::instance()->close(chan);
}

void CVodIndexMaps::installInstance() {
  // Stateless: the maps themselves are the singletons it reaches. Made on first use, so
  // that installing at load time needs nothing else set up, and never deleted, like them.
  static CVodIndexMaps* const maps = new CVodIndexMaps();
  IIndexMaps::install(maps);
}

namespace {
// The library installs the maps for the engine layer when it is loaded.
struct Registration {
  Registration() { CVodIndexMaps::installInstance(); }
};
const Registration g_registration;
}  // namespace
