// One-time start and stop of the runtime: work and app paths, the previous
// run's crash record, the log manager, the frame initialisation and finally
// the engine services, which the engine installs (the runtime cannot call up).
#pragma once

#include <cstdint>

// The previous run's crash record ("crash_time.log", 32 bytes, little-endian).
struct qz_crash_record {
  uint64_t address;
  uint32_t crash_sec;  // seconds since the epoch
  int32_t run_sec;     // seconds from the start second to the crash
  char thread_name[16];
};
static_assert(sizeof(qz_crash_record) == 32, "crash record is 32 bytes on disk");

constexpr int kQzPathSize = 256;
// Longest work path accepted: the crash file name and a separator must still fit.
constexpr int kQzMaxWorkPath = 240;

// Results of qz_system_init besides 0 and the frame initialisation's negative codes.
constexpr int kQzInitServicesFailed = 99;
constexpr int kQzInitPathTooLong = 97;

typedef int (*qz_service_init_fn)(const char* data);
typedef int (*qz_service_uninit_fn)();
// The engine's start and stop entries, called last by qz_system_init and by qz_system_down.
// The start entry undoes its own part when it fails.
void qz_set_service_entries(qz_service_init_fn init, qz_service_uninit_fn uninit);

// 0 on success and when already running; a negative code of the frame initialisation;
// 99 when the services failed; 97 for a work path longer than 240 characters. A failed
// start leaves nothing running, and so does qz_system_down: the next call starts afresh
// (paths, crash record, log manager, services), as the first one did.
int qz_system_init(const char* work_path, const char* data, const char* extra);
// Runtime memory shut-down (nothing), the engine services' stop, the log shut-down.
// Nothing when the runtime does not run.
void qz_system_down();
bool qz_system_running();

// Shut-down hooks: what a subsystem started in this run and must stop before the
// engine's threads end (its own threads, sockets, singletons). A hook is registered
// when the subsystem starts, runs once at the next shut-down (newest first, with the
// engine's threads still running and no engine lock held) and is then forgotten; a
// subsystem that stops earlier on its own removes it. Returns the hook's id (> 0).
typedef void (*qz_shutdown_hook)(void* arg);
int qz_add_shutdown_hook(qz_shutdown_hook hook, void* arg);
void qz_remove_shutdown_hook(int id);
// Runs and forgets the registered hooks (the engine's shut-down calls it).
void qz_run_shutdown_hooks();

const char* qz_get_work_path();
const char* qz_get_app_path();
uint32_t qz_get_start_sec();
const qz_crash_record* qz_get_pre_crash_info();
void qz_set_system_ready();
// Polls every 10 ms until the runtime is ready.
uint32_t qz_wait_system_ready();
// Writes `size` bytes of text to "crash/crash_info.log" under the app path and
// the 32-byte record to "crash_time.log" in the work path.
void qz_write_crash_string(const char* text, uint32_t size, uint32_t crash_second, uint64_t address,
                           const char* thread_name);
// Ends the process at once with a memory fault.
[[noreturn]] void _AssertExit();

// Splits a work path into the work path and the app path (the part before a
// "dvip" component), each ending with the path's separator. False when the
// path is longer than kQzMaxWorkPath.
bool qz_split_work_path(const char* given, char work[kQzPathSize], char app[kQzPathSize]);
