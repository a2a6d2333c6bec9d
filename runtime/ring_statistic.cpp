/*
 * Holds equal-sized records in one block that reset shapes and fills and at() indexes. A failed
 * allocation in reset leaves the old block, shape and position as they were.
 */
#include "runtime/ring_statistic.h"

#include <cstring>

#include "runtime/alloc.h"

RingStatistic::RingStatistic() : position(0), count(0), element_size(0), valid(0), data(nullptr) {}

RingStatistic::~RingStatistic() { free_ex(data); }

bool RingStatistic::reset(uint16_t n, uint16_t size, const void* initial) {
  if (n == 0 || size == 0) {
    free_ex(data);
    data = nullptr;
    // The count is kept even with no block, so at() has to test data as well as the index.
    count = n;
    element_size = size;
    position = 0;
    valid = 1;
    return true;
  }
  const uint64_t bytes = static_cast<uint64_t>(n) * size;
  if (data == nullptr || n != count || size != element_size) {
    auto* fresh = static_cast<uint8_t*>(mallocEx(bytes, "alloc", 4, 1));
    if (fresh == nullptr) return false;
    free_ex(data);
    data = fresh;
    count = n;
    element_size = size;
  }
  std::memset(data, 0, bytes);
  if (initial != nullptr) {
    for (uint16_t i = 0; i < n; ++i) std::memcpy(data + static_cast<uint64_t>(i) * size, initial, size);
  }
  position = 0;
  valid = 1;
  return true;
}

void* RingStatistic::at(uint16_t i) const {
  if (data == nullptr || i >= count) return nullptr;
  return data + static_cast<uint64_t>(i) * element_size;
}
