// The engine's handle on a host's CFrontReceiver, shared by the receiver and every engine
// object that calls it. A host may destroy its receiver before it stops its channels: the
// receiver's destructor cuts the link, so the engine never calls into the freed object; a
// call already running on another thread is waited for, one on the destroying thread
// (a host deleting its receiver from a callback) is not.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class CFrontReceiver;

class CFrontReceiverLink {
 public:
  explicit CFrontReceiverLink(CFrontReceiver* receiver) : receiver_(receiver) {}
  CFrontReceiverLink(const CFrontReceiverLink&) = delete;
  CFrontReceiverLink& operator=(const CFrontReceiverLink&) = delete;

  bool alive() {
    std::lock_guard<std::mutex> g(mu_);
    return receiver_ != nullptr;
  }

  // Runs fn(receiver) while the receiver lives, without holding the link's lock (the host
  // may call the engine from a callback); false, fn not run, once it is gone.
  template <class Fn>
  bool call(Fn&& fn) {
    CFrontReceiver* r;
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> g(mu_);
      r = receiver_;
      if (r == nullptr) return false;
      callers_.push_back(self);
    }
    struct Leave {
      CFrontReceiverLink* link;
      std::thread::id self;
      ~Leave() { link->leave(self); }
    } leave{this, self};
    fn(*r);
    return true;
  }

  // From the receiver's destructor: no call starts after it returns.
  void forget();

 private:
  void leave(std::thread::id self);

  std::mutex mu_;
  std::condition_variable idle_;
  CFrontReceiver* receiver_;
  std::vector<std::thread::id> callers_;  // threads inside a call, one entry per call
};
