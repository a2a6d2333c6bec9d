/*
 * Passes RSA work from native engine threads to static methods of a Java helper class.
 * rsa_setRsaClazz has to run first: it reads the package name and pins the class with a global
 * reference, without which the key and decrypt calls end in -3. Those two calls then take the same
 * steps: get an environment and a local frame through BridgeCall, take a local reference to the
 * class, look up the method, convert the bytes, call, and clear what was thrown. The first step
 * that fails decides the negative result. The class and the name are shared state, each with its
 * own mutex.
 */
#include "engine/rsa_bridge.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/jni_convert.h"
#include "engine/jni_env.h"
#include "runtime/log.h"

namespace {

constexpr int kAppNameSize = 128;
constexpr const char* kRsaHelperClass = "com/stream/qel/RsaHelper";

std::mutex g_rsa_mutex;  // guards the kept class while it is replaced or referenced
jclass g_rsa_clazz = nullptr;
char g_app_name[kAppNameSize];
std::mutex g_app_name_mutex;

// A local reference to the kept class, or null.
jclass localRsaClazz(JNIEnv* env) {
  // The local reference is made while the lock is held, so rsa_setRsaClazz cannot delete the
  // global one between the null test and NewLocalRef. From then on the local reference keeps the
  // class alive by itself, and the Java call can run without the lock.
  std::lock_guard<std::mutex> lock(g_rsa_mutex);
  if (g_rsa_clazz == nullptr) return nullptr;
  return static_cast<jclass>(env->NewLocalRef(g_rsa_clazz));
}

// Serves the log text after localRsaClazz gave null: it tells a class that was not set from a
// NewLocalRef that failed. The lock is taken anew, so the answer can already reflect a later
// rsa_setRsaClazz.
bool haveRsaClazz() {
  std::lock_guard<std::mutex> lock(g_rsa_mutex);
  return g_rsa_clazz != nullptr;
}

// ActivityThread.currentActivityThread().getApplication().getPackageName().
void readPackageName(JNIEnv* env) {
  jclass at = env->FindClass("android/app/ActivityThread");
  if (at == nullptr) {
    // A failed lookup leaves a Java exception pending, and most JNI calls are not allowed until it
    // is cleared. Every failing step below clears its own for the same reason.
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
    return;
  }
  jmethodID current = env->GetStaticMethodID(at, "currentActivityThread", "()Landroid/app/ActivityThread;");
  if (current == nullptr) {
    qz_jni_clear_exception(env, "currentActivityThread");
    env->DeleteLocalRef(at);
    return;
  }
  jobject thread = env->CallStaticObjectMethod(at, current);
  // After a throw the returned reference means nothing, so it is set to null and the steps that
  // depend on it are skipped.
  if (qz_jni_clear_exception(env, "currentActivityThread()")) thread = nullptr;
  jobject app = nullptr;
  if (thread != nullptr) {
    jmethodID getApplication = env->GetMethodID(at, "getApplication", "()Landroid/app/Application;");
    if (getApplication != nullptr) {
      app = env->CallObjectMethod(thread, getApplication);
      if (qz_jni_clear_exception(env, "getApplication()")) app = nullptr;
    } else {
      qz_jni_clear_exception(env, "getApplication");
    }
    env->DeleteLocalRef(thread);
  }
  // The application can be null without an exception, when it has not been created yet. The name
  // then stays empty, as rsa_setRsaClazz left it.
  if (app != nullptr) {
    jclass appClazz = env->GetObjectClass(app);
    jmethodID getName = appClazz != nullptr ? env->GetMethodID(appClazz, "getPackageName", "()Ljava/lang/String;")
                                            : nullptr;
    if (getName != nullptr) {
      jstring name = static_cast<jstring>(env->CallObjectMethod(app, getName));
      if (qz_jni_clear_exception(env, "getPackageName()")) name = nullptr;
      if (name != nullptr) {
        std::string text = jstring2str(env, name);
        std::lock_guard<std::mutex> lock(g_app_name_mutex);
        // Leaves room for the terminator: a name of 200 bytes is cut to 127 with the zero at index
        // 127, while one of 5 bytes is copied whole with the zero at index 5.
        size_t n = text.size() < kAppNameSize - 1 ? text.size() : kAppNameSize - 1;
        std::memcpy(g_app_name, text.data(), n);
        g_app_name[n] = '\0';
        env->DeleteLocalRef(name);
      }
    } else {
      qz_jni_clear_exception(env, "getPackageName");
    }
    if (appClazz != nullptr) env->DeleteLocalRef(appClazz);
    env->DeleteLocalRef(app);
  }
  // References are deleted by hand in this function because it runs in the caller's environment
  // without a local frame of its own.
  env->DeleteLocalRef(at);
}

// Gets a thread environment as the bridge requires: never on an attached thread.
class BridgeCall {
 public:
  explicit BridgeCall(jint frame) : m_frameOk(false) {
    JNIEnv* env = m_attach.env();
    if (env != nullptr && env->PushLocalFrame(frame) == 0) {
      m_frameOk = true;
    } else if (env != nullptr) {
      // PushLocalFrame fails with an OutOfMemoryError pending. It is cleared here, and the user of
      // the object learns of the failure from frameOk().
      qz_jni_clear_exception(env, "PushLocalFrame");
    }
  }
  ~BridgeCall() {
    // Popping the frame frees the local references made since the push, so early error returns
    // need not delete theirs. The destructor body runs before m_attach is destroyed, so the
    // environment is still valid here.
    if (m_frameOk) m_attach.env()->PopLocalFrame(nullptr);
  }
  JNIEnv* env() const { return m_attach.env(); }
  bool frameOk() const { return m_frameOk; }

 private:
  CJniAttach m_attach;
  bool m_frameOk;
};

}  // namespace

int rsa_setRsaClazz(JNIEnv* env, jclass* clazz) {
  {
    std::lock_guard<std::mutex> lock(g_app_name_mutex);
    // Emptied before the env test, so a null env or a failed lookup leaves "" and not the name
    // from an earlier call.
    g_app_name[0] = '\0';
  }
  if (env == nullptr) return 1;
  readPackageName(env);
  // With no class given this stays null, and the swap below then drops the kept class: later key
  // and decrypt calls return -3.
  jclass global = nullptr;
  if (clazz != nullptr && *clazz != nullptr) {
    global = static_cast<jclass>(env->NewGlobalRef(*clazz));
    qz_jni_clear_exception(env, "rsa NewGlobalRef");
  }
  // The new reference already exists at this point, so the lock covers just the swap. Deleting the
  // old one under it keeps localRsaClazz from using a reference that is being freed.
  std::lock_guard<std::mutex> lock(g_rsa_mutex);
  if (g_rsa_clazz != nullptr) env->DeleteGlobalRef(g_rsa_clazz);
  g_rsa_clazz = global;
  return 1;
}

const char* qz_get_appname() {
  // The caller gets the static buffer itself, not a copy: there is nothing to free, and a later
  // rsa_setRsaClazz changes the text behind the pointer.
  return g_app_name;
}

int rsa_setPublicKey(const unsigned char* key, unsigned keyLen) {
  BridgeCall call(10);
  JNIEnv* env = call.env();
  if (env == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Jni env error!!! key_len:%d", __LINE__, __FUNCTION__, keyLen);
    return -1;
  }
  if (!call.frameOk()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Local frame error!!! key_len:%d", __LINE__, __FUNCTION__, keyLen);
    return -2;
  }
  jclass clazz = localRsaClazz(env);
  if (clazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()New local ref error!!! key_len:%d, %s", __LINE__, __FUNCTION__, keyLen,
                     haveRsaClazz() ? "rsaClz is not NULL" : "rsaClz is NULL");
    return -3;
  }
  jmethodID method = env->GetStaticMethodID(clazz, "setPublicKey", "([B)V");
  if (method == nullptr) {
    qz_jni_clear_exception(env, "setPublicKey lookup");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Get method id error!!! key_len:%d", __LINE__, __FUNCTION__, keyLen);
    return -4;
  }
  // The length is checked before the cast to int, which would turn 0x80000000 into a negative
  // size. A null key passes only with length 0, as an empty array.
  jbyteArray array = keyLen <= INT_MAX && (key != nullptr || keyLen == 0)
                         ? ConvertCharsToJByteaArray(env, key, static_cast<int>(keyLen))
                         : nullptr;
  if (array == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Convert chars error!!! key_len:%d", __LINE__, __FUNCTION__, keyLen);
    return -5;
  }
  env->CallStaticVoidMethod(clazz, method, array);
  int result = 0;
  // A helper that threw did not store the key: a failure, not a success.
  if (qz_jni_clear_exception(env, "setPublicKey")) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Call method error!!! key_len:%d", __LINE__, __FUNCTION__, keyLen);
    result = -6;
  }
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(clazz);
  return result;
}

int rsa_decryptByPublicKey_1(const unsigned char* src, unsigned srcLen, unsigned char* dest, unsigned* destLen) {
  if (destLen == nullptr) return -1;
  // A null dest counts as capacity 0, which lets a caller ask for the size first: a result of 100
  // bytes then gives -7 with *destLen set to 100.
  unsigned capacity = dest != nullptr ? *destLen : 0;
  *destLen = 0;
  BridgeCall call(20);
  JNIEnv* env = call.env();
  if (env == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Jni env error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__, __FUNCTION__, 0,
                     capacity, srcLen);
    return -1;
  }
  if (!call.frameOk()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Local frame error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__, __FUNCTION__,
                     0, capacity, srcLen);
    return -2;
  }
  jclass clazz = localRsaClazz(env);
  if (clazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()New local ref error!!! outsize:%d dest_len:%d,src_len:%d, %s", __LINE__,
                     __FUNCTION__, 0, capacity, srcLen, haveRsaClazz() ? "rsaClz is not NULL" : "rsaClz is NULL");
    return -3;
  }
  jmethodID method = env->GetStaticMethodID(clazz, "decryptByPublicKey", "([B)[B");
  if (method == nullptr) {
    qz_jni_clear_exception(env, "decryptByPublicKey lookup");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Get method id error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__, __FUNCTION__,
                     0, capacity, srcLen);
    return -4;
  }
  jbyteArray in = srcLen <= INT_MAX && (src != nullptr || srcLen == 0)
                      ? ConvertCharsToJByteaArray(env, src, static_cast<int>(srcLen))
                      : nullptr;
  if (in == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Convert chars error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__,
                     __FUNCTION__, 0, capacity, srcLen);
    return -5;
  }
  jbyteArray out = static_cast<jbyteArray>(env->CallStaticObjectMethod(clazz, method, in));
  // A throw is folded into the null case, so both ways of getting no array end in -6.
  if (qz_jni_clear_exception(env, "decryptByPublicKey")) out = nullptr;
  int result;
  if (out == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Call method error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__, __FUNCTION__,
                     0, capacity, srcLen);
    result = -6;
  } else {
    jsize size = env->GetArrayLength(out);
    // An array length is not negative, so the cast keeps its value. With 100 bytes of output, a
    // capacity of 64 gives -7 and leaves dest untouched, while a capacity of 128 copies 100 bytes
    // and gives 0.
    if (static_cast<unsigned>(size) > capacity) {
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()Convert jbyte error!!! outsize:%d dest_len:%d,src_len:%d", __LINE__,
                       __FUNCTION__, size, capacity, srcLen);
      *destLen = static_cast<unsigned>(size);
      result = -7;
    } else {
      // An empty result skips the copy and still succeeds, even where dest is null.
      if (size > 0) env->GetByteArrayRegion(out, 0, size, reinterpret_cast<jbyte*>(dest));
      *destLen = static_cast<unsigned>(size);
      result = 0;
    }
    env->DeleteLocalRef(out);
  }
  env->DeleteLocalRef(in);
  env->DeleteLocalRef(clazz);
  return result;
}

int rsa_setPrivateKey_test(const unsigned char* key, int len) {
  JavaVM* vm = g_jvm.load();
  if (vm == nullptr || len < 0 || (key == nullptr && len > 0)) return -1;
  JNIEnv* env = nullptr;
  bool attached = false;
  // Unlike BridgeCall, this accepts a thread that is already attached and uses its environment.
  // The flag records an attachment made here, so that the end of the function detaches that one
  // and leaves the caller's own in place.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    if (qz_jni_attach(vm, &env) != JNI_OK || env == nullptr) return -1;
    attached = true;
  }
  int result = -1;
  // The class is looked up by name on each call, so this does not depend on rsa_setRsaClazz having
  // run.
  jclass clazz = env->FindClass(kRsaHelperClass);
  jmethodID method = clazz != nullptr ? env->GetStaticMethodID(clazz, "setPrivateKey", "([B)V") : nullptr;
  if (method == nullptr) {
    qz_jni_clear_exception(env, "setPrivateKey lookup");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()Error!!!", __LINE__, __FUNCTION__);
  } else {
    jbyteArray array = ConvertCharsToJByteaArray(env, key, len);
    if (array != nullptr) {
      env->CallStaticVoidMethod(clazz, method, array);
      qz_jni_clear_exception(env, "setPrivateKey");
      env->DeleteLocalRef(array);
    }
    result = 0;
  }
  if (clazz != nullptr) env->DeleteLocalRef(clazz);
  if (attached) vm->DetachCurrentThread();
  return result;
}
