#include "runtime/qz_rw_lock.h"

qz_rw_lock::qz_rw_lock() : ready_(false), lock_() {}

qz_rw_lock::~qz_rw_lock() { close(); }

int qz_rw_lock::initialize() {
  close();
  int rc = pthread_rwlock_init(&lock_, nullptr);
  ready_ = rc == 0;
  return rc;
}

void qz_rw_lock::close() {
  if (ready_) pthread_rwlock_destroy(&lock_);
  ready_ = false;
}

int qz_rw_lock::read_lock() { return ready_ ? pthread_rwlock_rdlock(&lock_) : -1; }
int qz_rw_lock::read_unlock() { return ready_ ? pthread_rwlock_unlock(&lock_) : -1; }
int qz_rw_lock::write_lock() { return ready_ ? pthread_rwlock_wrlock(&lock_) : -1; }
int qz_rw_lock::write_unlock() { return ready_ ? pthread_rwlock_unlock(&lock_) : -1; }
