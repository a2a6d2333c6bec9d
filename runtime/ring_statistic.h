// A small array of fixed-size statistic records with a position and a valid flag.
#pragma once

#include <cstdint>

class RingStatistic {
 public:
  RingStatistic();
  ~RingStatistic();
  RingStatistic(const RingStatistic&) = delete;
  RingStatistic& operator=(const RingStatistic&) = delete;

  // (Re)makes count * element_size cleared bytes when the shape changed (none for a count
  // or size of 0), position 0, valid; every element gets `initial` when given.
  bool reset(uint16_t count, uint16_t element_size, const void* initial);
  void* at(uint16_t i) const;

  uint16_t position;
  uint16_t count;
  uint16_t element_size;
  uint8_t valid;
  uint8_t* data;
};
