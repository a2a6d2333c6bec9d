/*
 * Reads a monotonic and a wall clock in microseconds, each through a replaceable source, and
 * derives every other value from them by division or calendar conversion. The wire stamps are the
 * one part with memory: they count from a stored midnight base, which qz_get_time_stamp moves on
 * and qz_get_time_stamp_rtt uses to turn a stamp back into a wall time, both under the same mutex.
 * Decoding and the text functions work on local time, except the HTTP and DASH dates, which are
 * UTC. qz_time_value is a separate seconds and microseconds pair that renormalises after each
 * change.
 */
#include "runtime/qz_time.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint64_t kDayMs = 86400000;

// Null means the system clock. Stores release and loads acquire, so whatever was prepared before a
// source was installed is visible to the thread that calls it.
std::atomic<qz_clock_source_fn> g_mono_source{nullptr};
std::atomic<qz_clock_source_fn> g_wall_source{nullptr};
std::atomic<uint16_t> g_soft_timer{0};

// Nanoseconds are cut, not rounded: 2 s and 345678901 ns give 2345678.
uint64_t system_clock_us(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t mono_us() {
  qz_clock_source_fn fn = g_mono_source.load(std::memory_order_acquire);
  return fn != nullptr ? fn() : system_clock_us(CLOCK_MONOTONIC);
}

uint64_t wall_us() {
  qz_clock_source_fn fn = g_wall_source.load(std::memory_order_acquire);
  return fn != nullptr ? fn() : system_clock_us(CLOCK_REALTIME);
}

uint64_t wall_ms() { return wall_us() / 1000u; }

// Midnight base of the wire stamps and the previous day's, under one lock.
std::mutex g_base_mu;
// Both bases are wall-clock milliseconds, and 0 means there is none.
uint64_t g_base = 0;
uint64_t g_prev_base = 0;

uint64_t local_midnight_ms(uint64_t now_ms) {
  time_t t = static_cast<time_t>(now_ms / 1000u);
  struct tm tmv;
  localtime_r(&t, &tmv);
  tmv.tm_hour = 0;
  tmv.tm_min = 0;
  tmv.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at midnight, which can differ from the
  // present moment on the day of a change.
  tmv.tm_isdst = -1;
  time_t midnight = mktime(&tmv);
  return midnight < 0 ? 0 : static_cast<uint64_t>(midnight) * 1000u;
}

void local_tm(uint64_t wall_ms_value, struct tm* out) {
  time_t t = static_cast<time_t>(wall_ms_value / 1000u);
  localtime_r(&t, out);
}

// Indexed by tm_wday and tm_mon, so the order must stay Sunday first and January first.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// One reading split three ways: 5123456 us gives 5 s, 123 ms and a return value of 456. A null out
// still returns the remainder.
int qz_gettimeofday(qz_time_val* out) {
  uint64_t us = wall_us();
  if (out != nullptr) {
    out->sec = static_cast<int64_t>(us / 1000000u);
    out->msec = static_cast<int64_t>((us / 1000u) % 1000u);
  }
  return static_cast<int>(us % 1000u);
}

uint64_t qz_get_real_clock() { return wall_ms(); }

uint64_t qz_time_sec() { return wall_us() / 1000000u; }

// Refreshed on read: no thread wakes every millisecond to keep a cache, and a monotonic
// read (vDSO) costs about as much as the cache's shared line did.
uint64_t qz_clock() { return mono_us() / 1000u; }

uint64_t qz_clock_ums() { return mono_us(); }

void qz_set_and_clear_soft_timer(uint16_t flag) {
  // Relaxed is enough because the flag stands alone: no other data is published through it.
  g_soft_timer.store(flag, std::memory_order_relaxed);
}

uint16_t qz_get_soft_timer() { return g_soft_timer.load(std::memory_order_relaxed); }

void qz_set_mono_clock_source(qz_clock_source_fn fn) { g_mono_source.store(fn, std::memory_order_release); }

void qz_set_wall_clock_source(qz_clock_source_fn fn) {
  g_wall_source.store(fn, std::memory_order_release);
}

// Within the day the stamp is simply now minus the base, at most 86399999. The first reading past
// that moves the base on by one day: 86400500 ms after the old base, the result is 500.
uint32_t qz_get_time_stamp() {
  uint64_t now = wall_ms();
  std::lock_guard<std::mutex> hold(g_base_mu);
  // A clock that stepped back past the base, or jumped ahead by days, gets a fresh base
  // rather than a base that walks one day per call.
  if (g_base == 0 || now < g_base || now - g_base >= 2 * kDayMs) {
    g_base = local_midnight_ms(now);
    // The guard keeps the unsigned subtraction from wrapping when the base is less than a day
    // after the epoch.
    g_prev_base = g_base >= kDayMs ? g_base - kDayMs : 0;
  }
  uint32_t diff = static_cast<uint32_t>(now - g_base);
  if (diff <= kDayMs - 1) return diff;
  // The old base is kept for stamps sent before midnight and echoed after it.
  g_prev_base = g_base;
  g_base += kDayMs;
  return static_cast<uint32_t>(now - g_base);
}

uint32_t qz_get_time_stamp_rtt(uint32_t stamp) {
  uint64_t now = wall_ms();
  std::lock_guard<std::mutex> hold(g_base_mu);
  if (g_base == 0) {
    g_base = now;
    return 200;
  }
  uint64_t s = g_base + stamp;
  if (now >= s) return static_cast<uint32_t>(now - s);
  // Ahead of now: either a stamp of the previous day (the base moved on at midnight while
  // it was out) or one that really lies ahead. The nearer reading wins, so a stamp taken
  // just before midnight still measures its round trip.
  uint64_t prev = g_prev_base + stamp;
  // Take a stamp of 86399900 echoed 50 ms after midnight. Under the new base it lies 86399850 ms
  // ahead; under the previous one it is 150 ms old, so 150 is returned.
  if (g_prev_base != 0 && prev <= now && (now - prev < s - now || s - now > kDayMs - 1)) {
    return static_cast<uint32_t>(now - prev);
  }
  // A stamp that is nearer when read as lying ahead gets the fixed answer: with now 1000 ms into
  // the day and a stamp of 5000, 4000 ahead beats 86396000 ago.
  if (s - now <= kDayMs - 1) return 200;
  return static_cast<uint32_t>(now - prev);
}

void qz_reset_time_stamp_base() {
  std::lock_guard<std::mutex> hold(g_base_mu);
  g_base = 0;
  g_prev_base = 0;
}

uint16_t qz_time_minute_second() { return qz_time_clock_to_minute_second(wall_ms()); }

uint16_t qz_time_clock_to_minute_second(uint64_t wall_ms_value) {
  struct tm tmv;
  local_tm(wall_ms_value, &tmv);
  // The hour is dropped: 14:07:35 gives 735.
  return static_cast<uint16_t>(tmv.tm_min * 100 + tmv.tm_sec);
}

void qz_time_decode(const qz_time_val* tv, qz_parsed_time* out) {
  time_t t = static_cast<time_t>(tv->sec);
  struct tm tmv;
  localtime_r(&t, &tmv);
  out->wday = tmv.tm_wday;
  out->mday = tmv.tm_mday;
  out->mon = tmv.tm_mon;
  out->year = tmv.tm_year + 1900;
  out->sec = tmv.tm_sec;
  out->min = tmv.tm_min;
  out->hour = tmv.tm_hour;
  out->msec = static_cast<int32_t>(tv->msec);
}

// The weekday is not read. mktime carries fields that are out of range, so day 32 of January
// becomes 1 February, and it yields -1 seconds for a time it cannot represent.
void qz_time_encode(const qz_parsed_time* parsed, qz_time_val* out) {
  struct tm tmv {};
  tmv.tm_mday = parsed->mday;
  tmv.tm_mon = parsed->mon;
  tmv.tm_year = parsed->year - 1900;
  tmv.tm_sec = parsed->sec;
  tmv.tm_min = parsed->min;
  tmv.tm_hour = parsed->hour;
  // Has the system decide on daylight saving, since qz_parsed_time carries no such flag.
  tmv.tm_isdst = -1;
  out->sec = static_cast<int64_t>(mktime(&tmv));
  out->msec = parsed->msec;
}

void qz_time_decode_byclk(uint64_t wall_ms_value, qz_parsed_time* out) {
  if (wall_ms_value == 0) wall_ms_value = wall_ms();
  qz_time_val tv{static_cast<int64_t>(wall_ms_value / 1000u),
                 static_cast<int64_t>(wall_ms_value % 1000u)};
  qz_time_decode(&tv, out);
}

int qz_get_time_string(char* buffer, int flag, uint64_t wall_ms_value) {
  qz_parsed_time p;
  qz_time_decode_byclk(wall_ms_value, &p);
  int n;
  if (flag) {
    n = std::snprintf(buffer, kQzTimeTextSize, "%4d-%02d-%02d %02d:%02d:%02d %03d", p.year,
                      p.mon + 1, p.mday, p.hour, p.min, p.sec, p.msec);
  } else {
    n = std::snprintf(buffer, kQzTimeTextSize, "%4d-%02d-%02d %02d:%02d:%02d", p.year, p.mon + 1,
                      p.mday, p.hour, p.min, p.sec);
  }
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf reports the length it wanted, so a cut text is reported by what is really in the
  // buffer.
  return n < kQzTimeTextSize ? n : kQzTimeTextSize - 1;
}

const char* get_unsafe_time() {
  // Two calls within one expression share this buffer, so both results show the later text.
  thread_local char buffer[kQzTimeTextSize];
  qz_get_time_string(buffer, 1, 0);
  return buffer;
}

char* qz_get_http_gmtime(char* buffer) {
  time_t t = static_cast<time_t>(wall_ms() / 1000u);
  struct tm g;
  gmtime_r(&t, &g);
  std::snprintf(buffer, kQzTimeTextSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[g.tm_wday],
                g.tm_mday, kMonthNames[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buffer;
}

char* qz_get_mpd_gmtime(char* buffer) {
  // Read once, so the seconds and the milliseconds belong to the same instant.
  uint64_t ms = wall_ms();
  time_t t = static_cast<time_t>(ms / 1000u);
  struct tm g;
  gmtime_r(&t, &g);
  // Three-digit milliseconds and "Z": what xs:dateTime readers expect.
  std::snprintf(buffer, kQzTimeTextSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", g.tm_year + 1900,
                g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, static_cast<int>(ms % 1000u));
  return buffer;
}

qz_time_value::qz_time_value() : sec_(0), usec_(0) {}

// Takes milliseconds but stores microseconds: (1, 2500) becomes 3 s and 500000 us.
qz_time_value::qz_time_value(int64_t sec, int64_t msec) : sec_(sec), usec_(msec * 1000) {
  normalize();
}

// Based on the monotonic clock, so the value suits intervals and is not a date.
void qz_time_value::set_now_time() {
  uint64_t now = qz_clock();
  sec_ = static_cast<int64_t>(now / 1000u);
  usec_ = static_cast<int64_t>(now % 1000u) * 1000;
}

// Brings the microseconds within plus or minus 999999, carrying whole seconds, then borrows a
// second when positive seconds meet negative microseconds: 3 s and -200000 us become 2 s and
// 800000 us. With zero or negative seconds the microseconds keep their sign. The loops take one
// step per second carried.
void qz_time_value::normalize() {
  while (usec_ > 999999) {
    usec_ -= 1000000;
    ++sec_;
  }
  while (usec_ < -999999) {
    usec_ += 1000000;
    --sec_;
  }
  if (sec_ > 0 && usec_ < 0) {
    --sec_;
    usec_ += 1000000;
  }
}

// May store one less than s: with -300000 us held, setting 2 gives 1 s and 700000 us.
void qz_time_value::sec(int64_t s) {
  sec_ = s;
  normalize();
}

void qz_time_value::usec(int64_t u) {
  usec_ = u;
  normalize();
}

bool qz_time_value::operator==(const qz_time_value& o) const {
  return sec_ == o.sec_ && usec_ == o.usec_;
}

bool qz_time_value::operator>=(const qz_time_value& o) const {
  return sec_ > o.sec_ || (sec_ == o.sec_ && usec_ >= o.usec_);
}

bool qz_time_value::operator<=(const qz_time_value& o) const {
  return sec_ < o.sec_ || (sec_ == o.sec_ && usec_ <= o.usec_);
}

// 1.7 s plus 0.6 s first holds 1 s and 1300000 us, which the normalising turns into 2 s and 300000
// us.
qz_time_value& qz_time_value::operator+=(const qz_time_value& o) {
  sec_ += o.sec_;
  usec_ += o.usec_;
  normalize();
  return *this;
}

// 3.2 s minus 1.5 s first holds 2 s and -300000 us; the borrow makes it 1 s and 700000 us.
qz_time_value& qz_time_value::operator-=(const qz_time_value& o) {
  sec_ -= o.sec_;
  usec_ -= o.usec_;
  normalize();
  return *this;
}

qz_time_value qz_time_value::operator+(const qz_time_value& o) const {
  qz_time_value r(*this);
  r += o;
  return r;
}

qz_time_value qz_time_value::operator-(const qz_time_value& o) const {
  qz_time_value r(*this);
  r -= o;
  return r;
}
