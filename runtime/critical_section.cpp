#include "runtime/critical_section.h"

#include <cerrno>

#include "runtime/qz_thread.h"

namespace {

void init_recursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

critical_section::critical_section() { init_recursive(&mutex_); }

critical_section::~critical_section() { pthread_mutex_destroy(&mutex_); }

int critical_section::lock() {
  pthread_mutex_lock(&mutex_);
  return 1;
}

int critical_section::unlock() { return pthread_mutex_unlock(&mutex_); }

int critical_section::try_lock(unsigned int ms) {
  while (ms > 0) {
    if (pthread_mutex_trylock(&mutex_) == 0) return 0;
    unsigned int step = ms < 5 ? ms : 5;
    qz_thread_sleep(step);
    ms -= step;
  }
  return kTimedOut;
}

// The mutex is recursive from construction on; re-creating it could pull it from under a
// thread that holds or waits for it, so there is nothing left to do.
void critical_section::initialize() {}
