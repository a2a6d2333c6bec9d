// Engine diagnostics to the Android log under the tag "qel-engine".
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr const char* kQzLogTag = "qel-engine";
constexpr int kQzLogLineBuffer = 6144;  // one formatted line, prefix and NUL included
constexpr int kQzLogPiece = 1023;       // longest text one Android log call takes

// Formats and writes one line at `level` (0..6; higher levels are dropped).
void qz_log_ex(int level, const char* format, va_list args);
void QZ_LOG_LEVEL_FATERR(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void QZ_LOG_LEVEL_ERR(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Always written at level 3, whatever level is passed.
void QZ_LOG_LEVEL_RECORD(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one finished piece with the Android priority of `level`.
void LocatLog(int level, const char* text);
// Android priority of a level 0..6; 0 for levels that are not written.
int qz_log_priority(int level);

// Application platform: 0 none, 2 "ANDROID", 3 "IOS", other non-zero "BOX".
void set_app_platform(int32_t value);
uint8_t get_app_platform();
const char* get_app_platform_str(int* length);

int system_log_init(const char* a, const char* b, const char* c);
typedef void (*qz_log_writer_fn)(int level, const char* text);
void qz_install_log_writer(qz_log_writer_fn writer);
void change_std_flag();

// The file-logging manager and system_log_shutdown().
#include "runtime/log_manager.h"
