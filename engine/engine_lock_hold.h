// Holds the engine lock for one call of a facade into its channel manager, so that the call
// is serialised with the main reactor thread's passes; nothing is held while no engine runs.
#pragma once

#include "engine/engine_os.h"

class CEngineLockHold {
 public:
  CEngineLockHold() : engine_(CEngineOS::peekInstance()) {
    if (engine_ != nullptr) engine_->engine_lock().lock();
  }
  ~CEngineLockHold() {
    if (engine_ != nullptr) engine_->engine_lock().unlock();
  }
  CEngineLockHold(const CEngineLockHold&) = delete;
  CEngineLockHold& operator=(const CEngineLockHold&) = delete;

 private:
  CEngineOS* engine_;
};
