// One call from an engine thread into Java: attach (an attached thread is
// refused), a local frame, the method lookup, then pop and detach.
#pragma once

#include <jni.h>

#include "engine/jni_env.h"

// A method on a listener object (instance method) or on a class (static method).
class JavaMethod {
 public:
  JavaMethod() : m_target(nullptr), m_clazz(nullptr), m_id(nullptr) {}
  JavaMethod(jobject target, jclass clazz, jmethodID id) : m_target(target), m_clazz(clazz), m_id(id) {}
  bool ok() const { return m_id != nullptr; }

  template <typename... Args>
  jint callInt(JNIEnv* env, Args... args) const {
    return m_target != nullptr ? env->CallIntMethod(m_target, m_id, args...)
                               : env->CallStaticIntMethod(m_clazz, m_id, args...);
  }
  template <typename... Args>
  void callVoid(JNIEnv* env, Args... args) const {
    if (m_target != nullptr)
      env->CallVoidMethod(m_target, m_id, args...);
    else
      env->CallStaticVoidMethod(m_clazz, m_id, args...);
  }

 private:
  jobject m_target;
  jclass m_clazz;
  jmethodID m_id;
};

class JavaCall {
 public:
  // frame 0: no local frame (the caller deletes its references itself).
  explicit JavaCall(jint frame);
  ~JavaCall();
  JavaCall(const JavaCall&) = delete;
  JavaCall& operator=(const JavaCall&) = delete;

  bool attached() const { return m_attach.env() != nullptr; }
  bool framed() const { return m_framed; }
  JNIEnv* env() const { return m_attach.env(); }
  // With a listener: its instance method; else the static method of clazz.
  // A failed lookup clears the Java error and gives a method that is not ok().
  JavaMethod method(jobject listener, jclass clazz, const char* name, const char* signature);

 private:
  CJniAttach m_attach;
  bool m_framed;
  jclass m_listenerClazz;
};
