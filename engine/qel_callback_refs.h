// The process-wide references to the host classes QelCallBack and QelUtils,
// kept by the JNI start exports, and the event path for code without a receiver.
#pragma once

#include <jni.h>

// Replace the kept global reference (deleting the previous one); a null class clears it.
void setStaticQelCallbackClazz(JNIEnv* env, jclass* clazz);
void setStaticQelUtilsClazz(JNIEnv* env, jclass* clazz);
void freeStaticQelCallbackClazz(JNIEnv* env);
void freeStaticQelUtilsClazz(JNIEnv* env);
// A new local reference to the kept QelCallBack class, or null.
jclass newLocalQelCallbackClazz(JNIEnv* env);

// Sends an event to the static QelCallBack.onEvent from an engine thread (not a
// Java thread). Does nothing without a VM. Null texts become "".
void notify_event_to_player(int chanId, int code, const char* name, const char* value);
