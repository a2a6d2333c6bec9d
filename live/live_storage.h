// The store of one live channel: its current index and the segments it holds, on the
// storage base. The task's pre-close leaves it running (peers may still be served from
// it); only the force-close stops it. A stream switch drops everything it holds.
// A member of the live channel task; main reactor thread only.
#pragma once

#include "p2p/storage_base.h"

class IChanTask;
class qz_select_reactor;

class CLiveStorage : public StorageBase {
 public:
  CLiveStorage() = default;
  ~CLiveStorage() override = default;

  // Binds to the reactor and starts the base's one-second sweep; 0, or 1 when the
  // reactor refused the timer.
  int initialize(qz_select_reactor* reactor, IChanTask* task);
  void start_work() { StorageBase::start_work(); }
  // Stops the sweep only when forced.
  void close(bool force);
  // The index object's data and every stored segment are dropped.
  void onSwitchStream() { clearData(); }
};
