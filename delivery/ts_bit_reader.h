// Bit reader over a byte range, most significant bit first (slice headers, Exp-Golomb codes).
#pragma once

#include <cstdint>

struct bs_t {
  const unsigned char* start;
  const unsigned char* p;    // current byte; never moves past `end`
  const unsigned char* end;
  int bits_left;             // bits left in the current byte, 8 down to 1
};

void bs_init(bs_t* bs, const unsigned char* data, unsigned len);
// The next bit; 0 once the data is used up.
uint32_t bs_read_u1(bs_t* bs);
// n bits (at most 32) as an unsigned number; 0 for n below 1.
uint32_t bs_read_u(bs_t* bs, int n);
// One unsigned Exp-Golomb code.
uint32_t bs_read_ue(bs_t* bs);
