// The Java VM the engine was loaded into, and the attach discipline of every
// call that an engine thread makes into Java.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

// Set by JNI_OnLoad, cleared by JNI_OnUnload; null in a C++ host.
extern std::atomic<JavaVM*> g_jvm;
// 0 before load, 1 after JNI_OnLoad, 2 after JNI_OnUnload (only logged).
extern std::atomic<int32_t> g_jni_load_state;

// AttachCurrentThread takes JNIEnv** on Android and void** in the JDK.
jint qz_jni_attach(JavaVM* vm, JNIEnv** env);

// Attaches an engine thread for one call into Java and detaches it afterwards.
// A thread that is already attached (a Java thread) is refused and left as it is.
class CJniAttach {
 public:
  CJniAttach();
  ~CJniAttach();
  CJniAttach(const CJniAttach&) = delete;
  CJniAttach& operator=(const CJniAttach&) = delete;

  // Null when there is no VM, the thread was already attached or the attach failed.
  JNIEnv* env() const { return m_env; }
  bool wasAttached() const { return m_wasAttached; }

 private:
  JavaVM* m_vm;
  JNIEnv* m_env;
  bool m_wasAttached;
};

// Clears a pending Java exception; true when there was one. `where` goes to the log.
bool qz_jni_clear_exception(JNIEnv* env, const char* where);
