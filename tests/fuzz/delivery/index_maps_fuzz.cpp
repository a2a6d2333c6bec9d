// Mutated index texts filled into both maps for every solution, then looked up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "runtime/alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<char> text(data + 1, data + size);
  // The terminator also keeps data() valid for an empty text. The lengths passed below leave it
  // out.
  text.push_back('\0');
  // Maps the first byte to 1 to 8: byte 13 gives 13 % 8 + 1 = 6, the plain RPD type.
  const unsigned char solution = static_cast<unsigned char>(1 + data[0] % 8);
  CIndexFilenameIdMap names;
  names.init(1, solution == 6 ? RES_TYPE_PLAIN_RPD : solution >= 7 ? RES_TYPE_DRM_RPD : RES_TYPE_MPT_MPQ, solution, 64);
  names.addFromIndex(1, text.data(), unsigned(text.size() - 1));
  for (unsigned id = 0; id < 64; ++id) {
    unsigned char kind;
    if (const char* name = names.getFilename(1, id, kind)) {
      unsigned got, value;
      // A name must lead back to the id it came from; solution 2 is looked up with ".ts" added.
      // The trap turns a mismatch into a crash the fuzzer reports.
      names.getId(1, (std::string(name) + (solution == 2 ? ".ts" : "")).c_str(), got, value);
      if (got != id) __builtin_trap();
    }
  }
  CVodMpqTsBlockMap blocks;
  blocks.init(1, RES_TYPE_MPT_MPQ);
  // An odd first byte passes the real length, an even one passes 0.
  blocks.addBlockIdFromMpqM3u8(1, text.data(), data[0] & 1 ? unsigned(text.size() - 1) : 0);
  unsigned len = 0, ts, tsSize, first;
  blocks.getStandardM3u8(1, len);
  for (unsigned b = 0; b < 8; ++b) blocks.getTsIdx(1, b, ts, tsSize, first);
  blocks.getFirstBlockId(1, 0);
  char* copy = blocks.copyStandardM3u8(1, len);
  free_ex(copy);
  return 0;
}
