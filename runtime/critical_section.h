// Recursive mutex of the system lock, the engine lock and most owners' locks.
#pragma once

#include <pthread.h>

#include "runtime/ilock.h"

class critical_section : public ILock {
 public:
  // Result of try_lock when the time ran out.
  static constexpr int kTimedOut = 3;

  critical_section();
  virtual ~critical_section();
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

  // Blocks; always 1.
  int lock() override;
  // The platform's result.
  int unlock() override;
  // Polls every 5 ms: 0 when taken, kTimedOut once `ms` ran out (0 ms: no attempt at all).
  int try_lock(unsigned int ms);
  // The mutex is recursive from construction; kept for the callers that set it up again.
  void initialize();

 private:
  pthread_mutex_t mutex_;
};
