// Deadline stamps on the engine's monotonic clock (qz_clock).
#pragma once

#include <cstdint>

class CTimeout {
 public:
  // start := qz_clock() - backdate (signed, so a backdate cannot wrap).
  explicit CTimeout(int64_t backdate = 0);

  void reset(int64_t backdate = 0);
  // Milliseconds since the start.
  int64_t elapsed() const;
  // Whether start + period has been reached.
  bool expired(int64_t period) const;
  // When due, re-arms keeping the phase (start := now - (now - start) mod period; missed
  // periods are not made up) and returns true.
  bool timeout(int64_t period);
  // The same against a given now (a caller that read the clock once for its whole pass).
  bool timeout(int64_t period, int64_t now);
  int64_t elapsed(int64_t now) const { return now - start; }
  // Re-arms keeping the phase against a given now.
  void rearm(int64_t period, int64_t now);

  int64_t start;
};

class CTryInterval {
 public:
  explicit CTryInterval(int64_t backdate = 0);

  void reset(int64_t backdate = 0);
  int64_t elapsed() const;

  int64_t start;
  int32_t tries;
};
