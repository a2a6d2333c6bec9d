// The remote log: selected lines, prefixed with the local time and the masked client id,
// are parked in one slot per level and sent by the comm thread's "sysLogSyn" timer
// (levels 1 and 2 on up to three ticks, levels 3 and 4 once). Crash reports go at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_os.h"
#include "runtime/qz_singleton.h"
#include "runtime/udp_comm_base.h"

class CSysLogSync : public call_handler {
 public:
  static constexpr int kLevels = 4;
  static constexpr int kTextSize = 800;
  static constexpr int kFormatLimit = 792;
  static constexpr int kDatagramSize = 2048;
  static constexpr uint32_t kCrashSequence = 9999999;
  static constexpr uint16_t kBasePort = 31000;
  static constexpr uint16_t kPortRange = 1000;

  CSysLogSync();
  ~CSysLogSync() override;
  CSysLogSync(const CSysLogSync&) = delete;
  CSysLogSync& operator=(const CSysLogSync&) = delete;

  static CSysLogSync* instance() { return qz_singleton<CSysLogSync>::instance(); }

  // The entry of all engine code: 1 when the line was parked, 0 otherwise. Host text must
  // go in as an argument of "%s", never as the format.
  static int static_syslog_to_server(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  int syslog_to_server(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  // Sends `text` twice at once, without parking it and without the lock (crash path).
  void post_message_to_server(int level, const char* text, int length, uint32_t sequence);
  void send_syslog(const char* text, uint32_t id, uint32_t sequence, uint16_t length);
  void check_syslog();
  int handle_timeout(void* name) override;

  // Opens the socket on a random one of the 1000 ports from `base_port`.
  int start_work(uint16_t base_port);
  // Closes the socket (the engine's shut-down, once the comm thread stopped); parked
  // lines stay for the next start.
  void stop_work() { socket_.close_socket(); }
  void reset();

  static void static_config_account(const char* text, int length);
  // The first account set wins; `length` counts the NUL.
  void config_account(const char* text, int length);

  uint16_t get_port() const { return socket_.get_socket_port(); }

 private:
  struct Slot {
    uint32_t sequence;
    uint16_t length;  // with the NUL
    uint8_t limit;
    uint8_t sends;
    char* text;
  };

  // Builds the datagram for the current work mode into `buffer` and sends it.
  void send_datagram(uint8_t* buffer, const char* text, uint32_t id, uint32_t sequence, uint32_t length);

  CUDPCommBase socket_;
  critical_section lock_;
  Slot slots_[kLevels];
  uint8_t datagram_[kDatagramSize];
  uint8_t account_[16];
  uint16_t base_port_ = kBasePort;
};

// Sends a crash report (from the crashing thread).
void post_crash_to_server(const char* text, int length);

// Setting "loghost": "[level:]host:port". Level 0 turns remote logging off.
void set_syslog_addr_param(const char* text);
// Applies `text` (when given), then `fallback` ("a.b.c.d:port") while no server is known.
void init_syslog_addr_param(const char* text, const char* fallback);
// The server used while "loghost" was never set; by default a log service on this device.
void set_syslog_default_addr(const char* text, const char* fallback);
void set_special_cid(uint64_t connect_id);
uint64_t get_special_cid();
// The server in host order (port 0: none) and the highest level sent.
qz_sock_addr get_syslog_server_addr();
void set_syslog_server_addr(const qz_sock_addr& address);
int get_syslog_max_level();
void set_syslog_max_level(int level);
