// One HTTP/1.1 GET on 127.0.0.1 timed as a player sees it: when the first byte of the body
// came and when the last did, with the body hashed as it streams in (never held whole, so
// the host's own memory stays that of the engine). The VOD viewer and the VOD benchmarks
// share it.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

struct TimedFetch {
  int status = 0;           // the status line's; 0: no head within the time limit
  bool whole = false;       // the body came to its Content-Length
  uint64_t bytes = 0;       // body bytes read
  std::string sha1;         // of the body, 40 lower-case hex digits
  double firstByteMs = -1;  // from the connect to the first body byte
  double totalMs = -1;      // from the connect to the last
};

// `range` is a Range header's value without "bytes=" ("0-", "1000-1999"), or empty for none.
TimedFetch timed_fetch(uint16_t port, const std::string& path, const std::string& range, int timeoutMs = 60000);

}  // namespace demo
