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

// The process-wide recursive system lock: singleton creation and short critical sections.
// It exists before any engine code runs and is never destroyed, so threads still running
// at process exit can use it.
void system_lock();
void system_unlock();
// Makes sure the system lock exists (its mutex is recursive from the start).
void init_system_lock();
// Nothing to do: the system lock outlives the process's threads.
void destroy_system_lock();
void shut_memory();
// init_system_lock(), then qz_init_pool_factory().
void init_memory_pool();
// Once per process: qz_os_init, init_memory_pool, system_init_kernel; later calls only count.
// 0, or the non-zero result of qz_os_init. The three texts are not used.
int qz_frame_init(const char* path, const char* data, const char* extra);
// Number of qz_frame_init calls so far.
uint16_t qz_frame_init_count();
// Fills the five-word working table of the string decoder; qz_get_mask hands it out.
void system_init_kernel();
const int32_t* qz_get_mask();

// The call-site form every engine allocation uses.
#define QZ_MALLOC(size) mallocEx((size), "alloc", 3, 0)
#define QZ_ZALLOC(size) mallocEx((size), "alloc", 4, 1)
