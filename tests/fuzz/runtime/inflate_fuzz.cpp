// The input is a compressed stream (zlib, gzip or anything else): inflating it must give a
// terminated text or null, and never read or write outside its buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/zlib_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // keeps each run short; bombs still reach the limit
  ZlibUtils::initZlib();
  std::vector<uint8_t> in(data, data + size);
  uint32_t len = 0;
  char* out = ZlibUtils::uncompress(in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()), len);
  if (out != nullptr) {
    if (out[len] != '\0') __builtin_trap();
    free_ex(out);
  } else if (len != 0) {
    __builtin_trap();
  }
  // The buffer form with a small output: at most the room is written.
  if (!in.empty()) {
    std::vector<uint8_t> small(64);
    bool complete = false;
    uint32_t got = ZlibUtils::uncompress(ZlibUtils::stream(), in.data(), static_cast<uint32_t>(in.size()),
                                         small.data(), static_cast<uint32_t>(small.size()), &complete);
    if (got > small.size()) __builtin_trap();
  }
  return 0;
}
