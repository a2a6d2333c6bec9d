/*
 * Turns numbers, times, addresses and crash data into std::string values. The helpers format into
 * a local buffer or read a returned pointer, and copy the text before returning, so callers hold
 * no borrowed memory.
 */
#include "engine/metric_text.h"

#include <cstring>

#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace metric_text {

std::string hexId(uint64_t value) {
  // A 64-bit value has at most 16 hex digits, so 24 characters leave room for the terminator.
  char buf[24];
  return StringUtils::ul64tostr(value, buf, 16, false);
}

std::string dateTime(uint32_t seconds) {
  char buf[32];
  return StringUtils::datetime_ltostr(seconds, buf, true, true);
}

std::string timeOfDay(uint32_t seconds) {
  char buf[32];
  return StringUtils::datetime_ltostr(seconds, buf, false, true);
}

std::string peerAddr(uint32_t ip, uint16_t port) {
  qz_sock_addr addr{2, port, ip};
  char buf[32];
  const char* text = P2PUtils::socketAddrToHost(&addr, buf);
  return text != nullptr ? std::string(text) : std::string();
}

std::string addrs(const qz_sock_addr* list, int count, bool skipZero) {
  // A null or empty list gives empty text, and the cast to unsigned below never sees a negative
  // count.
  if (list == nullptr || count <= 0) return std::string();
  const char* text = P2PUtils::addrsToHosts_unSafe(list, static_cast<uint32_t>(count), skipZero);
  return text != nullptr ? std::string(text) : std::string();
}

std::string engineInfo() {
  int length = 0;
  const char* text = getEngineCompileInfo(length);
  return length > 0 && text != nullptr ? std::string(text) : std::string();
}

uint32_t nowSec() { return static_cast<uint32_t>(qz_time_sec()); }

CrashInfo preCrash() {
  const qz_crash_record* r = qz_get_pre_crash_info();
  // Without a crash record the caller gets zeros and an empty thread name.
  if (r == nullptr) return CrashInfo{0, 0, 0, std::string()};
  return CrashInfo{r->address, r->crash_sec, r->run_sec,
                   std::string(r->thread_name, strnlen(r->thread_name, sizeof r->thread_name))};
}

}  // namespace metric_text
