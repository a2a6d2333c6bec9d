#include "runtime/alloc.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

extern "C" void* mallocEx(uint64_t size, const char* file, int line, int zero) {
  if (size > kQzMaxAlloc) {
    QZ_LOG_LEVEL_ERR(1, "malloc too large memory!size:%u,file:%s,line:%d",
                     static_cast<unsigned>(size > UINT32_MAX ? UINT32_MAX : size), file, line);
    return nullptr;
  }
  // malloc(0) may return null; hand out a real block so null always means failure.
  void* p = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  if (p == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "malloc failed!size:%u,file:%s,line:%d", static_cast<unsigned>(size), file,
                     line);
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
