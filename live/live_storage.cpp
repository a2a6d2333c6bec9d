/*
 * Sets the reactor before the base initializes, and ignores an unforced close.
 */
#include "live/live_storage.h"

int CLiveStorage::initialize(qz_select_reactor* reactor, IChanTask* task) {
  set_reactor(reactor);
  return initialize_base(task);
}

void CLiveStorage::close(bool force) {
  if (force) stop_work();
}
