#include "live/live_index_restart.h"

#include "runtime/p2p_utils.h"

CLiveIndexRestart::Verdict CLiveIndexRestart::check(uint32_t idx, uint32_t newest) {
  int restart = 0;
  const bool isNew = newest == 0 || P2PUtils::isNewTs(idx, newest, &restart) != 0;
  // Not new and not flagged: a repeat or a little behind, unless beyond the window ahead.
  const bool far = !isNew && (restart != 0 || idx > newest);
  if (!far) {
    candidate_ = 0;
    return isNew && restart != 0 ? kRestart : kInWindow;
  }
  if (candidate_ != 0 && (idx == candidate_ || P2PUtils::isNewTs(idx, candidate_, nullptr) != 0)) {
    candidate_ = 0;
    return kRestart;
  }
  candidate_ = idx;
  return kPending;
}
