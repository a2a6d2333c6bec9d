// A mutex with a condition variable; waits time out on the monotonic clock.
#pragma once

#include <pthread.h>
#include <time.h>

// now + ms with the nanoseconds carried into the seconds.
struct timespec qz_timespec_add_ms(struct timespec now, unsigned int ms);

class qz_cond_mutex {
 public:
  qz_cond_mutex();
  ~qz_cond_mutex();
  qz_cond_mutex(const qz_cond_mutex&) = delete;
  qz_cond_mutex& operator=(const qz_cond_mutex&) = delete;

  int initialize();
  void destroy();
  // 1 when signalled, 0 on time-out or failure ("cond fail to lock,%d" after a pause of
  // at most 100 ms when the mutex cannot be taken).
  int cond_timedwait(unsigned int ms);
  void notify_one();
  void notify_all();

 private:
  bool ready_;
  bool signalled_;
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};
