/*
 * Builds and frees queue nodes that own heap copies of their texts, so a caller's strings need not
 * outlive the call.
 */
#include "delivery/event_msg.h"

#include <new>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"

EventMsg* getEventMsgNode(int code, const char* name, const char* value) {
  if (name == nullptr) return nullptr;
  void* block = QZ_ZALLOC(sizeof(EventMsg));
  if (block == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "chan buffer base, out of memory");
    return nullptr;
  }
  EventMsg* event = new (block) EventMsg();
  event->code = code;
  event->name = StringUtils::strmalloc(name);
  event->value = value != nullptr ? StringUtils::strmalloc(value) : nullptr;
  // A null value is allowed and stays null; only a given text that could not be copied counts as
  // failure.
  if (event->name == nullptr || (value != nullptr && event->value == nullptr)) {
    QZ_LOG_LEVEL_ERR(1, "chan buffer base, out of memory");
    free_event_msg(event);
    return nullptr;
  }
  return event;
}

void free_event_msg(EventMsg*& event) {
  if (event == nullptr) return;
  free_ex(event->name);
  free_ex(event->value);
  // Placement new built the node in raw memory, so its destructor is run by hand.
  event->~EventMsg();
  free_ex(event);
  event = nullptr;
}
