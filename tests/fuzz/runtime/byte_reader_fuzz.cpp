// The first bytes of the input are a program of reads, the rest the range read.
// Every read must stay inside the range, and a failed reader must stay failed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ops = data[0] % 32;
  if (size < 1 + ops) return 0;
  const uint8_t* prog = data + 1;
  // The range is copied into its own allocation so ASan sees any overread.
  std::vector<uint8_t> range(data + 1 + ops, data + size);
  qz_byte_reader r(range.empty() ? nullptr : range.data(), range.size());
  bool failed = false;
  uint8_t scratch[256];
  for (size_t i = 0; i < ops; ++i) {
    uint8_t op = prog[i];
    size_t before = r.pos();
    uint32_t len = 0;
    const uint8_t* p = nullptr;
    switch (op % 11) {
      case 0: r.u8(); break;
      case 1: r.u16(); break;
      case 2: r.u32(); break;
      case 3: r.u64(); break;
      case 4: r.bytes(scratch, op >> 3); break;
      case 5: p = r.view(op >> 2); if (p) { volatile uint8_t s = 0; for (size_t k = 0; k < (op >> 2u); ++k) s = s + p[k]; } break;
      case 6: r.skip(op >> 4); break;
      case 7: r.seek(op >> 3); break;
      case 8: p = r.blob8(len); break;
      case 9: p = r.blob16(len); break;
      case 10: p = r.blob32(len); break;
    }
    if (p && len) {
      volatile uint8_t s = p[0];
      s = p[len - 1];
      (void)s;
    }
    if (failed && !r.failed()) abort();
    if (r.pos() > r.size()) abort();
    if (r.failed() && r.pos() != before && !failed) {
      // a failing read never moves the cursor
      abort();
    }
    failed = r.failed();
  }
  return 0;
}
