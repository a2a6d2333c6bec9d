// Fixed table of periodic timers shared by the reactor, the comm and the monitor thread.
// A timer first fires one period after it was added and then keeps its phase: firings stay
// on the grid added + k * period, and a late pass fires it once, not once per missed period.
#pragma once

#include <atomic>
#include <cstdint>

class qz_event_handler;
class call_handler;

// Millisecond clock the queue stamps new timers with; null means qz_clock().
typedef uint64_t (*qz_ms_clock_fn)();

struct j_timer_node {
  uint32_t id;        // 0 = empty
  uint32_t period;    // ms
  void* handler;      // a qz_event_handler or a call_handler; null = empty
  const char* name;   // must outlive the timer (literals)
  uint64_t last;      // clock of the last firing, ms
};

class j_timer_queue {
 public:
  j_timer_queue() = default;
  ~j_timer_queue();
  j_timer_queue(const j_timer_queue&) = delete;
  j_timer_queue& operator=(const j_timer_queue&) = delete;

  // Allocates the slots once (a second call does nothing) and names the queue.
  void open(uint32_t capacity, const char* name);
  void close();

  // Timer id, or 0 when refused (null handler, period 0, no free slot). A handler owns at
  // most one timer per queue: adding it again returns its id and changes nothing.
  uint32_t add(qz_event_handler* handler, uint32_t period_ms, const char* name);
  uint32_t add(call_handler* handler, uint32_t period_ms, const char* name);
  void del(qz_event_handler* handler, const char* name);
  void del(call_handler* handler, const char* name);
  void del(uint32_t id);
  uint32_t get_timer(const void* handler) const;
  // Slot index of the handler, or the capacity when absent.
  uint32_t find_node(const void* handler) const;

  // Next due slot at or after `position` (advanced past it), or null when the scan is done.
  j_timer_node* get_timer_on(uint32_t& position, uint64_t now);

  // Milliseconds from `now` until the earliest timer is due (0: one is due now), or kNoTimer
  // when none is; a timer for which `skip(handler)` is true is left out.
  static constexpr uint64_t kNoTimer = UINT64_MAX;
  uint64_t wait_ms(uint64_t now) const {
    return wait_ms(now, [](void*) { return false; });
  }
  template <class Skip>
  uint64_t wait_ms(uint64_t now, Skip&& skip) const;

  // One timer pass: calls each due timer's handle_timeout(name) and removes those that
  // return non-zero. `guard(name, handler, call)` runs each call so the owner can catch what escapes.
  template <class Handler, class Guard>
  int run_pass(uint64_t now, Guard&& guard);

  const char* name() const { return name_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t end() const { return end_; }
  // Read by other threads (the monitor's timer requests count from it).
  uint32_t last_id() const { return last_id_.load(std::memory_order_relaxed); }
  uint32_t size() const;  // active timers
  // The handler of slot `index` (null when empty or beyond the end).
  void* handler_at(uint32_t index) const { return index < end_ && index < capacity_ ? slots_[index].handler : nullptr; }
  void set_clock(qz_ms_clock_fn clock) { clock_ = clock; }
  uint64_t now() const;

 private:
  uint32_t add_node(void* handler, uint32_t period_ms, const char* name);
  void del_node(const void* handler, const char* name);
  void compact();

  const char* name_ = "default";
  std::atomic<uint32_t> last_id_{0};
  uint32_t capacity_ = 0;
  j_timer_node* slots_ = nullptr;
  uint32_t end_ = 0;
  uint32_t active_ = 0;   // active slots met during the current scan
  uint32_t removed_ = 0;  // removals since the last compaction
  qz_ms_clock_fn clock_ = nullptr;
};

template <class Skip>
uint64_t j_timer_queue::wait_ms(uint64_t now, Skip&& skip) const {
  uint64_t wait = kNoTimer;
  uint32_t limit = end_ < capacity_ ? end_ : capacity_;
  for (uint32_t i = 0; i < limit && wait != 0; ++i) {
    const j_timer_node& node = slots_[i];
    if (node.handler == nullptr || skip(node.handler)) continue;
    uint64_t due = node.last + node.period;
    uint64_t left = due > now ? due - now : 0;
    if (left < wait) wait = left;
  }
  return wait;
}

template <class Handler, class Guard>
int j_timer_queue::run_pass(uint64_t now, Guard&& guard) {
  int fired = 0;
  uint32_t cursor = 0;
  while (j_timer_node* node = get_timer_on(cursor, now)) {
    Handler* handler = static_cast<Handler*>(node->handler);
    const char* name = node->name;
    ++fired;
    int result = 0;
    guard(name, handler, [&] { result = handler->handle_timeout(const_cast<char*>(name)); });
    if (result != 0) del(handler, name);
  }
  return fired;
}
