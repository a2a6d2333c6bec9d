/*
 * Lets a thread sleep until another signals it or a time-out passes. The signal is kept in
 * signalled_ under mutex_, and a wait that sees it clears it. ready_ gates the methods: until
 * initialize() succeeds, waits return 0 at once and notifications do nothing. No thread may still
 * be waiting when destroy() runs.
 */
#include "runtime/qz_cond_mutex.h"

#include <cerrno>

#include "runtime/log.h"
#include "runtime/qz_thread.h"

struct timespec qz_timespec_add_ms(struct timespec now, unsigned int ms) {
  struct timespec t;
  t.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000u);
  // 10 s 600000000 ns plus 2750 ms gives 12 s and 1350000000 ns, which the loop turns into 13 s
  // 350000000 ns.
  long ns = now.tv_nsec + static_cast<long>(ms % 1000u) * 1000000L;
  while (ns >= 1000000000L) {
    ns -= 1000000000L;
    ++t.tv_sec;
  }
  t.tv_nsec = ns;
  return t;
}

qz_cond_mutex::qz_cond_mutex() : ready_(false), signalled_(false), mutex_(), cond_() {}

qz_cond_mutex::~qz_cond_mutex() { destroy(); }

int qz_cond_mutex::initialize() {
  destroy();
  if (pthread_mutex_init(&mutex_, nullptr) != 0) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // A wall-clock step must neither cut a wait short nor stretch it.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    // ready_ is still false here, so destroy() would skip this mutex.
    pthread_mutex_destroy(&mutex_);
    return -1;
  }
  ready_ = true;
  signalled_ = false;
  return 0;
}

void qz_cond_mutex::destroy() {
  if (!ready_) return;
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
  ready_ = false;
}

int qz_cond_mutex::cond_timedwait(unsigned int ms) {
  if (!ready_) return 0;
  struct timespec now;
  // This must be the clock set in initialize(). It is read before locking, so time spent waiting
  // for the mutex counts against ms.
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct timespec deadline = qz_timespec_add_ms(now, ms);
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    QZ_LOG_LEVEL_ERR(1, "cond fail to lock,%d", rc);
    qz_thread_sleep(ms < 100 ? ms : 100);
    return 0;
  }
  // A signal counts once, even when it came just before the wait began.
  while (!signalled_ && rc == 0) rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
  // The flag decides, not rc: a signal that arrives just as the time runs out still gives 1.
  int result = signalled_ ? 1 : 0;
  signalled_ = false;
  pthread_mutex_unlock(&mutex_);
  return result;
}

void qz_cond_mutex::notify_one() {
  if (!ready_) return;
  pthread_mutex_lock(&mutex_);
  signalled_ = true;
  pthread_cond_signal(&cond_);
  pthread_mutex_unlock(&mutex_);
}

void qz_cond_mutex::notify_all() {
  if (!ready_) return;
  pthread_mutex_lock(&mutex_);
  signalled_ = true;
  pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
}
