/*
 * Keeps one JNI global reference for each of two host classes and uses the callback class to send
 * events into Java. Setting and freeing share one replace step under a mutex. The event path takes
 * its own local reference under that mutex and then calls Java with the lock released, so a
 * handler may replace the references without deadlock.
 */
#include "engine/qel_callback_refs.h"

#include <mutex>

#include "engine/jni_convert.h"
#include "engine/jni_env.h"
#include "runtime/log.h"

namespace {

// The references are replaced on Java threads while engine threads use them.
std::mutex g_refs_mutex;
jclass g_static_qel_callback_clazz = nullptr;
jclass g_static_qel_utils_clazz = nullptr;

void replaceRef(JNIEnv* env, jclass& slot, jclass* clazz) {
  if (env == nullptr) return;
  jclass global = nullptr;
  // Created before the old reference is deleted, so setting the same class again works. If
  // creation fails, the slot ends up null.
  if (clazz != nullptr && *clazz != nullptr) global = static_cast<jclass>(env->NewGlobalRef(*clazz));
  std::lock_guard<std::mutex> lock(g_refs_mutex);
  if (slot != nullptr) env->DeleteGlobalRef(slot);
  slot = global;
}

}  // namespace

void setStaticQelCallbackClazz(JNIEnv* env, jclass* clazz) {
  replaceRef(env, g_static_qel_callback_clazz, clazz);
}

void setStaticQelUtilsClazz(JNIEnv* env, jclass* clazz) {
  replaceRef(env, g_static_qel_utils_clazz, clazz);
}

void freeStaticQelCallbackClazz(JNIEnv* env) {
  replaceRef(env, g_static_qel_callback_clazz, nullptr);
}

void freeStaticQelUtilsClazz(JNIEnv* env) {
  replaceRef(env, g_static_qel_utils_clazz, nullptr);
}

jclass newLocalQelCallbackClazz(JNIEnv* env) {
  // The local reference is taken under the lock, so the class stays usable even if another thread
  // then deletes the global one.
  std::lock_guard<std::mutex> lock(g_refs_mutex);
  if (g_static_qel_callback_clazz == nullptr) return nullptr;
  return static_cast<jclass>(env->NewLocalRef(g_static_qel_callback_clazz));
}

void notify_event_to_player(int chanId, int code, const char* name, const char* value) {
  if (g_jvm.load() == nullptr) return;
  CJniAttach attach;
  JNIEnv* env = attach.env();
  if (env == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return;
  }
  // The frame collects the class and string references of one event, so they do not pile up on a
  // long-lived engine thread. When the push fails there is no frame to pop, hence the early
  // return.
  if (env->PushLocalFrame(50) != 0) {
    qz_jni_clear_exception(env, "notify_event_to_player PushLocalFrame");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()PublishTs,PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return;
  }
  jclass clazz = newLocalQelCallbackClazz(env);
  if (clazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
  } else {
    jmethodID method = env->GetStaticMethodID(clazz, "onEvent", "(IILjava/lang/String;Ljava/lang/String;)V");
    if (method == nullptr) {
      // A failed lookup leaves a Java exception pending, which must be gone before further JNI
      // calls.
      qz_jni_clear_exception(env, "onEvent lookup");
      QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID onEvent failed.", __LINE__, __FUNCTION__);
    } else {
      jstring jname = str2jstring(env, name);
      jstring jvalue = str2jstring(env, value);
      env->CallStaticVoidMethod(clazz, method, chanId, code, jname, jvalue);
      qz_jni_clear_exception(env, "QelCallBack.onEvent");
    }
  }
  env->PopLocalFrame(nullptr);
}
