/*
 * Runs an event loop that serves sockets, timers, event callbacks and async events on one thread.
 * Each turn dispatches async events, polls without the pass lock, then takes the lock to handle
 * ready sockets, callbacks and timers and to build the next wait set. Changes to the socket table
 * raise generation_, which tells the loop that the set it polled is stale, and the waker ends a
 * poll early. Async events have their own mutex, so signalling one does not need the pass lock.
 */
#include "runtime/select_reactor.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "runtime/alloc.h"
#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/thread_police.h"

namespace {
constexpr uint16_t kReadMask = QZ_EVENT_INPUT | QZ_EVENT_ACCEPT | QZ_EVENT_CONNECTING;
// Ends the list in ready_. No slot can have this index, since open() caps the table at 0xFFFE
// slots.
constexpr uint16_t kReadyEnd = 0xFFFF;
// Bounds the wait for the lock, so the loop gets back to its quit test even while another thread
// holds it.
constexpr unsigned kPassLockMs = 100;
constexpr int64_t kBadCheckMs = 5;
// Errors and hang-ups count as readable, so the handler is called for them too.
constexpr short kReadyEvents = POLLIN | POLLERR | POLLHUP;
}  // namespace

// One registration for async events. Bits collect here until the loop takes them, and queued keeps
// the token from entering the signalled list twice.
struct qz_async_token {
  qz_event_handler* handler;
  const char* name;
  uint16_t bits;
  bool queued;
};

qz_select_reactor::~qz_select_reactor() { close(); }

int qz_select_reactor::open(uint32_t timer_slots, int socket_slots, const char* name, critical_section* lock) {
  // A second open changes nothing and still reports success.
  if (slots_ != nullptr) return 0;
  timers_.open(timer_slots, name);
  async_mutex_.initialize("reactor async");
  waker_.open();
  max_ = socket_slots <= 0 ? 1 : uint16_t(socket_slots > 0xFFFE ? 0xFFFE : socket_slots);
  slots_ = static_cast<qz_socket_slot*>(QZ_ZALLOC(uint64_t(max_) * sizeof(qz_socket_slot)));
  ready_ = static_cast<uint16_t*>(QZ_ZALLOC(uint64_t(max_) * sizeof(uint16_t)));
  if (slots_ == nullptr || ready_ == nullptr) {
    free_ex(slots_);
    free_ex(ready_);
    slots_ = nullptr;
    ready_ = nullptr;
    return -1;
  }
  count_ = 0;
  FD_ZERO(&read_set_);
  event_callbacks_.clear();
  event_callbacks_.reserve(max_ + 16u);
  wait_fds_.clear();
  wait_fds_.reserve(max_ + 1u);
  // The first pass lists the table afresh.
  wait_generation_ = generation_ - 1;
  std::memset(name_, 0, sizeof(name_));
  // A longer name is cut; the memset above supplies the final zero.
  if (name != nullptr) std::strncpy(name_, name, sizeof(name_) - 1);
  lock_ = lock;
  quit_.store(0);
  return 0;
}

// Frees the table without taking the pass lock, so the loop must have returned first. Tokens still
// registered are deleted here, and pointers to them held by callers become invalid.
void qz_select_reactor::close() {
  if (CThreadPolice* police = CThreadPolice::peek()) police->unregister_node(this);
  free_ex(slots_);
  free_ex(ready_);
  slots_ = nullptr;
  ready_ = nullptr;
  count_ = 0;
  event_callbacks_.clear();
  timers_.close();
  waker_.close();
  wait_fds_.clear();
  async_mutex_.lock();
  if (async_registered_ != nullptr) {
    for (qz_async_token* token : *async_registered_) delete token;
  }
  delete async_registered_;
  delete async_signalled_;
  async_registered_ = nullptr;
  async_signalled_ = nullptr;
  async_pending_.store(0);
  async_mutex_.unlock();
}

void qz_select_reactor::set_clock(qz_ms_clock_fn clock) {
  clock_ = clock;
  // The timers must share this clock, because their due times are compared with the loop's own
  // readings.
  timers_.set_clock(clock);
}

uint64_t qz_select_reactor::clock_now() const { return clock_ != nullptr ? clock_() : qz_clock(); }

bool qz_select_reactor::on_loop_thread() const { return thread_.load() == uint64_t(qz_thread_this()); }

void qz_select_reactor::wake_from_elsewhere() {
  // Work handed over by the loop itself is seen when the pass computes its wait.
  if (!on_loop_thread()) waker_.wake();
}

void qz_select_reactor::end_reactor_event_loop() {
  // Set before the wake, so the loop finds it at the test right after its poll.
  quit_.store(1);
  waker_.wake();
}

int qz_select_reactor::find_slot(long fd) const {
  for (uint16_t i = 0; i < count_; ++i) {
    if (slots_[i].fd == fd) return i;
  }
  return -1;
}

int qz_select_reactor::register_handler(long fd, qz_event_handler* handler, uint16_t mask) {
  if (fd == -1 || mask == 0 || handler == nullptr || slots_ == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "j_select_reactor::register_handler failure fd");
    return -1;
  }
  // select() cannot hold such a descriptor: FD_SET past FD_SETSIZE writes out of bounds.
  if (fd >= FD_SETSIZE) {
    QZ_LOG_LEVEL_ERR(1, "j_select_reactor::register_handler failure fd:%ld beyond select limit %d", fd, FD_SETSIZE);
    return -1;
  }
  int index = find_slot(fd);
  if (index < 0) {
    if (count_ >= max_) {
      QZ_LOG_LEVEL_RECORD(1, "j_select_reactor::register_handler failure full");
      return -1;
    }
    index = count_++;
  }
  // A descriptor already listed is overwritten in place, which also clears its bad mark and retry
  // time. No lock is taken here, so a caller on another thread must hold the pass lock.
  slots_[index] = qz_socket_slot{handler, int64_t(fd), mask, 0, 0};
  ++generation_;
  wake_from_elsewhere();
  return index;
}

int qz_select_reactor::remove_handler(long fd, qz_event_handler*) {
  if (fd <= 0) return -1;
  int index = find_slot(fd);
  if (index < 0) {
    QZ_LOG_LEVEL_ERR(1, "fail to remove socket(2),sock:%u", unsigned(fd));
    return -2;
  }
  qz_event_handler* handler = slots_[index].handler;
  // Keeps the used slots packed: removing index 1 of 4 moves 2 to 1 and 3 to 2, so an index
  // returned earlier by register_handler may no longer fit.
  for (uint16_t i = uint16_t(index); i + 1 < count_; ++i) slots_[i] = slots_[i + 1];
  --count_;
  slots_[count_] = qz_socket_slot{};
  // Without this, a queued callback could reach a handler its owner deletes after the removal.
  drop_event_callback(handler);
  // The loop's wait stops watching the descriptor before its owner closes it.
  ++generation_;
  wake_from_elsewhere();
  return index;
}

uint32_t qz_select_reactor::schedule_timer(qz_event_handler* handler, const char* name, uint32_t period_ms) {
  uint32_t id = timers_.add(handler, period_ms, name);
  if (id != 0) wake_from_elsewhere();
  return id;
}

// No wake is needed: at worst the loop gets up for a timer that is gone.
void qz_select_reactor::cancel_timer(qz_event_handler* handler, const char* name) {
  timers_.del(handler, name);
  drop_event_callback(handler);
}

void qz_select_reactor::cancel_timer(qz_event_handler* handler, uint32_t id) {
  timers_.del(id);
  drop_event_callback(handler);
}

void qz_select_reactor::registerEventCallBack(qz_event_handler* handler) {
  if (handler == nullptr) return;
  // A handler waits in the list once at most, however often it asks.
  for (qz_event_handler* h : event_callbacks_) {
    if (h == handler) return;
  }
  event_callbacks_.push_back(handler);
  wake_from_elsewhere();
}

void qz_select_reactor::drop_event_callback(qz_event_handler* handler) {
  for (size_t i = 0; i < event_callbacks_.size(); ++i) {
    if (event_callbacks_[i] == handler) {
      event_callbacks_.erase(event_callbacks_.begin() + long(i));
      return;
    }
  }
}

void qz_select_reactor::run_event_callbacks() {
  // Only those registered so far: a handler that registers again from its own callback
  // runs at the next dispatch point, not in a loop here.
  size_t n = event_callbacks_.size();
  // The entry is erased before the call so the handler can register again. The empty test matters
  // because a callback may drop others: with two queued, the first can remove the second while n
  // still counts it.
  while (n-- > 0 && !event_callbacks_.empty()) {
    qz_event_handler* handler = event_callbacks_.front();
    event_callbacks_.erase(event_callbacks_.begin());
    handler->handle_event();
  }
}

void qz_select_reactor::lock() {
  if (lock_ != nullptr) lock_->lock();
}

void qz_select_reactor::unlock() {
  if (lock_ != nullptr) lock_->unlock();
}

bool qz_select_reactor::try_lock(unsigned int ms) { return lock_ == nullptr || lock_->try_lock(ms) == 0; }

int qz_select_reactor::clear_soft_dog(uint32_t value) {
  // Once the loop has been told to quit, the countdown is left alone and 0 is returned.
  if (quit_.load() != 0) return 0;
  soft_dog_.store(value);
  return 1;
}

void qz_select_reactor::print_thread_stack() {
  // Loaded once, so the pointer tested is the pointer called even if another thread changes it.
  if (qz_softdog_callback callback = softdog_callback_.load()) callback();
}

int qz_select_reactor::run_reactor_event_loop(void*, void*) {
  if (slots_ == nullptr || ready_ == nullptr) return -1;
  thread_.store(uint64_t(qz_thread_this()));
  CThreadPolice::register_thread_monitor(this);
  uint64_t last_second = 0;
  int64_t wait = 0;
  for (;;) {
    if (quit_.load() != 0) return 0;
    // An event signalled during the poll is dispatched here on the next turn, after that pass's
    // sockets and timers.
    if (async_pending_.load() != 0) dispatch_async_events();
    // Outside the lock: until a watched socket is readable, a wake, or the next due time.
    int polled = wait_for_input(wait);
    if (quit_.load() != 0) return 0;
    if (!try_lock(kPassLockMs)) {
      // The poll result is dropped, but poll reports a descriptor for as long as it stays
      // readable, so an immediate retry finds it again.
      wait = 0;
      continue;
    }
    int inputs = socket_step(polled);
    uint64_t now = clock_now();
    run_event_callbacks();
    timers_.run_pass<qz_event_handler>(now, [](const char*, qz_event_handler*, auto&& call) {
      // A timer that throws is logged and the loop goes on.
      try {
        call();
      } catch (...) {
        QZ_LOG_LEVEL_ERR(1, "select_reactor::runloop,catch exception!");
      }
    });
    if (now / 1000 != last_second) {
      uint32_t dog = soft_dog_.load();
      // Counts down without losing a concurrent clear_soft_dog: if 5 was read and 30 is stored
      // meanwhile, the exchange fails, reloads 30 and writes 29. Zero stays zero.
      while (dog != 0 && !soft_dog_.compare_exchange_weak(dog, dog - 1)) {
      }
      last_second = now / 1000;
    }
    // A pass that handled input looks again at once, so bursts are drained; so does one
    // whose callbacks asked for an event callback.
    uint64_t after = clock_now();
    build_wait_set(after);
    wait = inputs > 0 || !event_callbacks_.empty() ? 0 : next_wait(after, last_second);
    last_wait_ms_.store(wait, std::memory_order_relaxed);
    passes_.fetch_add(1, std::memory_order_relaxed);
    unlock();
    // The poll sleeps in real time and cannot notice a substitute clock moving, so it looks again
    // at short intervals.
    if (clock_ != nullptr && wait > kFakeClockLookMs) wait = kFakeClockLookMs;
  }
}

int64_t qz_select_reactor::next_wait(uint64_t now, uint64_t last_second) {
  // The next timer, the next second (the watchdog counts down once a second) and the next
  // retry of a bad slot, whichever comes first.
  uint64_t wait = timers_.wait_ms(now);
  // With last_second 12 and now 12345, the next second is 655 ms away; a bad slot due at 12400
  // cuts that to 55. Times already past give 0, not an unsigned wrap.
  uint64_t next_second = (last_second + 1) * 1000;
  uint64_t to_second = next_second > now ? next_second - now : 0;
  if (to_second < wait) wait = to_second;
  for (uint16_t i = 0; i < count_ && wait != 0; ++i) {
    const qz_socket_slot& slot = slots_[i];
    if (slot.fd <= 0 || slot.bad == 0) continue;
    uint64_t left = slot.retry_at > now ? slot.retry_at - now : 0;
    if (left < wait) wait = left;
  }
  return int64_t(wait);
}

void qz_select_reactor::build_wait_set(uint64_t now) {
  wait_fds_.clear();
  // The waker always takes entry 0, so entry k belongs to slot ready_[k - 1]. If slot 1 of three
  // is sitting out, the entries are waker, slot 0, slot 2, and ready_ holds 0, 2 and the end mark.
  wait_fds_.push_back(pollfd{waker_.fd(), POLLIN, 0});
  uint16_t listed = 0;
  for (uint16_t i = 0; i < count_; ++i) {
    qz_socket_slot& slot = slots_[i];
    if (slot.fd <= 0) continue;
    if (slot.bad != 0) {
      // A slot found bad sits out, taking part again once per retry time.
      if (now < slot.retry_at) continue;
      // Moved on as the slot is listed, so a descriptor that is still bad gets one try per
      // interval. The bad mark itself goes only after a successful dispatch.
      slot.retry_at = now + kBadRetryMs;
    }
    if ((slot.mask & kReadMask) != 0) {
      wait_fds_.push_back(pollfd{int(slot.fd), POLLIN, 0});
      ready_[listed++] = i;
    }
  }
  if (listed < max_) ready_[listed] = kReadyEnd;
  wait_generation_ = generation_;
}

int qz_select_reactor::wait_for_input(int64_t wait_ms) {
  int timeout = int(wait_ms > 0x7FFFFFFF ? 0x7FFFFFFF : wait_ms);
  int result = qz_sock_poll(wait_fds_.data(), int(wait_fds_.size()), timeout);
  // Cleared here, or the waker would stay readable and end every later poll at once.
  if (result > 0 && (wait_fds_[0].revents & POLLIN) != 0) waker_.clear();
  return result;
}

int qz_select_reactor::socket_step(int polled) {
  if (wait_generation_ != generation_) {
    // The table changed while the loop waited: what it waited on is stale, look at once.
    build_wait_set(clock_now());
    // Skips the waker but fills the same entries, so the loop below reads either poll's results
    // alike.
    polled = wait_fds_.size() > 1 ? qz_sock_poll(wait_fds_.data() + 1, int(wait_fds_.size() - 1), 0) : 0;
  }
  if (polled <= 0) return 0;
  FD_ZERO(&read_set_);
  bool any = false;
  bool newly_bad = false;
  for (size_t k = 1; k < wait_fds_.size(); ++k) {
    const pollfd& p = wait_fds_[k];
    if ((p.revents & POLLNVAL) != 0) {
      const qz_socket_slot& slot = slots_[ready_[k - 1]];
      // Slots already marked bad do not trigger another check.
      if (slot.bad == 0) newly_bad = true;
      continue;
    }
    if ((p.revents & kReadyEvents) != 0) {
      // Stays within the set because register_handler refuses descriptors from FD_SETSIZE up.
      FD_SET(p.fd, &read_set_);
      any = true;
    }
  }
  if (newly_bad) check_bad_descriptors();
  return any ? dispatch_ready(read_set_) : 0;
}

int qz_select_reactor::dispatch_ready(const fd_set& ready) {
  int inputs = 0;
  // Positions may shift under this loop. If ready_ is 0, 1, 2 and slot 0 removes itself, the old
  // slot 1 is passed over, the old slot 2 is served at index 1, and index 2 ends the loop. The one
  // passed over is still readable and comes up at the next poll.
  for (uint16_t n = 0; n < count_ && n < max_; ++n) {
    uint16_t index = ready_[n];
    if (index == kReadyEnd || index >= count_) break;
    // Read the slot afresh: an earlier callback may have removed or moved it.
    qz_socket_slot& slot = slots_[index];
    if (slot.fd <= 0 || slot.handler == nullptr || !FD_ISSET(int(slot.fd), &ready)) continue;
    // Copied before the call, since the slot may hold another socket afterwards.
    long fd = long(slot.fd);
    qz_event_handler* handler = slot.handler;
    int result = 0;
    if ((slot.mask & QZ_EVENT_ACCEPT) != 0) {
      result = handler->handle_accept(fd);
    } else if ((slot.mask & QZ_EVENT_INPUT) != 0) {
      ++inputs;
      result = handler->handle_input(fd);
    }
    if (result < 0) {
      // The reactor does not remove the slot itself; that is left to the handler.
      handler->handle_close(int(fd), 1);
      continue;
    }
    if (index < count_ && slots_[index].fd == fd) slots_[index].bad = 0;
    run_event_callbacks();
  }
  return inputs;
}

void qz_select_reactor::check_bad_descriptors() {
  for (uint16_t i = 0; i < count_; ++i) {
    qz_socket_slot& slot = slots_[i];
    if (slot.fd <= 0 || slot.bad != 0) continue;
    // Each descriptor is tried alone, because select fails as a whole for one bad member without
    // saying which.
    fd_set one;
    FD_ZERO(&one);
    FD_SET(int(slot.fd), &one);
    qz_time_val timeout{0, kBadCheckMs};
    if (qz_sock_select(int(slot.fd + 1), &one, nullptr, nullptr, &timeout) < 0) {
      // Saved first, as the logging call may change errno.
      int error = errno;
      QZ_LOG_LEVEL_ERR(1, "j_select_reactor::_check_not_sock failure invalid sock:%d, error:%d", int(slot.fd), error);
      slot.retry_at = clock_now() + kBadRetryMs;
      ++slot.bad;
      ++bad_count_;
    }
  }
}

qz_async_token* qz_select_reactor::register_async_event(qz_event_handler* handler, const char* name) {
  // Only the name's pointer is kept, so the text must outlive the token.
  qz_async_token* token = new qz_async_token{handler, name, 0, false};
  async_mutex_.lock();
  if (async_registered_ == nullptr) {
    async_registered_ = new std::vector<qz_async_token*>();
    async_signalled_ = new std::vector<qz_async_token*>();
  }
  async_registered_->push_back(token);
  async_mutex_.unlock();
  QZ_LOG_LEVEL_RECORD(1, "asyncevent,success to register!%s", name != nullptr ? name : "");
  return token;
}

int qz_select_reactor::set_async_event(qz_async_token* token, uint16_t bits, qz_event_handler* handler) {
  if (token == nullptr) return 0;
  int result = 0;
  async_mutex_.lock();
  if (async_registered_ != nullptr && token->handler == handler) {
    // Signals merge until dispatch: bits 1 and then 4 give one call with 5. Only the first needs
    // to queue the token and wake the loop.
    token->bits = uint16_t(token->bits | bits);
    if (!token->queued) {
      token->queued = true;
      async_signalled_->push_back(token);
      async_pending_.store(1);
      waker_.wake();
    }
    result = 1;
  }
  async_mutex_.unlock();
  return result;
}

void qz_select_reactor::remove_async_event(qz_async_token* token, qz_event_handler* handler) {
  if (token == nullptr) return;
  async_mutex_.lock();
  // A token can be removed only by the handler it was registered for.
  if (token->handler != nullptr && token->handler != handler) {
    async_mutex_.unlock();
    return;
  }
  token->handler = nullptr;
  const char* name = token->name;
  bool known = false;
  if (async_registered_ != nullptr) {
    // Both lists must let go of the token before it is deleted, or dispatch would follow a dead
    // pointer.
    for (auto* list : {async_registered_, async_signalled_}) {
      for (size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i] == token) {
          list->erase(list->begin() + long(i));
          known = true;
          break;
        }
      }
    }
    if (async_signalled_->empty()) async_pending_.store(0);
  }
  async_mutex_.unlock();
  if (!known) return;
  QZ_LOG_LEVEL_RECORD(1, "asyncevent,success to unregister!%s", name != nullptr ? name : "");
  delete token;
}

void qz_select_reactor::dispatch_async_events() {
  struct fired {
    qz_event_handler* handler;
    uint16_t bits;
  };
  std::vector<fired> batch;
  async_mutex_.lock();
  if (async_signalled_ != nullptr) {
    for (qz_async_token* token : *async_signalled_) {
      // Reset under the mutex, so a later signal queues the token afresh for the next turn.
      token->queued = false;
      if (token->handler != nullptr) batch.push_back({token->handler, token->bits});
      token->bits = 0;
    }
    async_signalled_->clear();
  }
  async_pending_.store(0);
  async_mutex_.unlock();
  // Called with the mutex released, so a handler may signal, register or remove async events
  // itself.
  for (const fired& f : batch) f.handler->handle_async_event(f.bits);
}
