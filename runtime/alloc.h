// Guarded allocation: every raw allocation of the engine goes through this pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qz_export.h"

// Largest single allocation the engine makes (20 MiB).
constexpr uint64_t kQzMaxAlloc = 20u * 1024u * 1024u;

extern "C" {
// Returns null (and logs) above 20 MiB or when the system allocator fails;
// `zero` non-zero clears the block.
void* mallocEx(uint64_t size, const char* file, int line, int zero);
// Ignores null; refuses (and logs) addresses below 256.
QZ_API void free_ex(void* p);
}

// The call-site form every engine allocation uses.
#define QZ_MALLOC(size) mallocEx((size), "alloc", 3, 0)
#define QZ_ZALLOC(size) mallocEx((size), "alloc", 4, 1)
