/*
 * Wraps POSIX threads behind integer handles and keeps a small table of thread names. A new thread
 * passes through a trampoline that marks it as an engine thread, lends it a signal stack for the
 * length of its entry and then cleans up. Sleeping goes through select with no descriptors, and
 * the name table is shared by all threads under one mutex. Creating a thread does not register a
 * name; that is a separate call.
 */
#include "runtime/qz_thread.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kAltStackSize = 64 * 1024;

// Heap carrier for the two values, since pthread_create passes a single pointer. The new thread
// deletes it; the creator does so only when creation fails.
struct ThreadStart {
  qz_thread_entry entry;
  void* argument;
};

// Set only in the trampoline, so the main thread and threads started by other means read false.
thread_local bool t_engine_thread = false;

// Gives the new thread an alternate signal stack of its own (so a crash handler can run
// on a thread whose stack overflowed), then runs the entry.
void* thread_trampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  t_engine_thread = true;
  // Without memory, or when sigaltstack refuses, the entry runs all the same, just with no
  // alternate stack.
  void* mem = std::malloc(kAltStackSize);
  stack_t previous{};
  bool installed = false;
  if (mem != nullptr) {
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    installed = sigaltstack(&ss, &previous) == 0;
  }
  void* result = start.entry(start.argument);
  if (installed) {
    // Hand back whatever stack was there before (a sanitizer's, or none).
    if (previous.ss_sp == nullptr) previous.ss_flags = SS_DISABLE;
    sigaltstack(&previous, nullptr);
  }
  // Freed only after the stack has been handed back; otherwise a signal could be delivered onto
  // released memory.
  std::free(mem);
  return result;
}

// Holds the caller's pointer, not a copy, so the name must live as long as its registration; a
// literal does.
struct ThreadEntry {
  qz_thread_t id;
  const char* name;
};

// Guards the table and its count. Entries 0 to g_table_count - 1 are in use, in no particular
// order.
std::mutex g_table_mu;
ThreadEntry g_table[kQzThreadTableSize];
int g_table_count = 0;

void wait_empty_select(long sec, long usec) {
  struct timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  // Linux leaves the time still to wait in tv when a signal interrupts the wait.
  while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
  }
}

}  // namespace

qz_thread_t qz_thread_create(qz_thread_entry entry, int, int, int, int, void* argument) {
  return qz_thread_create(entry, argument);
}

// The thread is joinable, so its resources are held until qz_thread_join is called, once, with the
// returned handle.
qz_thread_t qz_thread_create(qz_thread_entry entry, void* argument) {
  if (entry == nullptr) return 0;
  auto* start = new ThreadStart{entry, argument};
  pthread_t tid;
  if (pthread_create(&tid, nullptr, thread_trampoline, start) != 0) {
    delete start;
    return 0;
  }
  return static_cast<qz_thread_t>(tid);
}

qz_thread_t qz_thread_resume(qz_thread_t handle) { return handle; }

int qz_thread_join(qz_thread_t handle) {
  if (handle == 0) return 0;
  return pthread_join(static_cast<pthread_t>(handle), nullptr);
}

qz_thread_t qz_thread_this() { return static_cast<qz_thread_t>(pthread_self()); }

bool qz_thread_is_engine_thread() { return t_engine_thread; }

qz_thread_t qz_get_current_tid() { return qz_thread_this(); }

int qz_thread_get_pid() { return static_cast<int>(getpid()); }

int qz_thread_set_current_thread_high_priority(int p) {
  int lo = sched_get_priority_min(SCHED_FIFO);
  int hi = sched_get_priority_max(SCHED_FIFO);
  // On Linux, where the range is 1 to 99, this gives 1 + 98 / 2 = 50. Larger values pass
  // unchanged, and the system refuses those beyond its maximum, as it does callers without the
  // needed privilege; both return -1.
  if (p <= 19) p = lo + (hi - lo) / 2;
  struct sched_param param {};
  param.sched_priority = p;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return -1;
  return p;
}

// Split so that the microsecond part stays below one million: 1500 ms becomes 1 s and 500000 us.
void qz_thread_sleep(unsigned int ms) { wait_empty_select(ms / 1000, (ms % 1000) * 1000L); }

void qz_thread_usleep(unsigned int us) { wait_empty_select(us / 1000000, us % 1000000); }

void init_srand() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

int qz_rand() { return std::rand(); }

uint16_t qz_htons(uint16_t v) { return htons(v); }
uint16_t qz_ntohs(uint16_t v) { return ntohs(v); }
uint32_t qz_htonl(uint32_t v) { return htonl(v); }
uint32_t qz_ntohl(uint32_t v) { return ntohl(v); }

void register_thread_info(qz_thread_t id, const char* name) {
  std::lock_guard<std::mutex> hold(g_table_mu);
  for (int i = 0; i < g_table_count; ++i) {
    if (g_table[i].id == id) {
      g_table[i].name = name;
      return;
    }
  }
  // A full table turns away new identities only; renaming a listed one still works, as the loop
  // above has already returned.
  if (g_table_count < kQzThreadTableSize) g_table[g_table_count++] = ThreadEntry{id, name};
}

void unregister_thread_info(qz_thread_t id) {
  std::lock_guard<std::mutex> hold(g_table_mu);
  for (int i = 0; i < g_table_count; ++i) {
    if (g_table[i].id != id) continue;
    g_table[i] = g_table[--g_table_count];  // the last entry takes the freed place
    // Clears the vacated last slot, which is also right when the removed entry was itself the
    // last.
    g_table[g_table_count] = ThreadEntry{0, nullptr};
    return;
  }
}

const char* qz_get_thread_name(qz_thread_t id) {
  std::lock_guard<std::mutex> hold(g_table_mu);
  for (int i = 0; i < g_table_count; ++i) {
    if (g_table[i].id == id) return g_table[i].name;
  }
  // Null also comes back for a thread that was registered with a null name.
  return nullptr;
}
