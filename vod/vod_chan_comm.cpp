#include "vod/vod_chan_comm.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

namespace {

// A decimal number of [p, end); `empty` when there are no digits, -1 when it is not a number.
long read_port_number(const char* p, const char* end, long empty) {
  if (p == end) return empty;
  long v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 1000000) return -1;
  }
  return v;
}

}  // namespace

CVodChanComm::CVodChanComm() = default;

CVodChanComm::~CVodChanComm() = default;

void CVodChanComm::set_local_port(const char* text) {
  if (!text) return;
  const char* colon = std::strchr(text, ':');
  if (!colon) return;
  long base = read_port_number(text, colon, kDefaultBasePort);
  long range = read_port_number(colon + 1, colon + 1 + std::strlen(colon + 1), kDefaultPortRange);
  // A port number that does not fit 16 bits would wrap onto another port.
  if (base < 0 || base > 65535 || range < 0) {
    QZ_LOG_LEVEL_ERR(1, "vod comm, refused port range:%ld:%ld", base, range);
    return;
  }
  if (range < kMinPortRange) range = kDefaultPortRange;
  // No port of the range may pass 65535.
  if (base + range > 65536) range = 65536 - base;
  if (range > 65535) range = 65535;
  m_basePort = static_cast<uint16_t>(base);
  m_portRange = static_cast<uint16_t>(range);
}

int CVodChanComm::init_comm(qz_select_reactor* reactor) { return initialize(reactor, m_basePort, m_portRange); }
