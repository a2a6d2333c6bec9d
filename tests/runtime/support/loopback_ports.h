// Loopback ports for tests that start servers: never a fixed port.
#pragma once

#include <cstdint>

namespace qztest {

// A port that was free a moment ago.
uint16_t free_port();
// True once 127.0.0.1:port accepts a connection (waits up to `ms`).
bool wait_listening(uint16_t port, int ms);

}  // namespace qztest
