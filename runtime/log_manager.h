// File logging: named loggers with ring buffers, flushed into files of one log directory.
// The engine creates the manager and its directory; it opens no logger of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_time.h"

struct LOG_CFG {
  uint32_t reserved;
  // Bit 0: file names start with the logger name and "_"; bit 2: files rotate by day and
  // size; bits 1 and 2: file names carry the file's start date and time.
  uint32_t name_flags;
  uint32_t max_file_bytes;
  uint32_t ring_size;
  uint32_t flush_interval_ms;
  // Lines at or below this level wait (up to 2 s) for room instead of being dropped.
  int32_t block_level;
  const char* name;
};

// One writer and one reader, both under the owner's spin flag. The write position stays
// strictly behind the read position, so equal positions always mean empty.
class LogRingBuffer {
 public:
  static constexpr uint32_t kMinSize = 102400;

  explicit LogRingBuffer(uint32_t size);
  ~LogRingBuffer();
  LogRingBuffer(const LogRingBuffer&) = delete;
  LogRingBuffer& operator=(const LogRingBuffer&) = delete;

  bool ok() const { return buffer_ != nullptr; }
  uint32_t size() const { return size_; }
  // False (nothing written) when the text does not fit.
  bool put(const char* text, uint32_t length);
  // Moves up to `max` bytes, oldest first, into out; the count moved.
  uint32_t take(char* out, uint32_t max);
  uint32_t used() const;

 private:
  uint32_t size_;
  uint32_t read_;
  uint32_t wrap_end_;  // end of the data written before the writer wrapped; 0 when not
  uint32_t write_;
  char* buffer_;
};

class Logger : public qz_list_node {
 public:
  static constexpr int kMaxName = 31;

  explicit Logger(const char* name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const char* name() const { return name_; }
  // Takes the settings and a ring of the configured size.
  bool config(const LOG_CFG& cfg);
  // True when the text went into the ring.
  bool append(const char* text, uint32_t length, int level);
  // Writes what the ring holds into the logger's current file under `dir` when enough is
  // waiting or the flush interval passed; the bytes written.
  uint32_t ProcTimer(uint64_t now_ms, const char* dir, char* copy, uint32_t copy_size);
  uint32_t file_index() const { return file_index_; }

 private:
  bool push(const char* text, uint32_t length);
  bool build_file_name(const char* dir, char* out, size_t size);

  uint16_t name_len_;
  char name_[kMaxName + 1];
  LogRingBuffer* ring_;
  LOG_CFG cfg_;
  uint64_t last_write_ms_;
  uint32_t file_bytes_;
  uint32_t file_index_;
  qz_parsed_time file_start_;
  bool has_file_start_;
  std::atomic_flag spin_ = ATOMIC_FLAG_INIT;
  std::atomic<uint32_t> pending_;
};

class LogManager : public call_handler {
 public:
  static constexpr int kPathSize = 256;
  static constexpr int kMaxDirText = 200;
  static constexpr uint32_t kCopySize = 512000;

  LogManager();
  ~LogManager() override;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Sets up and creates the log directory <base>/<name>/ once ("." and "logs" for empty
  // texts). 0, or -1 when the path does not fit or the directory cannot be made.
  int init_log_manager(const char* base, const char* name);
  // "" until set up.
  const char* log_dir() const { return path_ != nullptr ? path_ : ""; }
  // The logger of that name (1 to 31 characters), created on first use; null otherwise.
  Logger* getLogger(const char* name);
  // The comm task's timer: at most two passes over the loggers, 1 ms apart.
  int handle_timeout(void* name) override;
  // Passes over the loggers until stop_loop, sleeping 5 ms when nothing was written.
  void run_loop();
  void stop_loop();
  uint8_t loop_state() const { return state_.load(); }

 private:
  uint32_t pass();
  void lock_list();
  void unlock_list();

  uint32_t count_;
  std::atomic_flag spin_ = ATOMIC_FLAG_INIT;
  Qz_List<Logger> loggers_;
  uint16_t path_len_;
  std::atomic<uint8_t> state_;  // 1 running, 2 asked to stop, 3 stopped
  char* path_;
  char* copy_;
};

// Deletes the LogManager singleton under the system lock.
void system_log_shutdown();
