// Disk cache records as a file may hold them (anything: a torn, foreign or hostile file),
// read by the record codec: the input is the plain text, enciphered as the cache would, and
// also read as the enciphered bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/qz_aes.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_cache_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (setenv("QZ_LOG_QUIET", "1", 0), true);
  (void)quiet;
  if (size > CVodCacheFiles::kRecordLoadLimit) size = CVodCacheFiles::kRecordLoadLimit;
  {
    MFileResNode node;
    CVodCacheFiles::parseRecord(data, static_cast<uint32_t>(size), node);
  }
  std::vector<uint8_t> cipher(size + 1);
  qz_aes_ctr_crypt(data, static_cast<uint32_t>(size), cipher.data(), nullptr, nullptr);
  MFileResNode node;
  if (CVodCacheFiles::parseRecord(cipher.data(), static_cast<uint32_t>(size), node)) {
    // An accepted record formats again into the record buffer.
    char line[CVodCacheFiles::kRecordBuffer];
    if (CVodCacheFiles::formatRecord(node, line, sizeof line) == 0) std::abort();
    if (node.blockCount == 0) std::abort();
  }
  return 0;
}
