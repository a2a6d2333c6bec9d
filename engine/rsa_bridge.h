// The host's RSA helper (the Java class com/stream/qel/RsaHelper): stores the
// tracker's public key and decrypts tokens with it. The engine does no RSA of
// its own. Both operations serve engine threads that are not attached to the
// VM; they attach and detach around the call and refuse an attached thread.
#pragma once

#include <jni.h>

// Keeps a global reference to the RsaHelper class (replacing an earlier one)
// and reads the application's package name. Called from the JNI init. Always 1.
int rsa_setRsaClazz(JNIEnv* env, jclass* clazz);
// The package name ("" until rsa_setRsaClazz ran), at most 127 characters.
const char* qz_get_appname();

// 0 stored; -1 no usable environment (also on an attached thread); -2 local frame;
// -3 no RsaHelper class; -4 method missing; -5 byte array; -6 the helper threw.
int rsa_setPublicKey(const unsigned char* key, unsigned keyLen);
// *destLen holds dest's capacity on entry and the bytes written on return (0 on
// failure). 0 ok; -1 .. -5 as above; -6 the helper threw or returned null;
// -7 the output does not fit (then *destLen is the size it needs).
int rsa_decryptByPublicKey_1(const unsigned char* src, unsigned srcLen, unsigned char* dest, unsigned* destLen);
// Calls RsaHelper.setPrivateKey; -1 when the class or method is missing, else 0.
int rsa_setPrivateKey_test(const unsigned char* key, int len);
