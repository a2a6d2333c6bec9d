#include "engine/metric_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/engine_version.h"
#include "runtime/qz_system.h"
#include "runtime/qz_time.h"

namespace metric_text {

std::string hexId(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, value);
  return buf;
}

namespace {
std::string localTime(uint32_t seconds, bool withDate) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[80];
  if (withDate)
    std::snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
}  // namespace

std::string dateTime(uint32_t seconds) { return localTime(seconds, true); }

std::string timeOfDay(uint32_t seconds) { return localTime(seconds, false); }

std::string peerAddr(uint32_t ip, uint16_t port) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port);
  return buf;
}

std::string addrs(const qz_sock_addr* list, int count, bool skipZero) {
  std::string out;
  if (list == nullptr) return out;
  for (int i = 0; i < count && i < 5; ++i) {
    if (skipZero && list[i].ip == 0 && list[i].port == 0) continue;
    if (!out.empty()) out += ',';
    out += peerAddr(list[i].ip, list[i].port);
  }
  return out;
}

std::string engineInfo() {
  int length = 0;
  const char* text = getEngineCompileInfo(length);
  return length > 0 && text != nullptr ? std::string(text) : std::string();
}

uint32_t nowSec() { return static_cast<uint32_t>(qz_time_sec()); }

CrashInfo preCrash() {
  const qz_crash_record* r = qz_get_pre_crash_info();
  if (r == nullptr) return CrashInfo{0, 0, 0, std::string()};
  return CrashInfo{r->address, r->crash_sec, r->run_sec,
                   std::string(r->thread_name, strnlen(r->thread_name, sizeof r->thread_name))};
}

}  // namespace metric_text
