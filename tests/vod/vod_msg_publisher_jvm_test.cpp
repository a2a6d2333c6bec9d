// The VOD message publisher delivers the background-cache list (8193, channel -1) from the
// monitor thread through the engine's JNI path into a real JVM, to a small QelCallBack
// class of the test's own.
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/jni_env.h"
#include "engine/qel_callback_refs.h"
#include "runtime/qz_singleton.h"
#include "tests/p2p/support/embedded_jvm.h"
#include "tests/p2p/support/monitor_rig.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/vod_msg_publisher.h"

namespace {

// Runs `body` with this thread attached to the VM.
template <class F>
void with_env(F body) {
  // The body gets a valid env for this call alone: its local references end with the detach. Calls
  // must not be nested, because attaching an attached thread does nothing while the inner detach
  // would still end the attachment for the outer body.
  JavaVM* vm = g_jvm.load();
  JNIEnv* env = nullptr;
  ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
  body(env);
  vm->DetachCurrentThread();
}

// The test's QelCallBack, compiled by javac and defined in the system class loader.
std::string define_callback_class() {
  // Static, so the directory with the compiled class outlives this call. The function returns an
  // empty string on success and otherwise the reason, which the test compares with "".
  static qztest::TempDir classes;
  const std::string javac = "javac -nowarn -d " + classes.path() + " " + QZ_SOURCE_DIR +
                            "/tests/vod/java/com/stream/qel/QelCallBack.java 2>&1";
  if (std::system(javac.c_str()) != 0) return "javac (OpenJDK 17) is needed to build the test QelCallBack";
  const std::vector<uint8_t> bytes = qztest::read_file(classes.file("com/stream/qel/QelCallBack.class"));
  if (bytes.empty()) return "QelCallBack.class was not written";
  std::string error;
  with_env([&](JNIEnv* env) {
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    jmethodID system = env->GetStaticMethodID(loaderClass, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
    jobject loader = env->CallStaticObjectMethod(loaderClass, system);
    // The name uses slashes and must match the one in the class file. A loader accepts a class
    // name once, so this can succeed a single time per VM.
    jclass clazz = env->DefineClass("com/stream/qel/QelCallBack", loader, reinterpret_cast<const jbyte*>(bytes.data()),
                                    jsize(bytes.size()));
    if (clazz == nullptr) {
      // A failed DefineClass leaves an exception pending, and most JNI calls are not allowed until
      // it is cleared.
      env->ExceptionClear();
      error = "DefineClass of QelCallBack failed";
      return;
    }
    // Registers the class for the engine's callback path before the local reference is dropped;
    // the test pairs it with freeStaticQelCallbackClazz at its end.
    setStaticQelCallbackClazz(env, &clazz);
    env->DeleteLocalRef(clazz);
    env->DeleteLocalRef(loader);
    env->DeleteLocalRef(loaderClass);
  });
  return error;
}

struct Seen {
  int count = 0;
  std::string last;
};

// Reads the static fields count and last of the Java class. The text is copied into a std::string
// before the JVM's characters are released.
Seen seen() {
  Seen s;
  with_env([&](JNIEnv* env) {
    jclass clazz = newLocalQelCallbackClazz(env);
    s.count = env->GetStaticIntField(clazz, env->GetStaticFieldID(clazz, "count", "I"));
    auto text = static_cast<jstring>(
        env->GetStaticObjectField(clazz, env->GetStaticFieldID(clazz, "last", "Ljava/lang/String;")));
    const char* chars = env->GetStringUTFChars(text, nullptr);
    s.last = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(clazz);
  });
  return s;
}

TEST(VodMsgPublisherJvm, BackgroundCacheListReachesQelCallBack) {
  ASSERT_EQ(qztest::start_embedded_jvm(), "");
  ASSERT_EQ(define_callback_class(), "");
  qztest::RealMonitor monitor;
  CVodMsgPublisher* msg = CVodMsgPublisher::instance();
  ASSERT_EQ(msg->initialized(), 0);
  const std::string list = "[{\"hash\":\"0123456789ABCDEF0123456789ABCDEF01234567\",\"state\":1}]";
  msg->notify_message(-1, 8193, list.c_str(), nullptr);
  // Delivery happens on the monitor thread, so the test polls; every poll attaches and detaches
  // this thread. The fresh read afterwards checks for exactly one call, where the poll accepts one
  // or more.
  EXPECT_TRUE(qztest::wait_until([] { return seen().count >= 1; }, std::chrono::seconds(10)));
  Seen s = seen();
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.last, "-1,8193," + list + ",");  // a null value reaches Java as ""
  EXPECT_EQ(msg->delivered(), 1u);
  // The publisher goes before the class reference is freed, since its deliveries go through that
  // class.
  qz_singleton<CVodMsgPublisher>::destroy();
  with_env([](JNIEnv* env) { freeStaticQelCallbackClazz(env); });
}

}  // namespace
