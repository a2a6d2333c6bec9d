/*
 * Brackets one Java call: the constructor opens a local frame, the lookup picks an instance or a
 * static method, and the destructor undoes the frame. Without an environment each of them does
 * nothing.
 */
#include "engine/jni/java_call.h"

#include "runtime/log.h"

JavaCall::JavaCall(jint frame) : m_framed(false), m_listenerClazz(nullptr) {
  JNIEnv* env = m_attach.env();
  if (env == nullptr || frame <= 0) return;
  if (env->PushLocalFrame(frame) == 0) {
    m_framed = true;
  } else {
    qz_jni_clear_exception(env, "PushLocalFrame");
  }
}

JavaCall::~JavaCall() {
  JNIEnv* env = m_attach.env();
  if (env == nullptr) return;
  // The class reference goes first: popping the frame frees the references made inside it, so a
  // later delete would get a stale one.
  if (m_listenerClazz != nullptr) env->DeleteLocalRef(m_listenerClazz);
  if (m_framed) env->PopLocalFrame(nullptr);
}

JavaMethod JavaCall::method(jobject listener, jclass clazz, const char* name, const char* signature) {
  JNIEnv* env = m_attach.env();
  if (env == nullptr) return JavaMethod();
  if (listener != nullptr) {
    // Looked up once and kept, so later calls on this object reuse the first listener's class.
    if (m_listenerClazz == nullptr) m_listenerClazz = env->GetObjectClass(listener);
    if (m_listenerClazz == nullptr) {
      qz_jni_clear_exception(env, "GetObjectClass");
      QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetObjectClass failed.", __LINE__, __FUNCTION__);
      return JavaMethod();
    }
    jmethodID id = env->GetMethodID(m_listenerClazz, name, signature);
    if (id == nullptr) qz_jni_clear_exception(env, name);
    return JavaMethod(listener, nullptr, id);
  }
  if (clazz == nullptr) return JavaMethod();
  jmethodID id = env->GetStaticMethodID(clazz, name, signature);
  if (id == nullptr) qz_jni_clear_exception(env, name);
  return JavaMethod(nullptr, clazz, id);
}
