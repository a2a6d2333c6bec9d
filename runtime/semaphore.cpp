/*
 * Wraps a POSIX semaphore behind ready_: until initialize succeeds, and again after close, posts
 * and waits fail without touching sem_.
 */
#include "runtime/semaphore.h"

#include <cerrno>
#include <ctime>

#include "runtime/qz_cond_mutex.h"

semaphore::semaphore() : name_("sem"), ready_(false), sem_() {}

semaphore::~semaphore() { close(); }

int semaphore::initialize(const char*, int, unsigned int value) {
  close();
  if (sem_init(&sem_, 0, value) != 0) return -1;
  ready_ = true;
  return 0;
}

int semaphore::wait_semaphore() {
  if (!ready_) return -1;
  int rc;
  while ((rc = sem_wait(&sem_)) != 0 && errno == EINTR) {
  }
  return rc;
}

int semaphore::set_semaphore() { return ready_ ? sem_post(&sem_) : -1; }

int semaphore::try_wait_semaphore(unsigned int ms) {
  if (!ready_) return kTimedOut;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // sem_timedwait takes an absolute time, so a retry after a signal keeps the first deadline
  // instead of starting the full wait again.
  struct timespec deadline = qz_timespec_add_ms(now, ms);
  int rc;
  while ((rc = sem_timedwait(&sem_, &deadline)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : kTimedOut;
}

void semaphore::close() {
  if (ready_) sem_destroy(&sem_);
  ready_ = false;
}
