#include "runtime/qz_mutex.h"

#include "runtime/qz_thread.h"

// Recursive from construction, so a lock taken before initialize() is never on raw memory
// and initialize() never re-creates a mutex that another thread holds.
qz_mutex::qz_mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

qz_mutex::~qz_mutex() { pthread_mutex_destroy(&mutex_); }

int qz_mutex::initialize(const char* /*name*/) { return 0; }

int qz_mutex::lock() { return pthread_mutex_lock(&mutex_) == 0 ? 1 : 0; }

int qz_mutex::unlock() { return pthread_mutex_unlock(&mutex_); }

int qz_mutex::try_lock(unsigned int ms) {
  for (;;) {
    int rc = pthread_mutex_trylock(&mutex_);
    if (rc == 0) return 0;
    unsigned int step = ms < 5 ? ms : 5;
    qz_thread_sleep(step);
    if (ms == step) return rc;
    ms -= step;
  }
}
