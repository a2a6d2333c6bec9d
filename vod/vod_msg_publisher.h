// The process-wide forwarder of VOD events that belong to no channel (the VOD manager's
// background-cache list, 8193): one slot, emptied to the host every 500 ms on the monitor
// thread. Only the newest message survives between two ticks.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_singleton.h"

class CVodMsgPublisher : public call_handler {
 public:
  static constexpr const char* kTimerName = "VodMsgPublisher";
  static constexpr uint32_t kTickMs = 500;
  static constexpr unsigned kLockTryMs = 100;
  static constexpr int kCancelWaits = 60;
  static constexpr unsigned kCancelWaitMs = 10;

  // Where a message goes: notify_event_to_player unless a test sets another.
  typedef void (*msg_sink_fn)(int chanId, int code, const char* name, const char* value);

  CVodMsgPublisher() = default;
  // Cancels the timer and frees the slot's texts.
  ~CVodMsgPublisher() override;
  CVodMsgPublisher(const CVodMsgPublisher&) = delete;
  CVodMsgPublisher& operator=(const CVodMsgPublisher&) = delete;

  static CVodMsgPublisher* instance() { return qz_singleton<CVodMsgPublisher>::instance(); }

  // Requests the 500 ms monitor timer once; 0, or -1 when it could not be requested.
  int initialized();
  // Any thread; the texts are copied. A message still in the slot is replaced (and logged
  // as discarded).
  void notify_message(int chanId, int code, const char* name, const char* value);
  int handle_timeout(void* name) override;

  void setSink(msg_sink_fn sink) { sink_.store(sink); }
  uint32_t delivered() const { return delivered_.load(); }

 private:
  struct Slot {
    int chanId = 0;
    int code = 0;  // 0: empty
    char* name = nullptr;
    char* value = nullptr;
  };
  static void freeSlot(Slot& slot);

  critical_section lock_;
  Slot slot_;
  std::atomic<uint32_t> delivered_{0};
  std::atomic<msg_sink_fn> sink_{nullptr};
  std::atomic<uint8_t> scheduled_{0};
};
