// Test hook of the log stand-in: every line written through it is also handed to
// the installed sink. Only exists where the stand-in replaces liblog.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qz_log_sink_fn)(int prio, const char* tag, const char* text, void* user);

// Installs (or, with null, removes) the sink. Thread-safe.
void qz_platform_set_log_sink(qz_log_sink_fn sink, void* user);
// Turns the copy to standard error on or off (on by default, off when QZ_LOG_QUIET is set).
void qz_platform_set_log_stderr(int on);

#ifdef __cplusplus
}
#endif
