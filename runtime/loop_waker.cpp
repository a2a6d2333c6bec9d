#include "runtime/loop_waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/qz_thread.h"

qz_loop_waker::~qz_loop_waker() { close(); }

bool qz_loop_waker::open() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (fd_.load() >= 0) return true;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  pending_.store(false);
  fd_.store(fd, std::memory_order_release);
  return true;
}

void qz_loop_waker::close() {
  std::lock_guard<std::mutex> hold(mutex_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void qz_loop_waker::wake() {
  // Whoever turns the flag on writes; the loop turns it off only after it read the descriptor.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> hold(mutex_);
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void qz_loop_waker::clear() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) {
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  // After the read: a wake that comes now writes again, so none is lost.
  pending_.exchange(false, std::memory_order_acq_rel);
}

bool qz_loop_waker::wait(int64_t ms) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    // Without a descriptor nobody can wake it: a loop with no limit looks again every 10 ms.
    qz_thread_sleep(unsigned(ms < 0 ? 10 : ms > 1000 ? 1000 : ms));
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  int timeout = ms < 0 ? -1 : int(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
  int rc = ::poll(&p, 1, timeout);
  if (rc > 0 && (p.revents & POLLIN) != 0) {
    clear();
    return true;
  }
  return false;
}
