// Drives a CBitSet with operations read from the input and checks every answer against
// a plain vector of bools.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/bit_set.h"

namespace {

uint32_t take32(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v = (v << 8) | *p++;
  return v;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint32_t n = take32(p, end) % 5000;
  bool fill = n & 1;
  CBitSet s(0);
  check(s.init(n, fill));
  std::vector<bool> m(n, fill);
  // A bounded number of operations keeps each input quick to check.
  for (int ops = 0; p < end && ops < 1000; ++ops) {
    uint8_t op = *p++ % 8;
    uint32_t a = take32(p, end) % (n + 100);
    uint32_t b = take32(p, end) % (n + 100);
    bool v = a & 1;
    switch (op) {
      case 0:
        check(s.set_bit(a) == (a < n && m[a] ? 1 : 0));
        if (a < n) m[a] = true;
        break;
      case 1:
        check(s.clear_bit(a) == (a < n && m[a] ? 1 : 0));
        if (a < n) m[a] = false;
        break;
      case 2: {
        uint32_t want = 0;
        for (uint32_t i = a; i < b && i < n; ++i) want += m[i] == v;
        check(s.count(v, a, b) == want);
        break;
      }
      case 3: {
        uint32_t want = n;
        for (uint32_t i = a; i < n; ++i) {
          if (m[i] == v) {
            want = i;
            break;
          }
        }
        check(s.nextBit(a, v) == want);
        break;
      }
      case 4: {
        int64_t want = a >= n ? static_cast<int64_t>(n) : -1;
        if (a < n) {
          for (int64_t i = a; i >= 0; --i) {
            if (m[static_cast<size_t>(i)] == v) {
              want = i;
              break;
            }
          }
        }
        check(s.preBit(a, v) == want);
        break;
      }
      case 5:
        check(s.get_bit(a) == (a < n && m[a] ? 1 : 0));
        break;
      case 6: {
        uint32_t grown = n + b % 300;
        check(s.resize(grown, v));
        // Bits that did not exist before hold whatever the old storage had there, or fill.
        for (uint32_t i = n; i < grown; ++i) m.push_back(s.get_bit(i) != 0);
        n = grown;
        break;
      }
      default:
        s.reset(v);
        m.assign(n, v);
        break;
    }
  }
  for (uint32_t i = 0; i < n; ++i) check(s.get_bit(i) == (m[i] ? 1 : 0));
  return 0;
}
