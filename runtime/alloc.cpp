#include "runtime/alloc.h"

#include <cstdlib>
#include <cstring>

#include <atomic>

#include "runtime/critical_section.h"
#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_pool.h"

extern "C" void* mallocEx(uint64_t size, const char* file, int line, int zero) {
  if (size > kQzMaxAlloc) {
    // The size is printed whole: a 32-bit conversion would show a wrapped value.
    QZ_LOG_LEVEL_ERR(1, "malloc too large memory!size:%llu,file:%s,line:%d",
                     static_cast<unsigned long long>(size), file, line);
    return nullptr;
  }
  // malloc(0) may return null; hand out a real block so null always means failure.
  void* p = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  if (p == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "malloc failed!size:%llu,file:%s,line:%d",
                     static_cast<unsigned long long>(size), file, line);
    return nullptr;
  }
  if (zero) std::memset(p, 0, static_cast<size_t>(size));
  return p;
}

extern "C" void free_ex(void* p) {
  if (p == nullptr) return;
  if (reinterpret_cast<uintptr_t>(p) < 256) {
    QZ_LOG_LEVEL_ERR(1, "free failed!addr:0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return;
  }
  std::free(p);
}

namespace {

critical_section& the_system_lock() {
  // Built on first use (static initialisation or earlier) and deliberately never destroyed.
  static critical_section* lock = new critical_section();
  return *lock;
}

// Taking the lock during static initialisation makes it exist before any engine code runs.
struct SystemLockAtLoad {
  SystemLockAtLoad() { the_system_lock(); }
} g_system_lock_at_load;

std::atomic<uint16_t> g_frame_init_count{0};
int32_t g_decoder_table[5];

}  // namespace

void system_lock() { the_system_lock().lock(); }

void system_unlock() { the_system_lock().unlock(); }

void init_system_lock() { the_system_lock().initialize(); }

void destroy_system_lock() {}

void shut_memory() { destroy_system_lock(); }


void init_memory_pool() {
  init_system_lock();
  qz_init_pool_factory();
}

int qz_frame_init(const char*, const char*, const char*) {
  system_lock();
  if (g_frame_init_count.load() != 0) {
    g_frame_init_count.fetch_add(1);
    system_unlock();
    return 0;
  }
  int rc = qz_os_init();
  if (rc != 0) {
    system_unlock();
    return rc;
  }
  init_memory_pool();
  system_init_kernel();
  g_frame_init_count.fetch_add(1);
  system_unlock();
  return 0;
}

uint16_t qz_frame_init_count() { return g_frame_init_count.load(); }

void system_init_kernel() {
  static const int32_t kTable[5] = {0x1d, 0x35, 0x4b, 0x67, 0x7f};
  for (int i = 0; i < 5; ++i) g_decoder_table[i] = kTable[i];
}

const int32_t* qz_get_mask() { return g_decoder_table; }
