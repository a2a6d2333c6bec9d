// Unnamed process-local counting semaphore.
#pragma once

#include <semaphore.h>

class semaphore {
 public:
  static constexpr int kTimedOut = 3;

  semaphore();
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Creates the semaphore with the initial value; name and flags are not used. 0 or -1.
  int initialize(const char* name, int flags, unsigned int value);
  int wait_semaphore();
  int set_semaphore();
  // 0 when taken before now + ms (real-time clock), kTimedOut otherwise.
  int try_wait_semaphore(unsigned int ms);
  void close();
  const char* name() const { return name_; }

 private:
  const char* name_;
  bool ready_;
  sem_t sem_;
};
