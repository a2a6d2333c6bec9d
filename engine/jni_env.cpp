/*
 * Keeps the shared VM pointer and gives engine threads a scoped attachment, which callers must
 * test through env() before use.
 */
#include "engine/jni_env.h"

#include "runtime/log.h"

std::atomic<JavaVM*> g_jvm{nullptr};
std::atomic<int32_t> g_jni_load_state{0};

jint qz_jni_attach(JavaVM* vm, JNIEnv** env) {
#ifdef __ANDROID__
  return vm->AttachCurrentThread(env, nullptr);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
#endif
}

CJniAttach::CJniAttach() : m_vm(g_jvm.load()), m_env(nullptr), m_wasAttached(false) {
  if (m_vm == nullptr) return;
  void* current = nullptr;
  if (m_vm->GetEnv(&current, JNI_VERSION_1_4) == JNI_OK) {
    m_wasAttached = true;
    return;
  }
  JNIEnv* env = nullptr;
  if (qz_jni_attach(m_vm, &env) != JNI_OK) return;
  // The attach succeeded but gave no env; the destructor would skip this case, so it is undone
  // here.
  if (env == nullptr) {
    m_vm->DetachCurrentThread();
    return;
  }
  m_env = env;
}

CJniAttach::~CJniAttach() {
  // m_env is set only when this object did the attaching, so Java threads stay attached.
  if (m_env != nullptr) m_vm->DetachCurrentThread();
}

bool qz_jni_clear_exception(JNIEnv* env, const char* where) {
  if (env == nullptr || !env->ExceptionCheck()) return false;
  env->ExceptionClear();
  QZ_LOG_LEVEL_ERR(1, "L:%d %s()java exception cleared: %s", __LINE__, __FUNCTION__, where);
  return true;
}
