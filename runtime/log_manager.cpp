/*
 * Collects log text in one ring buffer per logger and appends it to files from a separate flushing
 * pass. Callers get a Logger by name, give it a ring with config() and append lines; pass(), run
 * from the timer or from run_loop, visits the loggers and lets each write what is due. The log
 * directory must be set up first, since a pass does nothing without it. Two kinds of spin flag are
 * used: the manager's guards the logger list and is held through a whole pass, while each logger's
 * guards its ring and is held just for the copying.
 */
#include "runtime/log_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/alloc.h"
#include "runtime/qz_os.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"

namespace {

constexpr uint32_t kFlushBytes = 1048575;
constexpr uint32_t kBlockRetryMs = 2000;

// Holds a flag for one scope. The acquire and release pair makes one holder's ring changes visible
// to the next, and a waiter sleeps between tries instead of keeping the CPU busy.
class Spin {
 public:
  explicit Spin(std::atomic_flag& f) : f_(f) {
    while (f_.test_and_set(std::memory_order_acquire)) qz_thread_usleep(50);
  }
  ~Spin() { f_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& f_;
};

}  // namespace

LogRingBuffer::LogRingBuffer(uint32_t size)
    : size_(size < kMinSize ? kMinSize : size), read_(0), wrap_end_(0), write_(0) {
  buffer_ = static_cast<char*>(mallocEx(size_, "alloc", 4, 1));
  // A size of 0 goes with ok() being false, and put() then refuses text.
  if (buffer_ == nullptr) size_ = 0;
}

LogRingBuffer::~LogRingBuffer() { free_ex(buffer_); }

bool LogRingBuffer::put(const char* text, uint32_t length) {
  if (buffer_ == nullptr || length >= size_) return false;
  if (length == 0) return true;
  // Not wrapped: free space is the tail, then the part before read_. With size 102400, read_ 5000
  // and write_ 102000, a text of 600 doesn't fit in the last 400 bytes, so it goes to the start:
  // wrap_end_ becomes 102000 and write_ 600. The 400 bytes are skipped, because a text is not
  // split. Wrapping needs read_ above a non-zero length, so wrap_end_ can't be set to 0 here.
  if (write_ >= read_) {
    if (length <= size_ - write_) {
      std::memcpy(buffer_ + write_, text, length);
      write_ += length;
      return true;
    }
    // Wrap to the start when the text fits strictly before the read position.
    if (length < read_) {
      wrap_end_ = write_;
      std::memcpy(buffer_, text, length);
      write_ = length;
      return true;
    }
    return false;
  }
  // Wrapped: the gap before read_ may not be filled completely, or a full ring would look like an
  // empty one.
  if (length < read_ - write_) {
    std::memcpy(buffer_ + write_, text, length);
    write_ += length;
    return true;
  }
  return false;
}

uint32_t LogRingBuffer::take(char* out, uint32_t max) {
  uint32_t moved = 0;
  // The older part, up to wrap_end_, goes out first. Only when it is used up does reading restart
  // at 0, and the rest of `max` is then filled from the newer part.
  if (wrap_end_ != 0) {
    uint32_t n = wrap_end_ - read_;
    if (n > max) n = max;
    std::memcpy(out, buffer_ + read_, n);
    read_ += n;
    moved = n;
    if (read_ < wrap_end_) return moved;
    read_ = 0;
    wrap_end_ = 0;
  }
  uint32_t n = write_ - read_;
  if (n > max - moved) n = max - moved;
  std::memcpy(out + moved, buffer_ + read_, n);
  read_ += n;
  moved += n;
  // An empty ring goes back to the start, so the next text has the whole buffer ahead of it.
  if (read_ == write_) read_ = write_ = 0;
  return moved;
}

uint32_t LogRingBuffer::used() const {
  if (wrap_end_ != 0) return (wrap_end_ - read_) + write_;
  return write_ - read_;
}

Logger::Logger(const char* name)
    : qz_list_node{nullptr, nullptr},
      name_len_(0),
      ring_(nullptr),
      cfg_{},
      last_write_ms_(0),
      file_bytes_(0),
      file_index_(0),
      file_start_{},
      has_file_start_(false),
      pending_(0) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n > static_cast<size_t>(kMaxName)) n = kMaxName;
  std::memcpy(name_, name, n);
  name_[n] = '\0';
  name_len_ = static_cast<uint16_t>(n);
  cfg_.name = name_;
}

Logger::~Logger() { delete ring_; }

bool Logger::config(const LOG_CFG& cfg) {
  // Made before the lock is taken, so a failed allocation leaves the old ring and settings in use.
  auto* ring = new LogRingBuffer(cfg.ring_size);
  if (!ring->ok()) {
    delete ring;
    return false;
  }
  Spin hold(spin_);
  cfg_ = cfg;
  delete ring_;
  ring_ = ring;
  // Text not yet flushed went with the old ring, so nothing is pending.
  pending_ = 0;
  if (cfg.name != nullptr) {
    size_t n = std::strlen(cfg.name);
    if (n > static_cast<size_t>(kMaxName)) n = kMaxName;
    // memmove, because cfg.name may be this logger's own name_.
    std::memmove(name_, cfg.name, n);
    name_[n] = '\0';
    name_len_ = static_cast<uint16_t>(n);
  }
  // Points to the logger's copy, so the caller's string needn't outlive the call.
  cfg_.name = name_;
  return true;
}

bool Logger::push(const char* text, uint32_t length) {
  Spin hold(spin_);
  // Without a ring, before config() has succeeded, this fails.
  if (ring_ == nullptr || !ring_->put(text, length)) return false;
  pending_ += length;
  return true;
}

bool Logger::append(const char* text, uint32_t length, int level) {
  if (text == nullptr) return false;
  // Lower levels are more important: with a block_level of 1, levels 0 and 1 wait and level 2 gets
  // one try.
  if (level > cfg_.block_level) return push(text, length);
  // Important lines wait for the flusher to make room, but not forever.
  if (push(text, length)) return true;
  // Up to 400 retries, 5 ms apart. push() gives up the spin flag between tries, which lets the
  // flusher empty the ring.
  for (uint32_t waited = 0; waited < kBlockRetryMs; waited += 5) {
    qz_thread_sleep(5);
    if (push(text, length)) return true;
  }
  return false;
}

// With bits 0 to 2 set, a logger "net" started at 14:07:09 gets a name like
// net_<year>-<month>-<day>_14_07_09_0001.log after the directory. The month is counted from 0,
// hence the + 1. Without bit 2 the index stays 0, so the name ends in 0000.log.
bool Logger::build_file_name(const char* dir, char* out, size_t size) {
  std::string name = dir;
  if (cfg_.name_flags & 1u) name += std::string(name_) + "_";
  char part[64];
  if ((cfg_.name_flags & 4u) && (cfg_.name_flags & 2u)) {
    std::snprintf(part, sizeof part, "%04u-%02u-%02u_%02u_%02u_%02u_", static_cast<unsigned>(file_start_.year),
                  static_cast<unsigned>(file_start_.mon + 1), static_cast<unsigned>(file_start_.mday),
                  static_cast<unsigned>(file_start_.hour), static_cast<unsigned>(file_start_.min),
                  static_cast<unsigned>(file_start_.sec));
    name += part;
  }
  std::snprintf(part, sizeof part, "%04u.log", file_index_);
  name += part;
  if (name.size() >= size) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

uint32_t Logger::ProcTimer(uint64_t now_ms, const char* dir, char* copy, uint32_t copy_size) {
  if (ring_ == nullptr || copy == nullptr || pending_ == 0) return 0;
  // A tenth of the ring is enough to flush: 10240 bytes for the smallest ring. Smaller amounts
  // wait for the interval.
  bool due = pending_ > kFlushBytes || pending_ >= ring_->size() / 10 ||
             now_ms - last_write_ms_ >= cfg_.flush_interval_ms;
  if (!due) return 0;
  if (cfg_.name_flags & 4u) {
    qz_parsed_time today;
    qz_time_decode_byclk(0, &today);
    bool new_day = !has_file_start_ || today.year != file_start_.year || today.mon != file_start_.mon ||
                   today.mday != file_start_.mday;
    // A new day starts again at index 1, and so does a logger's first flush, when no start time is
    // held.
    if (new_day) {
      file_index_ = 1;
    } else if (file_bytes_ > cfg_.max_file_bytes) {
      ++file_index_;
    }
    // The start time changes only with a new file, so flushes in between build the same name and
    // keep appending. The size is checked before writing, so a file can pass max_file_bytes by up
    // to one copy buffer.
    if (new_day || file_bytes_ > cfg_.max_file_bytes) {
      file_start_ = today;
      has_file_start_ = true;
      file_bytes_ = 0;
    }
  }
  char name[LogManager::kPathSize + 128];
  bool named = build_file_name(dir, name, sizeof name);
  uint32_t n;
  {
    // Only the copy is done under the flag; writers aren't held up by the file access below. What
    // doesn't fit in `copy` stays pending for a later pass.
    Spin hold(spin_);
    n = ring_->take(copy, copy_size);
    pending_ = ring_->used();
  }
  last_write_ms_ = now_ms;
  if (n == 0 || !named) return 0;
  FILE* f = qz_file_open(name, "a+");
  if (f == nullptr) return 0;  // what was taken is lost
  int64_t wrote = qz_file_write(copy, 1, n, f);
  qz_file_close(f);
  if (wrote > 0) file_bytes_ += static_cast<uint32_t>(wrote);
  return wrote > 0 ? static_cast<uint32_t>(wrote) : 0;
}

LogManager::LogManager() : count_(0), path_len_(0), state_(0), path_(nullptr), copy_(nullptr) {}

// The manager owns its loggers, so pointers from getLogger end with it.
LogManager::~LogManager() {
  while (Logger* l = loggers_.pop_front()) delete l;
  free_ex(path_);
  free_ex(copy_);
}

void LogManager::lock_list() {
  while (spin_.test_and_set(std::memory_order_acquire)) qz_thread_usleep(50);
}

void LogManager::unlock_list() { spin_.clear(std::memory_order_release); }

int LogManager::init_log_manager(const char* base, const char* name) {
  // Later calls keep the first path, whatever they pass.
  if (path_ != nullptr) return 0;
  if (base == nullptr || base[0] == '\0') base = ".";
  if (name == nullptr || name[0] == '\0') name = "logs";
  size_t base_len = std::strlen(base);
  size_t name_len = std::strlen(name);
  bool has_sep = base[base_len - 1] == '/' || base[base_len - 1] == '\\';
  bool name_sep = name[name_len - 1] == '/';
  // A path that does not fit is refused: cut short, it would name another directory.
  if (base_len + (has_sep ? 0 : 1) + name_len > static_cast<size_t>(kMaxDirText)) return -1;
  auto* path = static_cast<char*>(mallocEx(kPathSize, "alloc", 4, 1));
  if (path == nullptr) return -1;
  // At most 200 characters plus a slash and the NUL, so this fits in kPathSize. "/data" and "logs"
  // give "/data/logs/".
  int n = std::snprintf(path, kPathSize, "%s%s%s%s", base, has_sep ? "" : "/", name, name_sep ? "" : "/");
  path_ = path;
  path_len_ = static_cast<uint16_t>(n);
  return qz_dir_create(path_) == 1 ? 0 : -1;
}

Logger* LogManager::getLogger(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = std::strlen(name);
  // Longer names are refused because the constructor would cut them, and the search below would
  // then never match.
  if (n == 0 || n > static_cast<size_t>(Logger::kMaxName)) return nullptr;
  // Search and insertion share one hold of the lock, so two threads asking for a new name get the
  // same logger.
  lock_list();
  for (Logger* l = loggers_.front(); l != nullptr; l = loggers_.next(l)) {
    if (std::strcmp(l->name(), name) == 0) {
      unlock_list();
      return l;
    }
  }
  auto* l = new Logger(name);
  loggers_.push_back(l);
  ++count_;
  unlock_list();
  return l;
}

uint32_t LogManager::pass() {
  if (path_ == nullptr) return 0;
  if (copy_ == nullptr) {
    // Only once a logger has something to write: the engine itself opens none.
    lock_list();
    bool any = !loggers_.empty();
    unlock_list();
    if (!any) return 0;
    copy_ = static_cast<char*>(mallocEx(kCopySize, "alloc", 3, 0));
    if (copy_ == nullptr) return 0;
  }
  uint64_t now = qz_clock();
  uint32_t written = 0;
  // The list stays locked while files are written, so getLogger can wait for a whole pass. The
  // lock also keeps the shared copy_ to one pass at a time.
  lock_list();
  for (Logger* l = loggers_.front(); l != nullptr; l = loggers_.next(l)) {
    written += l->ProcTimer(now, path_, copy_, kCopySize);
  }
  unlock_list();
  return written;
}

int LogManager::handle_timeout(void*) {
  if (pass() != 0) {
    qz_thread_sleep(1);
    pass();
  }
  return 0;
}

void LogManager::run_loop() {
  state_.store(1);
  while (state_.load() == 1) {
    // After a pass that wrote something the next follows at once, to drain a busy ring.
    if (pass() == 0) qz_thread_sleep(5);
  }
  state_.store(3);
}

void LogManager::stop_loop() {
  uint8_t running = 1;
  // Only a running loop is asked to stop; called before run_loop, this changes nothing and the
  // loop still starts.
  state_.compare_exchange_strong(running, 2);
}

void system_log_shutdown() { qz_singleton<LogManager>::destroy(); }
