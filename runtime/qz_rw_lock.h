// Read-write lock.
#pragma once

#include <pthread.h>

class qz_rw_lock {
 public:
  qz_rw_lock();
  ~qz_rw_lock();
  qz_rw_lock(const qz_rw_lock&) = delete;
  qz_rw_lock& operator=(const qz_rw_lock&) = delete;

  int initialize();
  void close();
  int read_lock();
  int read_unlock();
  int write_lock();
  int write_unlock();

 private:
  bool ready_;
  pthread_rwlock_t lock_;
};
