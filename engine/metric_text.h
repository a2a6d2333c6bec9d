// Text forms shared by the metric and state map builders. Each returns its
// own string, so no scratch text outlives the line it is used in.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/qz_os.h"

namespace metric_text {

// A 64-bit id in lower-case hexadecimal digits.
std::string hexId(uint64_t value);
// Seconds since the epoch as local "YYYY-MM-DD hh:mm:ss", or "hh:mm:ss".
std::string dateTime(uint32_t seconds);
std::string timeOfDay(uint32_t seconds);
// "a.b.c.d:port" of the first min(count, 5) addresses joined by ',' (all-zero ones left
// out with skipZero); "" for a null array.
std::string addrs(const qz_sock_addr* list, int count, bool skipZero);
// "a.b.c.d:port" of a host-order address.
std::string peerAddr(uint32_t ip, uint16_t port);
// The engine information text (empty before init).
std::string engineInfo();
uint32_t nowSec();

struct CrashInfo {
  uint64_t address;
  uint32_t crashSec;
  int32_t runSec;
  std::string threadName;
};
// The previous run's crash record (all zero when there was none).
CrashInfo preCrash();

}  // namespace metric_text
