/*
 * Compiles Java test classes with javac at run time and loads them into one in-process VM.
 * start_embedded_jvm has to come first: it creates the VM on a short-lived thread and publishes it
 * in g_jvm, which the other two functions read. define_java_classes does its JNI work inside
 * with_jvm_env. Failures come back as text, and an empty string means success.
 */
#include "tests/p2p/support/embedded_jvm.h"

#include <jni.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/jni_env.h"
#include "engine/rsa_bridge.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/temp_dir.h"

// The JVM owns SIGSEGV (implicit null checks) and keeps memory for good.
#define QZ_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))
QZ_SANITIZER_HOOK const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:use_sigaltstack=0";
}
QZ_SANITIZER_HOOK const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjli.so\nleak:libjava.so\n";
}

namespace qztest {

namespace {

std::string create_vm(const std::string& classes) {
  // The options hold raw pointers, so this string must stay alive until JNI_CreateJavaVM returns.
  std::string cp = "-Djava.class.path=" + classes;
  JavaVMOption opts[3];
  opts[0].optionString = const_cast<char*>(cp.c_str());
  opts[1].optionString = const_cast<char*>("-Xcheck:jni");
  opts[2].optionString = const_cast<char*>("-Xrs");
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = 3;
  args.options = opts;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK)
    return "JNI_CreateJavaVM failed (a JVM is needed)";
  jclass clazz = env->FindClass("com/stream/qel/RsaHelper");
  if (!clazz) return "RsaHelper class not found";
  rsa_setRsaClazz(env, &clazz);
  env->DeleteLocalRef(clazz);
  // Published after the class lookup and hand-over, so an earlier failure returns without a VM for
  // with_jvm_env to find.
  g_jvm.store(vm);
  vm->DetachCurrentThread();
  return "";
}

}  // namespace

std::string start_embedded_jvm() {
  static std::once_flag once;
  static std::string error;
  // Runs once per process: later calls return the first outcome, so a failed start is not retried.
  std::call_once(once, [] {
    static TempDir classes;  // the class files live as long as the VM
    std::string javac = "javac -nowarn -d " + classes.path() + " " + QZ_SOURCE_DIR +
                        "/tests/java/rsa/com/stream/qel/RsaHelper.java 2>&1";
    if (std::system(javac.c_str()) != 0) {
      error = "javac (OpenJDK 17) is needed to build the test RsaHelper";
      return;
    }
    // The join makes the error text written on that thread visible before it is returned.
    std::thread([] { error = create_vm(classes.path()); }).join();
  });
  return error;
}

void with_jvm_env(const std::function<void(JNIEnv*)>& body) {
  JavaVM* vm = g_jvm.load();
  JNIEnv* env = nullptr;
  // The calling thread should not be attached already: attaching again succeeds, and the detach
  // below would then end the outer attachment too. Without a VM, body is silently skipped.
  if (vm == nullptr || vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
  body(env);
  vm->DetachCurrentThread();
}

std::string define_java_classes(const std::vector<std::string>& sources, const std::vector<std::string>& classes) {
  static std::vector<std::unique_ptr<TempDir>> kept;  // class files live as long as the VM
  kept.emplace_back(new TempDir());
  const TempDir& dir = *kept.back();
  std::string javac = "javac -nowarn -d " + dir.path();
  for (const auto& s : sources) javac += std::string(" ") + QZ_SOURCE_DIR + "/" + s;
  if (std::system((javac + " 2>&1").c_str()) != 0) return "javac (OpenJDK 17) is needed to build the test classes";
  // Needed because with_jvm_env reports nothing when it skips its body; the empty error would then
  // read as success.
  if (g_jvm.load() == nullptr) return "no VM";
  std::string error;
  with_jvm_env([&](JNIEnv* env) {
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    jmethodID system = env->GetStaticMethodID(loaderClass, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
    jobject loader = env->CallStaticObjectMethod(loaderClass, system);
    if (env->ExceptionCheck() || loader == nullptr) {
      env->ExceptionClear();
      error = "no system class loader";
      return;
    }
    for (const auto& name : classes) {
      // javac lays out packages as directories, so the slashes in a binary name lead straight to
      // its class file.
      const std::vector<uint8_t> bytes = read_file(dir.file(name + ".class"));
      if (bytes.empty()) {
        error = name + ".class was not written";
        break;
      }
      jclass clazz =
          env->DefineClass(name.c_str(), loader, reinterpret_cast<const jbyte*>(bytes.data()), jsize(bytes.size()));
      if (clazz == nullptr) {
        env->ExceptionClear();
        error = "DefineClass of " + name + " failed";
        // Leaves the loop, not the lambda, so the references below are still deleted. Classes
        // defined before this one stay defined.
        break;
      }
      env->DeleteLocalRef(clazz);
    }
    env->DeleteLocalRef(loader);
    env->DeleteLocalRef(loaderClass);
  });
  return error;
}

}  // namespace qztest
