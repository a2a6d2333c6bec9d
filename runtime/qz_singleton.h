// The lazily created process-wide instance of a class.
#pragma once

#include <atomic>

#include "runtime/alloc.h"

// Created on first use under the system lock; the pointer is published with release
// ordering so a reader that sees it also sees the finished object. Only the few owners
// that delete their instance call destroy(), and only once no other thread uses it.
template <class T>
class qz_singleton {
 public:
  static T* instance() {
    T* p = _instance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    system_lock();
    p = _instance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new T();
      _instance.store(p, std::memory_order_release);
    }
    system_unlock();
    return p;
  }

  // The instance, or null when none was created; never creates.
  static T* peek() { return _instance.load(std::memory_order_acquire); }

  static void destroy() {
    system_lock();
    T* p = _instance.exchange(nullptr, std::memory_order_acq_rel);
    delete p;
    system_unlock();
  }

 private:
  static std::atomic<T*> _instance;
};

template <class T>
std::atomic<T*> qz_singleton<T>::_instance{nullptr};
