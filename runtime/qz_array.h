// Packed arrays: a caller-owned buffer of fixed-size elements with a caller-kept count.
#pragma once

#include <cstddef>

// Moves elements index .. count-1 up by one and copies the element to index. The caller
// guarantees room for count + 1 and adds 1 to its count. -1 (nothing done) for an index
// outside 0 .. count.
int qz_array_insert(void* base, size_t element_size, int count, int index, const void* element);
// Moves elements index+1 .. count-1 down by one; nothing for an empty array or an index at
// or beyond the last. The caller subtracts 1 from its count.
void qz_array_erase(void* base, size_t element_size, int count, int index);
// The index of the first element for which compare(key, element) is 0, or count.
int qz_array_find(const void* base, size_t element_size, int count,
                  int (*compare)(const void* key, const void* element), const void* key);
