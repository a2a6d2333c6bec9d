/*
 * Keeps at most one formatted line per level and sends it to a log server by UDP.
 * static_syslog_to_server filters by level and server, then syslog_to_server formats, redacts and
 * parks the line. On each tick handle_timeout supplies the default server if none is set and has
 * check_syslog send what is parked. Parked texts and the shared datagram buffer are used under
 * lock_, while server, level and masked id are atomics set through free functions. A crash report
 * bypasses slots and lock.
 */
#include "runtime/sys_log_sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/alloc.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/log_message.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace {

// check_syslog counts a send before it compares, so a limit of 3 gives three sends and 0 still
// gives one (1 >= 0).
constexpr uint8_t kSendLimits[CSysLogSync::kLevels] = {3, 3, 0, 0};
constexpr uint64_t kClientIdMask = 0x3A5C7E91B2D4ull;  // 48 bits
constexpr size_t kHostMax = 63;

std::atomic<int> g_max_level{2};
// Port (high 32 bits) and IPv4 address of the server, host order; port 0: none.
std::atomic<uint64_t> g_log_server{0};
std::atomic<uint64_t> g_special_cid{0};

// The built-in server, used while "loghost" was never set. It points at this device, so
// nothing leaves it until a host configures a log service.
std::mutex g_default_mutex;
char g_default_text[128] = "2:localhost:40000";
char g_default_fallback[64] = "127.0.0.1:40000";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The port after a host name's ':', or -1 when there is no number.
long parse_port(const char* text);

// "a.b.c.d:port": false unless both are there and the port is one that exists (a larger
// number would otherwise be cut to 16 bits and name another port).
bool parse_dotted(const char* text, qz_sock_addr& out) {
  qz_sock_addr a = P2PUtils::hostToSocketAddr(text, ':', nullptr, 0);
  if (a.ip == 0 || a.port == 0) return false;
  const char* colon = std::strchr(text, ':');
  // 70000 cut to 16 bits would read as 4464; parse_port gives -1 for it, so the values differ and
  // the text is refused.
  if (colon == nullptr || parse_port(colon + 1) != long(a.port)) return false;
  out = a;
  return true;
}

// The port after a host name's ':', or -1 when there is no number.
long parse_port(const char* text) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p < '0' || *p > '9') return -1;
  long port = StringUtils::strtol(p, -1, nullptr, 0);
  return port >= 0 && port <= 65535 ? port : -1;
}

}  // namespace

qz_sock_addr get_syslog_server_addr() {
  uint64_t v = g_log_server.load();
  return qz_sock_addr{2, uint16_t(v >> 32), uint32_t(v)};
}

void set_syslog_server_addr(const qz_sock_addr& address) {
  g_log_server.store(uint64_t(address.port) << 32 | address.ip);
}

int get_syslog_max_level() { return g_max_level.load(); }
void set_syslog_max_level(int level) { g_max_level.store(level); }

// Stored masked, so get_special_cid and the log prefix both give the masked value; a second XOR
// with the mask restores the id.
void set_special_cid(uint64_t connect_id) { g_special_cid.store(connect_id ^ kClientIdMask); }
uint64_t get_special_cid() { return g_special_cid.load(); }

void set_syslog_addr_param(const char* text) {
  if (text == nullptr) return;
  const char* whole = text;
  while (is_blank(*text)) ++text;
  int level = 2;
  const char* host = text;
  if (*text >= '0' && *text <= '9') {
    const char* end = nullptr;
    long prefix = StringUtils::strtol(text, 2, &end, 0);
    if (end != nullptr && *end == ':') {
      level = int(prefix);
      host = end + 1;
      while (is_blank(*host)) ++host;
    }
  }
  // Stored before the host is examined, so "0:" turns logging off even with no host behind it.
  g_max_level.store(level);
  size_t host_len = 0;
  bool dotted = true;
  while (host[host_len] != '\0' && host[host_len] != ':') {
    char c = host[host_len];
    if (!(c == '.' || is_blank(c) || (c >= '0' && c <= '9'))) dotted = false;
    ++host_len;
  }
  if (host_len > kHostMax) {
    QZ_LOG_LEVEL_ERR(1, "fail to parse domain:%s", whole);
    return;
  }
  if (dotted) {
    // A dotted address needs its port; anything else leaves no server.
    qz_sock_addr addr{0, 0, 0};
    if (!parse_dotted(host, addr)) addr = qz_sock_addr{0, 0, 0};
    // A bad dotted address clears the server, whereas a name that is too long or does not resolve
    // leaves the earlier one in place.
    set_syslog_server_addr(addr);
    return;
  }
  char name[kHostMax + 1];
  std::memcpy(name, host, host_len);
  name[host_len] = '\0';
  // Seeded from the current server because a name without a usable port writes none below.
  qz_sock_addr addr = get_syslog_server_addr();
  if (qz_domain_to_ip(name, addr) == 0) {
    QZ_LOG_LEVEL_ERR(1, "fail to parse domain:%s", whole);
    return;
  }
  if (host[host_len] == ':') {
    long port = parse_port(host + host_len + 1);
    if (port >= 0) addr.port = uint16_t(port);
  }
  set_syslog_server_addr(addr);
}

void init_syslog_addr_param(const char* text, const char* fallback) {
  set_syslog_addr_param(text);
  if (fallback == nullptr || get_syslog_server_addr().port != 0) return;
  qz_sock_addr addr{0, 0, 0};
  if (parse_dotted(fallback, addr)) set_syslog_server_addr(addr);
}

void set_syslog_default_addr(const char* text, const char* fallback) {
  std::lock_guard<std::mutex> guard(g_default_mutex);
  std::snprintf(g_default_text, sizeof(g_default_text), "%s", text != nullptr ? text : "");
  std::snprintf(g_default_fallback, sizeof(g_default_fallback), "%s", fallback != nullptr ? fallback : "");
}

CSysLogSync::CSysLogSync() {
  for (int i = 0; i < kLevels; ++i) slots_[i] = Slot{0, 0, kSendLimits[i], 0, nullptr};
  std::memset(datagram_, 0, sizeof(datagram_));
  std::memset(account_, 0, sizeof(account_));
}

CSysLogSync::~CSysLogSync() {
  for (Slot& s : slots_) free_ex(s.text);
  socket_.close_socket();
}

int CSysLogSync::start_work(uint16_t base_port) {
  base_port_ = base_port;
  return socket_.open_socket(base_port, kPortRange, 0, "LogSync", 0);
}

void CSysLogSync::reset() {
  socket_.close_socket();
  socket_.open_socket(base_port_, kPortRange, 0, "LogSync", 0);
}

int CSysLogSync::static_syslog_to_server(int level, const char* format, ...) {
  if (level < 1 || level > kLevels || level > g_max_level.load()) return 0;
  // Without a server the line is dropped, not parked, so lines logged before one is set are not
  // sent later.
  if (get_syslog_server_addr().port == 0) return 0;
  va_list args;
  va_start(args, format);
  int result = instance()->syslog_to_server(level, format, args);
  va_end(args);
  return result;
}

// The allocated buffer belongs to this method until the slot takes it over; each earlier exit has
// to free it.
int CSysLogSync::syslog_to_server(int level, const char* format, va_list args) {
  if (level < 1 || level > kLevels || format == nullptr) return 0;
  char* text = static_cast<char*>(QZ_MALLOC(kTextSize));
  if (text == nullptr) return 0;
  int prefix = std::snprintf(text, kTextSize, "%s {%llx} ", get_unsafe_time(),
                             static_cast<unsigned long long>(g_special_cid.load()));
  int length = -1;
  if (prefix > 0 && prefix < kFormatLimit) {
    int n = std::vsnprintf(text + prefix, size_t(kFormatLimit - prefix), format, args);
    if (n >= 0) length = prefix + n;
  }
  // vsnprintf returns the length it wanted, so a line that does not fit is rejected whole instead
  // of cut. After a 30-byte prefix 762 bytes are left: 761 characters pass, 762 make the length
  // 792 and fail.
  if (length < 0 || length >= kFormatLimit) {
    QZ_LOG_LEVEL_ERR(1, "logsync fail to format syslog:%d", length);
    free_ex(text);
    return 0;
  }
  // The line leaves the device: token, key and password values never go with it.
  std::string clean = qz_redact_secrets(text + prefix);
  if (clean.compare(text + prefix) != 0) {
    // A redacted text that came out longer is cut so that its NUL stays inside the limit: with a
    // 30-byte prefix, 761 characters and the NUL at index 791.
    size_t room = size_t(kFormatLimit - 1 - prefix);
    if (clean.size() > room) clean.resize(room);
    std::memcpy(text + prefix, clean.c_str(), clean.size() + 1);
    length = prefix + int(clean.size());
  }
  Slot& slot = slots_[level - 1];
  if (level <= 3) {
    // limit can be read before the lock is taken because only the constructor writes it.
    QZ_LOG_LEVEL_RECORD(1, "direct to send log,msg:[%u,%u],times:%u,%s", unsigned(level), unsigned(length),
                        unsigned(slot.limit), text + prefix);
  }
  if (lock_.try_lock(8) != 0) {
    QZ_LOG_LEVEL_RECORD(1, "fail to lock syslog:%d", level);
    free_ex(text);
    return 0;
  }
  if (slot.text != nullptr) {
    // Replaced before its second send: it goes out once now, so no line is lost.
    if (slot.sends < 2) send_syslog(slot.text, uint32_t(level - 1), slot.sequence, slot.length);
    free_ex(slot.text);
  }
  slot.text = text;
  // Counts parked lines, not sends, so the repeats of one line carry the same sequence.
  slot.sequence += 1;
  slot.sends = 0;
  slot.length = uint16_t(length + 1);
  lock_.unlock();
  return 1;
}

int CSysLogSync::handle_timeout(void*) {
  if (g_max_level.load() == 0) return 0;
  if (get_syslog_server_addr().port == 0) {
    char text[sizeof(g_default_text)];
    char fallback[sizeof(g_default_fallback)];
    {
      // Copied out so that the mutex is not held while the text is parsed and its host name
      // perhaps resolved.
      std::lock_guard<std::mutex> guard(g_default_mutex);
      std::memcpy(text, g_default_text, sizeof(text));
      std::memcpy(fallback, g_default_fallback, sizeof(fallback));
    }
    // This also applies the level in front of the default text, replacing the current maximum.
    init_syslog_addr_param(text, fallback[0] != '\0' ? fallback : nullptr);
  }
  check_syslog();
  return 0;
}

void CSysLogSync::check_syslog() {
  // Missing the lock only skips this tick; the lines stay parked for the next one.
  if (lock_.try_lock(8) != 0) return;
  for (int i = 0; i < kLevels; ++i) {
    Slot& slot = slots_[i];
    if (slot.text == nullptr) continue;
    send_syslog(slot.text, uint32_t(i), slot.sequence, slot.length);
    slot.sends += 1;
    if (slot.sends >= slot.limit) {
      free_ex(slot.text);
      slot.text = nullptr;
    }
  }
  lock_.unlock();
}

// Builds in the shared datagram_, so the caller must hold lock_, as syslog_to_server and
// check_syslog do.
void CSysLogSync::send_syslog(const char* text, uint32_t id, uint32_t sequence, uint16_t length) {
  send_datagram(datagram_, text, id, sequence, length);
}

void CSysLogSync::send_datagram(uint8_t* buffer, const char* text, uint32_t id, uint32_t sequence, uint32_t length) {
  uint8_t mode = zik_get_work_mod();
  if (mode != 1 && mode != 2) return;
  LogMessage::Variant variant = mode == 1 ? LogMessage::kLive : LogMessage::kVod;
  uint32_t size = LogMessage::CMsgHB::craft(buffer, kDatagramSize, variant, P2PUtils::getProtolRand(), id,
                                            account_, sequence, getEngineVerU16(), text, length);
  if (size == 0) return;
  qz_sock_addr server = get_syslog_server_addr();
  int sent = socket_.sendmsg_to(buffer, int(size), &server, 0, id);
  if (size <= kDatagramSize - 1 && sent < int(size)) {
    QZ_LOG_LEVEL_ERR(1, " SysLogSysc,fail to  send log to server(len:%d,%d)", sent, int(size));
  }
}

void CSysLogSync::post_message_to_server(int level, const char* text, int length, uint32_t sequence) {
  if (text == nullptr || length <= 0) return;
  // The crashing thread has a buffer of its own: the comm thread may be building one now.
  uint8_t buffer[kDatagramSize];
  uint32_t n = uint32_t(strnlen(text, size_t(length)));
  // Leaves room for the header and for the NUL that n + 1 counts below.
  if (n > kDatagramSize - LogMessage::kHeaderSize - 1) n = kDatagramSize - LogMessage::kHeaderSize - 1;
  for (int i = 0; i < 2; ++i) send_datagram(buffer, text, uint32_t(level - 1), sequence, n + 1);
}

void CSysLogSync::config_account(const char* text, int length) {
  if (text == nullptr || length <= 0) return;
  lock_.lock();
  // A zero first byte marks the account as unset.
  if (account_[0] == 0) {
    if (length >= 13) {
      // Keeps the last 12 bytes, NUL included: "123456789012" has length 13 and is stored as
      // "23456789012". Up to 12 bytes are copied whole and padded with zeros.
      std::memcpy(account_, text + length - 12, 12);
    } else {
      std::memcpy(account_, text, size_t(length));
      std::memset(account_ + length, 0, size_t(12 - length));
    }
  }
  lock_.unlock();
}

void CSysLogSync::static_config_account(const char* text, int length) { instance()->config_account(text, length); }

void post_crash_to_server(const char* text, int length) {
  // Never created here: the crashing thread must not allocate.
  if (CSysLogSync* sync = qz_singleton<CSysLogSync>::peek()) {
    sync->post_message_to_server(1, text, length, CSysLogSync::kCrashSequence);
  }
}
