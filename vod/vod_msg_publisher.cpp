/*
 * Passes messages from any thread to the host through a single slot. notify_message swaps its copy
 * in under the lock, and the timer tick swaps it out and delivers it after unlocking. initialized
 * must run first, since it prepares the lock and requests the timer.
 */
#include "vod/vod_msg_publisher.h"

#include "engine/qel_callback_refs.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"
#include "runtime/string_utils.h"
#include "runtime/thread_police.h"

CVodMsgPublisher::~CVodMsgPublisher() {
  if (scheduled_.load() != 0) {
    if (CThreadPolice* police = CThreadPolice::peek()) {
      // The wait below is bounded at 60 x 10 ms, about 600 ms.
      police->cancel_timer(this, kTimerName);
      // From another thread the cancel is taken at the monitor's next pass; a tick of the
      // current pass may still be running here, so wait until the cancel is taken.
      for (int i = 0; i < kCancelWaits && police->pending_cancels() != 0; ++i) qz_thread_sleep(kCancelWaitMs);
    }
  }
  freeSlot(slot_);
}

void CVodMsgPublisher::freeSlot(Slot& slot) {
  free_ex(slot.name);
  free_ex(slot.value);
  slot = Slot{};
}

int CVodMsgPublisher::initialized() {
  lock_.initialize();
  uint8_t expected = 0;
  // The exchange lets one caller request the timer; a failed request resets the flag so a later
  // call can try again.
  if (!scheduled_.compare_exchange_strong(expected, 1)) return 0;
  if (CThreadPolice::instance()->async_schedule_timer(this, kTimerName, kTickMs) == 0) {
    scheduled_.store(0);
    QZ_LOG_LEVEL_ERR(1, "vod msg publisher,failed to register timer");
    return -1;
  }
  return 0;
}

void CVodMsgPublisher::notify_message(int chanId, int code, const char* name, const char* value) {
  Slot incoming;
  incoming.chanId = chanId;
  incoming.code = code;
  incoming.name = name != nullptr ? StringUtils::strdup(name) : nullptr;
  incoming.value = value != nullptr ? StringUtils::strdup(value) : nullptr;
  if (lock_.try_lock(kLockTryMs) != 0) {
    QZ_LOG_LEVEL_ERR(1, "publisher,lock failed,discard the message!idx:%d,chanId:%d,evt:%d", int(delivered_.load()),
                     chanId, code);
    freeSlot(incoming);
    return;
  }
  // Only the swap is done under the lock; logging and freeing the replaced message happen after
  // it.
  Slot older = slot_;
  slot_ = incoming;
  lock_.unlock();
  if (older.code != 0)
    QZ_LOG_LEVEL_ERR(1, "publisher,discard the message!idx:%d,chanId:%d,evt:%d", int(delivered_.load()),
                     older.chanId, older.code);
  freeSlot(older);
}

int CVodMsgPublisher::handle_timeout(void* /*name*/) {
  // On a lock timeout the message stays in the slot for the next tick.
  if (lock_.try_lock(kLockTryMs) != 0) return 0;
  Slot out = slot_;
  slot_ = Slot{};
  if (out.code != 0) delivered_.fetch_add(1);
  lock_.unlock();
  if (out.code != 0) {
    // Delivery runs unlocked, so a sink may call notify_message itself. The texts are freed right
    // after it returns.
    msg_sink_fn sink = sink_.load();
    if (sink != nullptr)
      sink(out.chanId, out.code, out.name, out.value);
    else
      notify_event_to_player(out.chanId, out.code, out.name, out.value);
  }
  freeSlot(out);
  return 0;
}
