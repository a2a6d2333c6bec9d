// The flat engine API: lifecycle, settings and device state. The JNI exports
// call these for a Java host; a C++ host calls them directly. Texts handed
// back are allocated with mallocEx and freed by the caller with free_ex.
#pragma once

#include "runtime/qz_export.h"

extern "C" {

// Starts the engine once per process: version text, runtime, engine object
// with its four threads in work mode 1. 0 on success; a failed start keeps
// answering its failure code, and so does a start after uninit (the engine
// cannot be restarted in the same process).
QZ_API int init(const char* path, const char* data);
QZ_API int isInit();
// Stops the main reactor and monitor threads; the comm and HTTP threads stay.
QZ_API int uninit();

// A key=value text of settings ("idR", "twc", "tws", "res", "flow", "twc-vod",
// "pcon", "vodInit", "loghost", "wkm"); always 0.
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

// The pm server's login key text (a setting whose default is the built-in key).
const char* getConnectToPmAesKey();
// Starts counted by the live and VOD starts.
int engine_start_counter_next();
