// Second recursive mutex class: the reactor's event lists, the HTTP client and server,
// the CDN fetch path and the channel managers.
#pragma once

#include <pthread.h>

#include "runtime/ilock.h"

class qz_mutex : public ILock {
 public:
  qz_mutex();
  virtual ~qz_mutex();
  qz_mutex(const qz_mutex&) = delete;
  qz_mutex& operator=(const qz_mutex&) = delete;

  // The owners' set-up call; the mutex is already recursive and the name is not used. 0.
  int initialize(const char* name);
  // 1 when locked, 0 on a platform error.
  int lock() override;
  // The platform's result.
  int unlock() override;
  // 0 when taken; otherwise the error of the last attempt once `ms` ran out (0 ms: one attempt).
  int try_lock(unsigned int ms);

 private:
  pthread_mutex_t mutex_;
};
