// The flat engine API: lifecycle, settings and device state. The JNI exports
// call these for a Java host; a C++ host calls them directly. Texts handed
// back are allocated with mallocEx and freed by the caller with free_ex.
#pragma once

#include "runtime/qz_export.h"

extern "C" {

// Starts the engine: version text, runtime, engine object with its four threads in work
// mode 1. 0 on success and when it already runs. A failed start leaves nothing running and
// answers its code (97 for a work path over 240 characters, 99 when the engine could not
// start, negative codes of the runtime); the next call tries afresh. After uninit, init
// starts the engine again as the first time. On an engine thread (a host callback) while
// the engine stops it answers kInitOnStoppingThread: that thread is about to end.
QZ_API int init(const char* path, const char* data);
QZ_API int isInit();
// Stops the engine: its channels, its subsystems, every thread it started, its sockets.
// Called from a host callback on an engine thread, which the stop must join, the stop is
// handed to a thread of its own and uninit returns at once; the next init (or uninit) from
// a host thread waits for it. Always 0.
QZ_API int uninit();

// A key=value text of settings ("idR", "twc", "tws", "res", "flow", "twc-vod",
// "pcon", "vodInit", "loghost", "httpBind", "cacheKey", "cacheIv", "pmKey", "wkm"); always 0.
QZ_API int setParam(const char* text);
// -1 for a null or empty address.
QZ_API int setNetworkState(int state, const char* localIp);
QZ_API void setRunningMode(int mode);
// -1: every datagram draws a random scramble word; 0: unmasked; else the fixed word.
QZ_API int setTransMask(int mask);
QZ_API int setLog(int screen, int level);
QZ_API int flushLog();
QZ_API int getRand();

QZ_API int setUpnpResult(int chan, const char* result);
QZ_API void notifyBuffering(int chan, int count, int ms);
QZ_API void sendFrontLog(int chan, const char* text);
QZ_API int getDownSpeed(int chan);
}

// init on an engine thread while the engine stops (see init).
constexpr int kInitOnStoppingThread = 96;

// The pm server's login key text (a setting whose default is the built-in key).
const char* getConnectToPmAesKey();
// Starts counted by the live and VOD starts.
int engine_start_counter_next();
