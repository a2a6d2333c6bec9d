/*
 * Keeps the pointers it is handed and writes one fixed log part.
 */
#include "tests/live/support/stub_live_notify.h"

#include <cstring>

namespace qztest {

int StubLiveNotify::initialize_base(qz_select_reactor*, IChanTask* task, CP2PEngnieBase* engine) {
  m_task = task;
  m_engine = engine;
  return 0;
}

uint32_t StubLiveNotify::build_logsrv_log(char* buf, uint32_t size) {
  const char* text = ",notify-part";
  const uint32_t n = static_cast<uint32_t>(std::strlen(text));
  // The text is 12 characters plus a terminator, so 13 bytes is the smallest buffer accepted.
  if (buf == nullptr || size <= n) return 0;
  std::memcpy(buf, text, n + 1);
  return n;
}

}  // namespace qztest
