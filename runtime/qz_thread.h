// Threads, sleeping, the seeded random generator, byte swaps and the thread-name table.
#pragma once

#include <cstdint>

// The platform's thread identity as an integer; 0 means none.
typedef uintptr_t qz_thread_t;
typedef void* (*qz_thread_entry)(void* argument);

// Starts a thread with default attributes running entry(argument) at once; a to d are
// ignored. Each thread gets its own alternate signal stack. Returns its handle, 0 on failure.
qz_thread_t qz_thread_create(qz_thread_entry entry, int a, int b, int c, int d, void* argument);
qz_thread_t qz_thread_create(qz_thread_entry entry, void* argument);
// Does nothing (threads run from creation); returns the handle.
qz_thread_t qz_thread_resume(qz_thread_t handle);
// Waits for the thread's end: the platform's result; a handle of 0 returns 0 at once.
int qz_thread_join(qz_thread_t handle);
qz_thread_t qz_thread_this();
// True on a thread started by qz_thread_create: an engine thread, which the engine's
// shut-down stops and joins.
bool qz_thread_is_engine_thread();
qz_thread_t qz_get_current_tid();
int qz_thread_get_pid();
// First-in-first-out real-time policy with priority p (p <= 19: the middle of its range);
// the priority or -1.
int qz_thread_set_current_thread_high_priority(int p);
// Sleep by waiting on an empty descriptor set.
void qz_thread_sleep(unsigned int ms);
void qz_thread_usleep(unsigned int us);

// The seeded generator is for jitter and non-security choices only; identities and access
// codes come from qz_secure_random (runtime/qz_random.h).
void init_srand();
int qz_rand();

uint16_t qz_htons(uint16_t v);
uint16_t qz_ntohs(uint16_t v);
uint32_t qz_htonl(uint32_t v);
uint32_t qz_ntohl(uint32_t v);

// Thread-name table of 20 entries; registrations past a full table are not stored. A
// thread registers when it starts (an identity seen before takes the new name: the
// platform reuses them) and unregisters before it ends, so an engine started again names
// its threads as the first run did.
constexpr int kQzThreadTableSize = 20;
void register_thread_info(qz_thread_t id, const char* name);
void unregister_thread_info(qz_thread_t id);
// The registered name, or null.
const char* qz_get_thread_name(qz_thread_t id);
