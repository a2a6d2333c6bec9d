/*
 * Measures elapsed time and due periods from a stored start stamp in qz_clock() milliseconds; a
 * positive backdate makes the stamp that much older.
 */
#include "runtime/timeout.h"

#include "runtime/qz_time.h"

namespace {

int64_t now_ms() { return static_cast<int64_t>(qz_clock()); }

}  // namespace

CTimeout::CTimeout(int64_t backdate) : start(now_ms() - backdate) {}

void CTimeout::reset(int64_t backdate) { start = now_ms() - backdate; }

int64_t CTimeout::elapsed() const { return now_ms() - start; }

bool CTimeout::expired(int64_t period) const { return now_ms() - start >= period; }

bool CTimeout::timeout(int64_t period) { return timeout(period, now_ms()); }

bool CTimeout::timeout(int64_t period, int64_t now) {
  if (now - start < period) return false;
  rearm(period, now);
  return true;
}

void CTimeout::rearm(int64_t period, int64_t now) {
  // Keeps a zero period out of the modulo and restarts from `now` if it lies before the start.
  if (period <= 0 || now < start) {
    start = now;
    return;
  }
  // With start 1000, period 300 and now 1950 the start becomes 1900, next due at 2200.
  start = now - (now - start) % period;
}

CTryInterval::CTryInterval(int64_t backdate) : start(now_ms() - backdate), tries(0) {}

void CTryInterval::reset(int64_t backdate) {
  start = now_ms() - backdate;
  tries = 0;
}

int64_t CTryInterval::elapsed() const { return now_ms() - start; }
