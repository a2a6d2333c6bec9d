/*
 * Shifts raw bytes to open or close a gap at index * element_size, so elements must be of a type
 * that may be copied bytewise; the search is linear and needs no order.
 */
#include "runtime/qz_array.h"

#include <cstring>

int qz_array_insert(void* base, size_t element_size, int count, int index, const void* element) {
  if (index < 0 || index > count) return -1;
  auto* p = static_cast<char*>(base);
  if (index < count) {
    // With count 3 and index 1, elements 1 and 2 move to 2 and 3. This runs before the copy, so
    // element must not point into the shifted range.
    std::memmove(p + (index + 1) * element_size, p + index * element_size,
                 static_cast<size_t>(count - index) * element_size);
  }
  std::memcpy(p + index * element_size, element, element_size);
  return 0;
}

void qz_array_erase(void* base, size_t element_size, int count, int index) {
  if (count <= 0 || index < 0 || index >= count - 1) return;
  auto* p = static_cast<char*>(base);
  std::memmove(p + index * element_size, p + (index + 1) * element_size,
               static_cast<size_t>(count - 1 - index) * element_size);
}

int qz_array_find(const void* base, size_t element_size, int count,
                  int (*compare)(const void* key, const void* element), const void* key) {
  const auto* p = static_cast<const char*>(base);
  for (int i = 0; i < count; ++i) {
    if (compare(key, p + i * element_size) == 0) return i;
  }
  // A result equal to a positive count means no match.
  return count < 0 ? 0 : count;
}
