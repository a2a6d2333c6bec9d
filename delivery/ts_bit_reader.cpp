/*
 * Reads bits from a byte buffer that bs_init attaches without copying; the multi-bit readers all
 * go through bs_read_u1, which checks the end.
 */
#include "delivery/ts_bit_reader.h"

void bs_init(bs_t* bs, const unsigned char* data, unsigned len) {
  bs->start = data;
  bs->p = data;
  bs->end = data + len;
  bs->bits_left = 8;
}

uint32_t bs_read_u1(bs_t* bs) {
  uint32_t bit = 0;
  if (bs->p < bs->end) bit = (*bs->p >> (bs->bits_left - 1)) & 1u;
  if (--bs->bits_left == 0) {
    bs->bits_left = 8;
    // Past the end reads give 0; the position stays at the end instead of running past it.
    if (bs->p < bs->end) ++bs->p;
  }
  return bit;
}

uint32_t bs_read_u(bs_t* bs, int n) {
  if (n < 1) return 0;
  if (n > 32) n = 32;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | bs_read_u1(bs);
  return v;
}

// Counts zeros up to the marker 1, then adds that many value bits to 2^zeros - 1: 00101 gives 1 +
// 3 = 4.
uint32_t bs_read_ue(bs_t* bs) {
  int zeros = 0;
  while (bs->p < bs->end && bs_read_u1(bs) == 0) {
    if (++zeros >= 32) break;
  }
  if (zeros >= 32) return bs_read_u(bs, 32) - 1u;
  return bs_read_u(bs, zeros) + ((1u << zeros) - 1u);
}
