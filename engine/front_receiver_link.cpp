/*
 * Cuts a link in two steps: the pointer is cleared under the lock, then running calls drain.
 */
#include "engine/front_receiver_link.h"

void CFrontReceiverLink::forget() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(mu_);
  receiver_ = nullptr;
  // With callers {self, B} this waits for B only; waiting for self would deadlock.
  idle_.wait(g, [&] { return std::all_of(callers_.begin(), callers_.end(), [&](std::thread::id t) { return t == self; }); });
}

void CFrontReceiverLink::leave(std::thread::id self) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(callers_.begin(), callers_.end(), self);
    if (it != callers_.end()) callers_.erase(it);
  }
  idle_.notify_all();
}
