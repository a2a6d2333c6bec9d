// Mutated RPD texts read by both kinds, then merged, repaired and numbered as a live DRM
// buffer and a VOD item do.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delivery/plain_rpd_playlist.h"
#include "delivery/rpd_playlist.h"
#include "runtime/string_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const int len = int(text.size() - 1);
  RPDPlaylist kept(RPDPlaylistBase::kKindDrm);
  kept.parse(text.data(), len);
  {
    // A refresh made of the second half merged into the playlist read from the first.
    RPDPlaylist src(RPDPlaylistBase::kKindDrm);
    src.parse(text.data() + len / 2, 0);
    unsigned char changed = 0;
    kept.merge(&src, changed, size > 0 ? data[0] & 1 : 0);
  }
  for (RPDInit* i = kept.inits.front(); i; i = kept.inits.next(i)) {
    if (RPDSegment* s = i->segments.front()) {
      kept.setSegmentBlockReady(s->tsIdx);
      kept.removeFailedSegment(s->tsIdx + 1);
      break;
    }
  }
  StringBuilder out;
  kept.formatRPD(out);
  kept.isVod = 1;
  kept.updateVodAllTsIdx();
  if (kept.getTotalBlockNum() < kept.getTotalSegmentNum()) __builtin_trap();
  PlainRPDPlaylist plain(RPDPlaylistBase::kKindPlain);
  plain.parse(text.data(), len);
  plain.formatRPD(out);
  return 0;
}
