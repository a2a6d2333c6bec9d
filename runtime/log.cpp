/*
 * Turns printf-style messages into Android log lines. The functions with variable arguments go
 * through log_va to qz_log_ex, which puts the platform name in front, formats into a stack buffer
 * and hands the text on in pieces. LocatLog then maps the level to an Android priority and writes.
 * The platform is an atomic shared by all callers, so it can change between two lines without a
 * lock.
 */
#include "runtime/log.h"

#include <android/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int32_t> g_app_platform{0};
std::atomic<qz_log_writer_fn> g_log_writer{nullptr};
std::atomic<bool> g_std_flag{false};

// 0 also gives "BOX" here, so qz_log_ex tests for 0 itself and then leaves the name out.
const char* platform_name(int32_t value, int* length) {
  const char* name = value == 2 ? "ANDROID" : value == 3 ? "IOS" : "BOX";
  if (length != nullptr) *length = static_cast<int>(std::strlen(name));
  return name;
}

void log_va(int level, const char* format, va_list args) { qz_log_ex(level, format, args); }

}  // namespace

int qz_log_priority(int level) {
  // Severity falls from level 0 to 5, but 6 maps to INFO, the same as 3. The 0 for other levels
  // makes LocatLog drop the text.
  static const int kPriority[7] = {ANDROID_LOG_FATAL, ANDROID_LOG_ERROR,   ANDROID_LOG_WARN,
                                   ANDROID_LOG_INFO,  ANDROID_LOG_DEBUG,   ANDROID_LOG_VERBOSE,
                                   ANDROID_LOG_INFO};
  return (level >= 0 && level <= 6) ? kPriority[level] : 0;
}

void LocatLog(int level, const char* text) {
  int prio = qz_log_priority(level);
  if (prio == 0) return;
  // Written as text: a '%' inside a message is never read as a directive.
  __android_log_write(prio, kQzLogTag, text);
}

void qz_log_ex(int level, const char* format, va_list args) {
  if (level > 6) return;
  char line[kQzLogLineBuffer];
  int prefix = 0;
  line[prefix++] = ' ';
  int32_t platform = g_app_platform.load(std::memory_order_relaxed);
  if (platform != 0) {
    int len = 0;
    const char* name = platform_name(platform, &len);
    std::memcpy(line + prefix, name, static_cast<size_t>(len));
    prefix += len;
    line[prefix++] = ' ';
  }
  // With "ANDROID" the prefix takes 1 + 7 + 1 = 9 bytes, which leaves 6135 for the message and its
  // NUL.
  const int room = kQzLogLineBuffer - prefix;
  int n = std::vsnprintf(line + prefix, static_cast<size_t>(room), format, args);
  int length;
  if (n < 0) {
    static const char kError[] = "<logging error: msg too long>";
    std::memcpy(line + prefix, kError, sizeof kError);
    level = 1;
    length = prefix + static_cast<int>(sizeof kError) - 1;
  } else if (n >= room) {
    // vsnprintf returns the length it wanted, not what it wrote, so a cut line is counted as the
    // full buffer less its NUL: 6143 characters.
    length = kQzLogLineBuffer - 1;
  } else {
    length = prefix + n;
  }
  if (length <= kQzLogPiece) {
    LocatLog(level, line);
    return;
  }
  char piece[kQzLogPiece + 1];
  // A full line of 6143 characters goes out as six pieces of 1023 and one of 5. Only the first
  // carries the prefix.
  for (int off = 0; off < length; off += kQzLogPiece) {
    int take = length - off < kQzLogPiece ? length - off : kQzLogPiece;
    std::memcpy(piece, line + off, static_cast<size_t>(take));
    piece[take] = '\0';
    LocatLog(level, piece);
  }
}

void QZ_LOG_LEVEL_FATERR(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_va(level, format, ap);
  va_end(ap);
}

void QZ_LOG_LEVEL_ERR(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_va(level, format, ap);
  va_end(ap);
}

void QZ_LOG_LEVEL_RECORD(int /*level*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_va(3, format, ap);
  va_end(ap);
}

void set_app_platform(int32_t value) {
  int32_t old = g_app_platform.load(std::memory_order_relaxed);
  // Logged before the new value is stored, so this line still carries the old platform's prefix.
  QZ_LOG_LEVEL_RECORD(6, "set platform, %d ==> %d", old, value);
  g_app_platform.store(value, std::memory_order_relaxed);
}

uint8_t get_app_platform() {
  return static_cast<uint8_t>(g_app_platform.load(std::memory_order_relaxed) & 0xff);
}

const char* get_app_platform_str(int* length) {
  return platform_name(g_app_platform.load(std::memory_order_relaxed), length);
}

int system_log_init(const char*, const char*, const char*) { return 0; }

void qz_install_log_writer(qz_log_writer_fn writer) { g_log_writer.store(writer); }

void change_std_flag() {
  bool now = !g_std_flag.load();
  g_std_flag.store(now);
  std::printf("std flag:%d\n", now ? 1 : 0);
}
