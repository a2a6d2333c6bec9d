// Mutated TS data fed to the analyser in growing steps, as the publisher feeds a segment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "delivery/ts_parser_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned step = 1u + data[0] * 37u;
  // An exact-size copy so that any read past the data is caught.
  std::vector<uint8_t> buf(data + 1, data + size);
  CTsParserTools t;
  unsigned bad = 0;
  for (size_t len = 0; len < buf.size();) {
    len = len + step < buf.size() ? len + step : buf.size();
    t.append_data(buf.data(), unsigned(len));
    t.checkStreamType();
    unsigned end = t.get_continuous_play_able_areas();
    if (end > len) __builtin_trap();
    if ((len & 3) == 0) {
      unsigned k = t.get_next_key_frame(&bad);
      if (k > len) __builtin_trap();
    }
  }
  unsigned first = 0;
  t.check_ts_fmt_piece(buf.data(), unsigned(buf.size()), data[0], 1000, first);
  return 0;
}
