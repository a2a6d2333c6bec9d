// The engine's event loop: one thread, a table of sockets with their handlers, a timer
// queue and one shared lock (the engine lock) held for the whole of each pass. Between
// passes, without the lock, it sleeps until a socket is readable, its next timer or second
// is due, or another thread hands it work.
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/loop_waker.h"
#include "runtime/qz_mutex.h"
#include "runtime/timer_queue.h"

class critical_section;
class qz_event_handler;

typedef void (*qz_softdog_callback)();

// Event mask bits of a socket slot.
constexpr uint16_t QZ_EVENT_INPUT = 0x01;
constexpr uint16_t QZ_EVENT_OUTPUT = 0x02;
constexpr uint16_t QZ_EVENT_EXCEPTION = 0x04;
constexpr uint16_t QZ_EVENT_ACCEPT = 0x08;
constexpr uint16_t QZ_EVENT_CONNECTING = 0x10;

struct qz_socket_slot {
  qz_event_handler* handler;
  int64_t fd;
  uint16_t mask;
  uint8_t bad;        // set by the bad-descriptor check, cleared by a good dispatch
  uint64_t retry_at;  // loop clock (ms) at which a bad slot takes part again
};

struct qz_async_token;

class qz_select_reactor {
 public:
  qz_select_reactor() = default;
  ~qz_select_reactor();
  qz_select_reactor(const qz_select_reactor&) = delete;
  qz_select_reactor& operator=(const qz_select_reactor&) = delete;

  // `lock` (may be null) is held for every pass; callers serialise with the loop through it.
  int open(uint32_t timer_slots, int socket_slots, const char* name, critical_section* lock);
  void close();

  // Slot index, or -1 (bad arguments, full table, or a descriptor select cannot watch).
  int register_handler(long fd, qz_event_handler* handler, uint16_t mask);
  // Former slot index; -1 for fd <= 0, -2 when the fd has no slot.
  int remove_handler(long fd, qz_event_handler* handler);

  // Timer id, 0 when refused.
  uint32_t schedule_timer(qz_event_handler* handler, const char* name, uint32_t period_ms);
  void cancel_timer(qz_event_handler* handler, const char* name);
  void cancel_timer(qz_event_handler* handler, uint32_t id);

  // handler->handle_event() is called once: right after the next socket dispatched without
  // error, or else after the socket step of the next pass. Each handler is called once
  // however often it registers before that.
  void registerEventCallBack(qz_event_handler* handler);

  // -1 when not opened; 0 once end_reactor_event_loop() ended it.
  int run_reactor_event_loop(void* a = nullptr, void* b = nullptr);
  void end_reactor_event_loop();
  bool is_quit() const { return quit_.load() != 0; }

  void lock();
  void unlock();
  // True when taken, or when there is no lock.
  bool try_lock(unsigned int ms);

  // Watchdog counter: the loop decrements it once a second, the monitor resets it.
  // 0 (and nothing changed) once the loop was told to quit.
  int clear_soft_dog(uint32_t value);
  uint32_t get_soft_dog() const { return soft_dog_.load(); }
  void set_softdog_callback(qz_softdog_callback callback) { softdog_callback_.store(callback); }
  void print_thread_stack();

  const char* get_name() const { return name_; }
  uint64_t get_thread() const { return thread_.load(); }
  uint32_t get_bad_count() const { return bad_count_; }
  uint16_t get_handler_count() const { return count_; }
  j_timer_queue& timer_queue() { return timers_; }
  // Injectable millisecond clock of the loop and its timers; null means qz_clock(). With an
  // injected clock the loop cannot tell when real time reaches a due time, so it looks
  // again every kFakeClockLookMs.
  void set_clock(qz_ms_clock_fn clock);
  // Any thread: ends the loop's current wait at once. Calls from other threads that give
  // the loop work (sockets, timers, event callbacks, async events, quit) do it themselves.
  void wake() { waker_.wake(); }
  // The time the last pass chose to wait for input before the next (ms; loop's clock).
  int64_t last_wait_ms() const { return last_wait_ms_.load(std::memory_order_relaxed); }
  // Passes that took the lock so far.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

  // A bad slot takes part again this long after its last try.
  static constexpr uint64_t kBadRetryMs = 256;
  static constexpr int64_t kFakeClockLookMs = 1;

  // Asynchronous events (no engine caller).
  qz_async_token* register_async_event(qz_event_handler* handler, const char* name);
  int set_async_event(qz_async_token* token, uint16_t bits, qz_event_handler* handler);
  void remove_async_event(qz_async_token* token, qz_event_handler* handler);

 private:
  int socket_step(int polled);
  void build_wait_set(uint64_t now);
  int wait_for_input(int64_t wait_ms);
  int64_t next_wait(uint64_t now, uint64_t last_second);
  uint64_t clock_now() const;
  bool on_loop_thread() const;
  void wake_from_elsewhere();
  int dispatch_ready(const fd_set& ready);
  void check_bad_descriptors();
  void run_event_callbacks();
  void drop_event_callback(qz_event_handler* handler);
  void dispatch_async_events();
  int find_slot(long fd) const;

  std::atomic<uint32_t> quit_{0};
  std::atomic<uint32_t> soft_dog_{0};
  std::atomic<qz_softdog_callback> softdog_callback_{nullptr};
  std::atomic<uint64_t> thread_{0};
  critical_section* lock_ = nullptr;
  qz_socket_slot* slots_ = nullptr;
  uint16_t count_ = 0;
  uint16_t max_ = 0;
  uint32_t bad_count_ = 0;
  fd_set read_set_;
  uint16_t* ready_ = nullptr;
  // The loop's own: what it waits on outside the lock (the waker first, then the listed
  // slots in ready_ order), and the table generation that list was made from.
  std::vector<pollfd> wait_fds_;
  uint32_t generation_ = 0;  // bumped by every change of the socket table
  uint32_t wait_generation_ = 0;
  qz_loop_waker waker_;
  std::atomic<int64_t> last_wait_ms_{0};
  std::atomic<uint64_t> passes_{0};
  std::vector<qz_event_handler*> event_callbacks_;
  j_timer_queue timers_;
  char name_[16] = {0};
  qz_ms_clock_fn clock_ = nullptr;

  qz_mutex async_mutex_;
  std::vector<qz_async_token*>* async_registered_ = nullptr;
  std::vector<qz_async_token*>* async_signalled_ = nullptr;
  std::atomic<uint32_t> async_pending_{0};
};
