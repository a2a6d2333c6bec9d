// Conversions between Java strings and byte arrays and engine texts.
#pragma once

#include <jni.h>

#include <string>

// The string's UTF-8 bytes (String.getBytes("utf-8")); "" for null or on a Java failure.
std::string jstring2str(JNIEnv* env, jstring text);
// A new String of the text's bytes read as UTF-8 (new String(bytes, "utf-8")); a null
// text counts as "". Any byte sequence is accepted: malformed UTF-8 is replaced by
// Java, never read past. Returns a local reference, or null when Java failed.
jstring str2jstring(JNIEnv* env, const char* text);
// A new[] buffer of the array's bytes and a terminating 0; null for a null array.
// `length` (optional) receives the array's length.
char* ConvertJByteaArrayToChars(JNIEnv* env, jbyteArray array, int* length = nullptr);
// A new byte array holding len bytes of data, or null when it could not be made.
jbyteArray ConvertCharsToJByteaArray(JNIEnv* env, const unsigned char* data, int len);
// String.valueOf(int).
jstring int2jstring(JNIEnv* env, int value);
