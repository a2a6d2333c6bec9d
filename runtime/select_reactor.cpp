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
constexpr uint16_t kReadyEnd = 0xFFFF;
constexpr unsigned kPassLockMs = 100;
constexpr int64_t kSelectMs = 1;
constexpr int64_t kBadCheckMs = 5;
}  // namespace

struct qz_async_token {
  qz_event_handler* handler;
  const char* name;
  uint16_t bits;
  bool queued;
};

qz_select_reactor::~qz_select_reactor() { close(); }

int qz_select_reactor::open(uint32_t timer_slots, int socket_slots, const char* name, critical_section* lock) {
  if (slots_ != nullptr) return 0;
  timers_.open(timer_slots, name);
  async_mutex_.initialize("reactor async");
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
  std::memset(name_, 0, sizeof(name_));
  if (name != nullptr) std::strncpy(name_, name, sizeof(name_) - 1);
  lock_ = lock;
  quit_.store(0);
  return 0;
}

void qz_select_reactor::close() {
  if (CThreadPolice* police = CThreadPolice::peek()) police->unregister_node(this);
  free_ex(slots_);
  free_ex(ready_);
  slots_ = nullptr;
  ready_ = nullptr;
  count_ = 0;
  event_callbacks_.clear();
  timers_.close();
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
  timers_.set_clock(clock);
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
  slots_[index] = qz_socket_slot{handler, int64_t(fd), mask, 0, 0};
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
  for (uint16_t i = uint16_t(index); i + 1 < count_; ++i) slots_[i] = slots_[i + 1];
  --count_;
  slots_[count_] = qz_socket_slot{};
  drop_event_callback(handler);
  return index;
}

uint32_t qz_select_reactor::schedule_timer(qz_event_handler* handler, const char* name, uint32_t period_ms) {
  return timers_.add(handler, period_ms, name);
}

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
  for (qz_event_handler* h : event_callbacks_) {
    if (h == handler) return;
  }
  event_callbacks_.push_back(handler);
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
  if (quit_.load() != 0) return 0;
  soft_dog_.store(value);
  return 1;
}

void qz_select_reactor::print_thread_stack() {
  if (qz_softdog_callback callback = softdog_callback_.load()) callback();
}

int qz_select_reactor::run_reactor_event_loop(void*, void*) {
  if (slots_ == nullptr || ready_ == nullptr) return -1;
  thread_.store(uint64_t(qz_thread_this()));
  CThreadPolice::register_thread_monitor(this);
  uint64_t last_second = 0;
  for (;;) {
    if (quit_.load() != 0) return 0;
    if (async_pending_.load() != 0) dispatch_async_events();
    if (!try_lock(kPassLockMs)) continue;
    int inputs = socket_step();
    uint64_t now = clock_ != nullptr ? clock_() : qz_clock();
    run_event_callbacks();
    timers_.run_pass<qz_event_handler>(now, [](const char*, qz_event_handler*, auto&& call) {
      try {
        call();
      } catch (...) {
        QZ_LOG_LEVEL_ERR(1, "select_reactor::runloop,catch exception!");
      }
    });
    unlock();
    if (now / 1000 != last_second) {
      uint32_t dog = soft_dog_.load();
      while (dog != 0 && !soft_dog_.compare_exchange_weak(dog, dog - 1)) {
      }
      last_second = now / 1000;
    }
    if (inputs == 0) {
      qz_thread_sleep(1);
      if (quit_.load() != 0) return 0;
    }
  }
}

int qz_select_reactor::socket_step() {
  FD_ZERO(&read_set_);
  long highest = 0;
  uint16_t listed = 0;
  bool taking_part = false;
  for (uint16_t i = 0; i < count_; ++i) {
    qz_socket_slot& slot = slots_[i];
    if (slot.fd <= 0) continue;
    if (slot.bad != 0) {
      if (++slot.retry != 0) continue;
    }
    taking_part = true;
    if (slot.fd > highest) highest = long(slot.fd);
    if ((slot.mask & kReadMask) != 0) {
      FD_SET(int(slot.fd), &read_set_);
      ready_[listed++] = i;
    }
  }
  if (!taking_part) return 0;
  if (listed < max_) ready_[listed] = kReadyEnd;
  qz_time_val timeout{0, kSelectMs};
  int result = qz_sock_select(int(highest + 1), &read_set_, nullptr, nullptr, &timeout);
  if (result > 0) return dispatch_ready(read_set_);
  if (result < 0) {
    int error = errno;
    if (error == ENOTSOCK || error == EBADF) check_bad_descriptors();
  }
  return 0;
}

int qz_select_reactor::dispatch_ready(const fd_set& ready) {
  int inputs = 0;
  for (uint16_t n = 0; n < count_ && n < max_; ++n) {
    uint16_t index = ready_[n];
    if (index == kReadyEnd || index >= count_) break;
    // Read the slot afresh: an earlier callback may have removed or moved it.
    qz_socket_slot& slot = slots_[index];
    if (slot.fd <= 0 || slot.handler == nullptr || !FD_ISSET(int(slot.fd), &ready)) continue;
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
    fd_set one;
    FD_ZERO(&one);
    FD_SET(int(slot.fd), &one);
    qz_time_val timeout{0, kBadCheckMs};
    if (qz_sock_select(int(slot.fd + 1), &one, nullptr, nullptr, &timeout) < 0) {
      int error = errno;
      QZ_LOG_LEVEL_ERR(1, "j_select_reactor::_check_not_sock failure invalid sock:%d, error:%d", int(slot.fd), error);
      slot.retry = 0;
      ++slot.bad;
      ++bad_count_;
    }
  }
}

qz_async_token* qz_select_reactor::register_async_event(qz_event_handler* handler, const char* name) {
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
    token->bits = uint16_t(token->bits | bits);
    if (!token->queued) {
      token->queued = true;
      async_signalled_->push_back(token);
      async_pending_.store(1);
    }
    result = 1;
  }
  async_mutex_.unlock();
  return result;
}

void qz_select_reactor::remove_async_event(qz_async_token* token, qz_event_handler* handler) {
  if (token == nullptr) return;
  async_mutex_.lock();
  if (token->handler != nullptr && token->handler != handler) {
    async_mutex_.unlock();
    return;
  }
  token->handler = nullptr;
  const char* name = token->name;
  bool known = false;
  if (async_registered_ != nullptr) {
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
      token->queued = false;
      if (token->handler != nullptr) batch.push_back({token->handler, token->bits});
      token->bits = 0;
    }
    async_signalled_->clear();
  }
  async_pending_.store(0);
  async_mutex_.unlock();
  for (const fired& f : batch) f.handler->handle_async_event(f.bits);
}
