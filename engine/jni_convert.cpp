/*
 * Converts text and byte arrays between Java and C++ through java.lang.String's own charset
 * methods rather than JNI's string functions, whose modified UTF-8 encodes zero and supplementary
 * characters differently. The functions clear exceptions they raise and release their temporary
 * local references, so a caller needs to handle only the returned value.
 */
#include "engine/jni_convert.h"

#include <cstring>
#include <new>

#include "engine/jni_env.h"

std::string jstring2str(JNIEnv* env, jstring text) {
  std::string out;
  if (env == nullptr || text == nullptr) return out;
  jclass clazz = env->FindClass("java/lang/String");
  if (clazz == nullptr) {
    qz_jni_clear_exception(env, "jstring2str FindClass");
    return out;
  }
  // This getBytes overload takes the charset by name, so the result does not depend on the
  // platform's default.
  jmethodID getBytes = env->GetMethodID(clazz, "getBytes", "(Ljava/lang/String;)[B");
  if (getBytes == nullptr) {
    qz_jni_clear_exception(env, "jstring2str GetMethodID");
    env->DeleteLocalRef(clazz);
    return out;
  }
  jstring charset = env->NewStringUTF("utf-8");
  if (charset == nullptr) {
    qz_jni_clear_exception(env, "jstring2str NewStringUTF");
    env->DeleteLocalRef(clazz);
    return out;
  }
  jbyteArray bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, getBytes, charset));
  if (qz_jni_clear_exception(env, "jstring2str getBytes")) bytes = nullptr;
  if (bytes != nullptr) {
    jsize len = env->GetArrayLength(bytes);
    jbyte* data = env->GetByteArrayElements(bytes, nullptr);
    if (data != nullptr) {
      // Copied by length, so zero bytes inside the string are kept.
      out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      // The bytes were only read, so JNI_ABORT frees the buffer without copying it back into the
      // array.
      env->ReleaseByteArrayElements(bytes, data, JNI_ABORT);
    } else {
      qz_jni_clear_exception(env, "jstring2str GetByteArrayElements");
    }
    env->DeleteLocalRef(bytes);
  }
  env->DeleteLocalRef(charset);
  env->DeleteLocalRef(clazz);
  return out;
}

// The text ends at its first zero byte, since strlen measures it.
jstring str2jstring(JNIEnv* env, const char* text) {
  if (env == nullptr) return nullptr;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  // jsize is a signed 32-bit type; a longer text would give a negative array length.
  if (n > 0x7fffffff) return nullptr;
  jsize len = static_cast<jsize>(n);
  jclass clazz = env->FindClass("java/lang/String");
  if (clazz == nullptr) {
    qz_jni_clear_exception(env, "str2jstring FindClass");
    return nullptr;
  }
  jstring result = nullptr;
  jmethodID ctor = env->GetMethodID(clazz, "<init>", "([BLjava/lang/String;)V");
  // Each step runs only if the one before succeeded, so no JNI creation call is made with an
  // exception pending. The one check further down then covers the whole chain.
  jbyteArray bytes = ctor != nullptr ? env->NewByteArray(len) : nullptr;
  jstring charset = bytes != nullptr ? env->NewStringUTF("utf-8") : nullptr;
  if (charset != nullptr) {
    env->SetByteArrayRegion(bytes, 0, len, reinterpret_cast<const jbyte*>(text));
    result = static_cast<jstring>(env->NewObject(clazz, ctor, bytes, charset));
  }
  if (qz_jni_clear_exception(env, "str2jstring")) {
    if (result != nullptr) env->DeleteLocalRef(result);
    result = nullptr;
  }
  if (charset != nullptr) env->DeleteLocalRef(charset);
  if (bytes != nullptr) env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(clazz);
  return result;
}

// The caller owns the buffer and must release it with delete[]. An empty array gives a non-null
// buffer holding just the terminator, which sets it apart from a null array.
char* ConvertJByteaArrayToChars(JNIEnv* env, jbyteArray array, int* length) {
  if (length != nullptr) *length = 0;
  if (env == nullptr || array == nullptr) return nullptr;
  jsize len = env->GetArrayLength(array);
  // The extra byte and the zero initialisation provide the terminator: 3 bytes of input allocate
  // 4, while length reports 3.
  char* out = new (std::nothrow) char[static_cast<size_t>(len) + 1]();
  if (out == nullptr) return nullptr;
  env->GetByteArrayRegion(array, 0, len, reinterpret_cast<jbyte*>(out));
  if (qz_jni_clear_exception(env, "ConvertJByteaArrayToChars")) {
    delete[] out;
    return nullptr;
  }
  if (length != nullptr) *length = len;
  return out;
}

jbyteArray ConvertCharsToJByteaArray(JNIEnv* env, const unsigned char* data, int len) {
  // A negative length is refused here because NewByteArray would throw for it.
  if (env == nullptr || len < 0 || (data == nullptr && len > 0)) return nullptr;
  jbyteArray array = env->NewByteArray(len);
  if (array == nullptr) {
    qz_jni_clear_exception(env, "ConvertCharsToJByteaArray");
    return nullptr;
  }
  if (len > 0) env->SetByteArrayRegion(array, 0, len, reinterpret_cast<const jbyte*>(data));
  return array;
}

jstring int2jstring(JNIEnv* env, int value) {
  if (env == nullptr) return nullptr;
  jclass clazz = env->FindClass("java/lang/String");
  if (clazz == nullptr) {
    qz_jni_clear_exception(env, "int2jstring FindClass");
    return nullptr;
  }
  jstring result = nullptr;
  // String.valueOf has several overloads; the signature selects the one for int.
  jmethodID valueOf = env->GetStaticMethodID(clazz, "valueOf", "(I)Ljava/lang/String;");
  if (valueOf != nullptr) result = static_cast<jstring>(env->CallStaticObjectMethod(clazz, valueOf, value));
  if (qz_jni_clear_exception(env, "int2jstring")) result = nullptr;
  env->DeleteLocalRef(clazz);
  return result;
}
