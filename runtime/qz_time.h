// Clocks and time texts.
//
// qz_clock() is the engine's one clock for timers, deadlines, time-outs and ages: monotonic
// milliseconds (CLOCK_MONOTONIC), so a step of the wall clock neither stalls nor fires them.
// The wall clock (qz_gettimeofday, qz_get_real_clock, qz_time_sec) is used only where a
// date is shown or sent: log texts, HTTP and DASH dates, midnight-based wire stamps.
#pragma once

#include <cstdint>

struct qz_time_val {
  int64_t sec;
  int64_t msec;
};

// Local broken-down time.
struct qz_parsed_time {
  int32_t wday;  // 0 Sunday
  int32_t mday;
  int32_t mon;   // 0 .. 11
  int32_t year;  // full year
  int32_t sec;
  int32_t min;
  int32_t hour;
  int32_t msec;
};

// Wall clock: fills {seconds, milliseconds} since the epoch and returns the remaining
// microseconds (0 .. 999).
int qz_gettimeofday(qz_time_val* out);
// Wall clock: milliseconds since the epoch.
uint64_t qz_get_real_clock();
// Wall clock: whole seconds since the epoch (dates, token limits, reported start times).
uint64_t qz_time_sec();

// Monotonic milliseconds, read when asked (the soft timer never serves a stale value).
uint64_t qz_clock();
// Monotonic microseconds.
uint64_t qz_clock_ums();
// Soft-timer flag, set and cleared by the comm thread only: set while the comm thread runs
// and between its passes, clear while its own callbacks run.
void qz_set_and_clear_soft_timer(uint16_t flag);
uint16_t qz_get_soft_timer();

// Where the two clocks come from, in microseconds; null restores the system's. For tests,
// which must never change the machine's clock.
typedef uint64_t (*qz_clock_source_fn)();
void qz_set_mono_clock_source(qz_clock_source_fn fn);
void qz_set_wall_clock_source(qz_clock_source_fn fn);

// Milliseconds since the local midnight that opens the current stamp day (wall clock).
uint32_t qz_get_time_stamp();
// Milliseconds elapsed since a stamp of qz_get_time_stamp echoed by a peer; 200 when the
// stamp lies ahead of now, or before any stamp was made.
uint32_t qz_get_time_stamp_rtt(uint32_t stamp);
// Forgets the midnight base (the next stamp computes it afresh).
void qz_reset_time_stamp_base();

// Local minute * 100 + second, of now or of a wall-clock value in ms.
uint16_t qz_time_minute_second();
uint16_t qz_time_clock_to_minute_second(uint64_t wall_ms);

void qz_time_decode(const qz_time_val* tv, qz_parsed_time* out);
void qz_time_encode(const qz_parsed_time* parsed, qz_time_val* out);
// Decodes a wall-clock value in ms (0 = now).
void qz_time_decode_byclk(uint64_t wall_ms, qz_parsed_time* out);

// Buffer size the time texts below need.
constexpr int kQzTimeTextSize = 64;
// "%4d-%02d-%02d %02d:%02d:%02d" local time, with " %03d" milliseconds when `flag` is set;
// `wall_ms` 0 means now. `buffer` holds kQzTimeTextSize bytes; returns the text length.
int qz_get_time_string(char* buffer, int flag, uint64_t wall_ms);
// The current local time with milliseconds, in a per-thread buffer valid until this
// thread's next call.
const char* get_unsafe_time();
// Current UTC time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", English names
// whatever the locale); `buffer` holds kQzTimeTextSize bytes. Returns the buffer.
char* qz_get_http_gmtime(char* buffer);
// Current UTC time as a DASH date, "2026-12-21T22:10:05.045Z"; returns the buffer.
char* qz_get_mpd_gmtime(char* buffer);

// Seconds and microseconds (kept for its operations; the engine itself uses qz_clock).
class qz_time_value {
 public:
  qz_time_value();
  qz_time_value(int64_t sec, int64_t msec);
  qz_time_value(const qz_time_value& other) = default;
  qz_time_value& operator=(const qz_time_value& other) = default;

  // Seconds of qz_clock() and its remaining milliseconds as microseconds.
  void set_now_time();
  void normalize();
  void sec(int64_t s);
  void usec(int64_t u);
  int64_t sec() const { return sec_; }
  int64_t usec() const { return usec_; }

  bool operator==(const qz_time_value& o) const;
  bool operator>=(const qz_time_value& o) const;
  bool operator<=(const qz_time_value& o) const;
  qz_time_value& operator+=(const qz_time_value& o);
  qz_time_value& operator-=(const qz_time_value& o);
  qz_time_value operator+(const qz_time_value& o) const;
  qz_time_value operator-(const qz_time_value& o) const;

 private:
  int64_t sec_;
  int64_t usec_;
};
