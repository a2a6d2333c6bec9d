// The UDP transport of a VOD tracker: a CChanComm whose main socket port is
// drawn from a configurable range ("port" init key, "base:range"). All VOD
// traffic, tracker and peer alike, passes through the two trackers' transports.
#pragma once

#include <cstdint>

#include "p2p/chan_comm.h"

class qz_select_reactor;

class CVodChanComm : public CChanComm {
 public:
  static constexpr uint16_t kDefaultBasePort = 41000;
  static constexpr uint16_t kDefaultPortRange = 1000;
  static constexpr uint16_t kMinPortRange = 100;

  CVodChanComm();
  ~CVodChanComm() override;

  // "base:range". An empty base reads as 41000, an empty range as 1000 and a
  // range below 100 becomes 1000; without a colon nothing changes. A base
  // above 65535 is refused and the range is cut so that no port passes 65535.
  // Takes effect at the next init_comm.
  void set_local_port(const char* text);
  // Opens the sockets on a port of [basePort, basePort + portRange); 0, or the
  // base's code 1 to 4.
  int init_comm(qz_select_reactor* reactor);

  uint16_t basePort() const { return m_basePort; }
  uint16_t portRange() const { return m_portRange; }

 private:
  uint16_t m_basePort = kDefaultBasePort;
  uint16_t m_portRange = kDefaultPortRange;
};
