// Reading what reached a test's loopback socket.
#pragma once

#include <cstdint>
#include <vector>

class CChanComm;

namespace qztest {

class LoopbackUdp;

// Every datagram waiting at a loopback socket (a short pause catches the end of a burst).
std::vector<std::vector<uint8_t>> drain_datagrams(LoopbackUdp& sock);
// Hands on everything waiting at a transport's main socket; the number of datagrams it took.
int drain_transport(CChanComm& comm);

}  // namespace qztest
