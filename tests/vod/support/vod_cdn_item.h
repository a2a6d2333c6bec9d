// An MPT item on disk for the VOD tasks' CDN tests and benchmark: random bytes cut into
// slices by `split` (coreutils) under a directory nginx serves, with the MPT index text
// that names them; and the main reactor thread those tests run a task on.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "runtime/critical_section.h"
#include "runtime/select_reactor.h"

namespace qztest {

// "slice_NNNN", the name `split -d -a 4` gives slice n.
std::string slice_name(uint32_t n);

struct SlicedItem {
  std::string file;  // the whole item
  std::string dir;   // where its slices are
  std::string mpt;   // the MPT index of the slices
  uint32_t blockSize = 0;
  uint32_t blocks = 0;
  uint64_t size = 0;
  bool ok = false;   // false when split failed
};

// `size` bytes from `seed` written to `file` and cut into `blockSize` slices in `dir`.
SlicedItem make_sliced_item(const std::string& file, const std::string& dir, uint32_t blockSize, uint64_t size,
                            uint32_t seed);

// A reactor run on its own thread with `lock` held for every pass; the test takes the lock
// to touch what runs on it.
class ReactorThread {
 public:
  explicit ReactorThread(const char* name);
  ~ReactorThread();
  ReactorThread(const ReactorThread&) = delete;
  ReactorThread& operator=(const ReactorThread&) = delete;
  void start();
  // Ends the loop and waits for it (also done by the destructor).
  void stop();

  critical_section lock;
  qz_select_reactor reactor;

 private:
  std::thread loop_;
};

}  // namespace qztest
