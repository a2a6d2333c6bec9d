/*
 * Keeps periodic timers in one preallocated slot array and hands out those that have come due.
 * Adding takes the first slot without a handler, while removal only empties a slot and counts it,
 * so the positions of the others hold during a scan. A scan calls get_timer_on again and again
 * with one cursor that starts at 0; the call that finds nothing further due closes the gaps. open
 * has to come before add, because without slots every add is refused.
 */
#include "runtime/timer_queue.h"

#include "runtime/alloc.h"
#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"

j_timer_queue::~j_timer_queue() { close(); }

void j_timer_queue::open(uint32_t capacity, const char* name) {
  if (slots_ != nullptr) return;
  if (name != nullptr) name_ = name;
  // The name has already been taken over here, so a capacity of 0 renames the queue without giving
  // it slots.
  if (capacity == 0) return;
  // A null handler marks a free slot, so the memory must start zeroed.
  slots_ = static_cast<j_timer_node*>(QZ_ZALLOC(uint64_t(capacity) * sizeof(j_timer_node)));
  if (slots_ != nullptr) capacity_ = capacity;
  end_ = 0;
  active_ = 0;
  removed_ = 0;
}

// last_id_ is not reset, so ids given out after a reopen carry on from the earlier ones.
void j_timer_queue::close() {
  free_ex(slots_);
  slots_ = nullptr;
  capacity_ = 0;
  end_ = 0;
  active_ = 0;
  removed_ = 0;
}

uint64_t j_timer_queue::now() const { return clock_ != nullptr ? clock_() : qz_clock(); }

uint32_t j_timer_queue::add(qz_event_handler* handler, uint32_t period_ms, const char* name) {
  return add_node(handler, period_ms, name);
}

uint32_t j_timer_queue::add(call_handler* handler, uint32_t period_ms, const char* name) {
  return add_node(handler, period_ms, name);
}

uint32_t j_timer_queue::add_node(void* handler, uint32_t period_ms, const char* name) {
  if (handler == nullptr) return 0;
  uint32_t index = find_node(handler);
  if (index < capacity_) return slots_[index].id;
  // capacity_ stands for "no slot found". A period of 0 skips the search and so ends in the
  // refusal below.
  index = capacity_;
  if (period_ms != 0) {
    if (slots_ == nullptr) QZ_LOG_LEVEL_ERR(1, "%s error!empty slot!", name_);
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (slots_[i].handler == nullptr) {
        index = i;
        break;
      }
    }
  }
  if (index >= capacity_) {
    QZ_LOG_LEVEL_ERR(1, "%s timer stlot is full!%s", name_, name != nullptr ? name : "");
    return 0;
  }
  j_timer_node& node = slots_[index];
  node.id = ++last_id_;
  node.period = period_ms;
  node.handler = handler;
  node.name = name;
  node.last = now();
  // end_ is one past the highest slot in use or emptied since the last compaction; filling a gap
  // below it leaves it unchanged.
  if (index + 1 > end_) end_ = index + 1;
  return node.id;
}

void j_timer_queue::del(qz_event_handler* handler, const char* name) { del_node(handler, name); }

void j_timer_queue::del(call_handler* handler, const char* name) { del_node(handler, name); }

void j_timer_queue::del_node(const void* handler, const char* name) {
  uint32_t seen = 0;
  uint32_t limit = end_ < capacity_ ? end_ : capacity_;
  for (uint32_t i = 0; i < limit; ++i) {
    j_timer_node& node = slots_[i];
    if (node.handler == nullptr) continue;
    ++seen;
    if (node.handler == handler) {
      // The slot is emptied in place rather than closed up, because a pass may be halfway through
      // the array and its cursor must not skip a neighbour.
      node.id = 0;
      node.handler = nullptr;
      ++removed_;
      return;
    }
  }
  QZ_LOG_LEVEL_ERR(1, "%s:%s fail to remove node!(%d,%d)", name_, name != nullptr ? name : "", int(seen), int(end_));
}

void j_timer_queue::del(uint32_t id) {
  if (id == 0) return;
  uint32_t seen = 0;
  uint32_t limit = end_ < capacity_ ? end_ : capacity_;
  for (uint32_t i = 0; i < limit; ++i) {
    j_timer_node& node = slots_[i];
    if (node.handler == nullptr) continue;
    ++seen;
    if (node.id == id) {
      node.id = 0;
      node.handler = nullptr;
      ++removed_;
      return;
    }
  }
  QZ_LOG_LEVEL_ERR(1, "%s fail to remove node!(%d,%d)", name_, int(seen), int(end_));
}

uint32_t j_timer_queue::find_node(const void* handler) const {
  if (handler == nullptr) return capacity_;
  uint32_t limit = end_ < capacity_ ? end_ : capacity_;
  for (uint32_t i = 0; i < limit; ++i) {
    if (slots_[i].handler == handler) return i;
  }
  return capacity_;
}

uint32_t j_timer_queue::get_timer(const void* handler) const {
  uint32_t index = find_node(handler);
  return index < capacity_ ? slots_[index].id : 0;
}

uint32_t j_timer_queue::size() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < end_ && i < capacity_; ++i) {
    if (slots_[i].handler != nullptr) ++n;
  }
  return n;
}

j_timer_node* j_timer_queue::get_timer_on(uint32_t& position, uint64_t now) {
  if (slots_ == nullptr) return nullptr;
  if (position == 0) active_ = 0;
  if (end_ > capacity_) end_ = capacity_;
  for (uint32_t i = position; i < end_; ++i) {
    j_timer_node& node = slots_[i];
    if (node.handler == nullptr) continue;
    ++active_;
    bool due;
    if (node.period == 0) {
      due = true;
      node.last = now;
    } else if (now >= node.last + node.period) {
      due = true;
      // Moves last to the latest grid point not after now. With last 1000, period 300 and now
      // 2000, the remainder is 100, so last becomes 1900 and the next firing is due at 2200; the
      // points 1300 and 1600 are not made up for.
      node.last = now - (now - node.last) % node.period;
    } else {
      due = false;
    }
    if (due) {
      position = i + 1;
      return &node;
    }
  }
  position = end_;
  // Compaction waits for the end of the scan because it moves nodes: slot indexes and node
  // pointers obtained earlier no longer hold afterwards.
  if (removed_ != 0) compact();
  return nullptr;
}

void j_timer_queue::compact() {
  uint32_t out = 0;
  for (uint32_t i = 0; i < end_; ++i) {
    if (slots_[i].handler == nullptr) continue;
    if (out != i) slots_[out] = slots_[i];
    ++out;
  }
  // The tail still holds copies of nodes that moved down. add_node searches up to capacity_, so a
  // copy left there would look like an occupied slot.
  for (uint32_t i = out; i < end_; ++i) slots_[i] = j_timer_node{};
  end_ = out;
  removed_ = 0;
}
