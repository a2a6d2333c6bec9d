// Mutated MPT and MPQ texts; the slice URLs of whatever was read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delivery/mpt_playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  MptPlaylist mpt;
  mpt.parse(text.data(), 0);
  if (mpt.summary.sliceCount > 0) {
    mpt.getCompletePmUrl(0);
    mpt.getCompletePmUrl(mpt.summary.sliceCount - 1);
  }
  MpqPlaylist mpq;
  mpq.parse(text.data(), unsigned(size));
  return 0;
}
