#include "runtime/qz_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

bool read_urandom(uint8_t* out, size_t length) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == length;
}

}  // namespace

bool qz_secure_random(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  if (length == 0) return true;
  if (out == nullptr) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return read_urandom(out + done, length - done);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
