// The lock interface shared by critical_section and qz_mutex.
#pragma once

class ILock {
 public:
  virtual int lock() = 0;
  virtual int unlock() = 0;

 protected:
  // Locks are owned by their concrete type; never deleted through this interface.
  ~ILock() = default;
};
