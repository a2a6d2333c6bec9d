#include "runtime/engine_version.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
char g_engine_info[kQzEngineInfoSize];
std::once_flag g_engine_info_once;
std::atomic<int> g_engine_info_length{0};
std::atomic<uint8_t> g_work_mode{0};

// The text never changes once made, so it is made once: readers on other threads never
// see it half written.
void format_engine_info() {
  std::call_once(g_engine_info_once, [] {
    std::snprintf(g_engine_info, sizeof(g_engine_info), "%s compile:%s %s", kQzEngineVersion, __DATE__, __TIME__);
  });
}
}  // namespace

const char* getEngineVer() { return kQzEngineVersion; }

uint16_t getEngineVerU16() { return kQzEngineVersionU16; }

const char* getEngineCompileInfo(int& length) {
  length = g_engine_info_length.load();
  // Until init filled it the text reads as empty, even after getVersion formatted it.
  return length == 0 ? "" : g_engine_info;
}

void qz_fill_engine_info() {
  format_engine_info();
  int n = 0;
  while (n < kQzEngineInfoSize - 1 && g_engine_info[n] != '\0') ++n;
  g_engine_info_length.store(n + 1);
}

const char* getVersion() {
  format_engine_info();
  return g_engine_info;
}

uint8_t zik_get_work_mod() { return g_work_mode.load(std::memory_order_relaxed); }

void zik_set_work_mod(uint8_t mode) { g_work_mode.store(mode, std::memory_order_relaxed); }
