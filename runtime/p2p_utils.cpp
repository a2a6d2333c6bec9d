/*
 * Process-wide settings and small helpers for datagram masking, index windows, key derivation,
 * parity, addresses and text. The settings are atomics that are loaded one by one, so a reader
 * running beside a setter can see old and new values mixed. The text formatters write into one
 * 512-byte buffer per thread, so a returned text lasts only until the next such call on the same
 * thread. Masking words come from getProtolRand, and randDatOrd and cleanHead apply and remove
 * them.
 */
#include "runtime/p2p_utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base64.h"
#include "runtime/byte_order.h"
#include "runtime/qz_pool.h"
#include "runtime/sha1.h"
#include "runtime/string_utils.h"
#include "runtime/log.h"
#include "runtime/qz_random.h"

namespace {

// Type 0 with value 0, the initial state, makes getProtolRand return 0, which randDatOrd takes as
// no masking.
std::atomic<uint32_t> g_protocol_rand_type{0};
std::atomic<uint32_t> g_protocol_rand_value{0};
std::atomic<uint32_t> g_print_enable{0};
std::atomic<uint32_t> g_ts_back{20};
std::atomic<uint32_t> g_ts_ahead{500};
std::atomic<uint32_t> g_ts_restart{50};
std::atomic<qz_word_source_fn> g_word_source{nullptr};
std::atomic<P2PUtils::resolve_fn> g_resolver{nullptr};

uint32_t draw_word() {
  qz_word_source_fn source = g_word_source.load(std::memory_order_acquire);
  if (source) return source();
  uint32_t v = 0;
  qz_secure_random(&v, sizeof(v));
  return v;
}

}  // namespace

// Only type 0 is checked against the protocol ids, because value is not used for other types and
// getProtolRand filters random words itself.
int set_protocol_rand(uint32_t type, uint32_t value) {
  if (type == 0 && P2PUtils::isProtocolId(value)) {
    QZ_LOG_LEVEL_ERR(1, "set_protocol_rand,refused word equal to a protocol id(0x%x)", value);
    return -1;
  }
  // The value goes in before the type because getProtolRand loads the type first: on a switch from
  // random to fixed words, a reader that sees type 0 also sees the new value.
  g_protocol_rand_value.store(value);
  g_protocol_rand_type.store(type);
  return 0;
}

// Applies the three numbers together or not at all: a missing comma or a number outside its range
// leaves the window as it was. "10,300" is ignored for lack of a second comma, and a back value of
// 4 or 10001 is refused.
void set_tsidxrange_param(const char* text) {
  if (!text) return;
  const char* end = nullptr;
  long back = StringUtils::strtol(text, 20, &end, 0);
  if (!end || *end != ',') return;
  long ahead = StringUtils::strtol(end + 1, 500, &end, 0);
  if (!end || *end != ',') return;
  long restart = StringUtils::strtol(end + 1, 50, &end, 0);
  if (back < 5 || back > 10000 || ahead < 5 || ahead > 10000 || restart < 3 || restart > 10000) return;
  P2PUtils::setTsIdxRange(static_cast<uint32_t>(back), static_cast<uint32_t>(ahead), static_cast<uint32_t>(restart));
  QZ_LOG_LEVEL_ERR(6, "PTPUtils,update config(%u,%u,%u)!", static_cast<unsigned>(back), static_cast<unsigned>(ahead),
                   static_cast<unsigned>(restart));
}

void set_print_screen_log(uint32_t enable, uint32_t /*level*/) { g_print_enable.store(enable & 0xFFu); }

bool P2PUtils::isEnablePrintScreen() { return g_print_enable.load() != 0; }

char* P2PUtils::getUnsafeBuf() {
  thread_local char buf[kUnsafeBufLen];
  return buf;
}

void P2PUtils::setWordSource(qz_word_source_fn source) { g_word_source.store(source, std::memory_order_release); }

bool P2PUtils::isProtocolId(uint32_t word) {
  return word == kQzPeerCtrlProtocolId || word == kQzPttServerProtocolId || word == kQzPttClientProtocolId ||
         word == kQzTrackerProtocolId;
}

// The modulo gives 0 to 0x7FFFFFFE. All four protocol ids lie in that range, so a draw can hit one
// and must be repeated. An installed word source must therefore not keep returning the same id.
uint32_t P2PUtils::getProtolRand() {
  if (g_protocol_rand_type.load() == 0) return g_protocol_rand_value.load();
  for (;;) {
    uint32_t r = draw_word() % kRandWordBound;
    if (!isProtocolId(r)) return r;
  }
}

// XOR is its own inverse, so the same call masks and unmasks. With R = 0x01020304 and 6 bytes, the
// first four meet 01 02 03 04 and the last two meet 01 02.
void P2PUtils::randDatOrd(uint32_t R, void* buf, uint32_t len) {
  if (R == 0 || !buf || len == 0) return;
  uint8_t k[4];
  qz::store_be32(k, R);
  uint8_t* p = static_cast<uint8_t*>(buf);
  // Whole words through memcpy: the same result at any alignment, no scratch needed.
  uint32_t word;
  // The word is loaded from the big-endian bytes in k, not taken from R, so the word loop gives
  // the same bytes on any host byte order.
  std::memcpy(&word, k, 4);
  uint32_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t v;
    std::memcpy(&v, p + i, 4);
    v ^= word;
    std::memcpy(p + i, &v, 4);
  }
  // i is a multiple of 4 here, so the tail starts again at the first byte of the mask.
  for (uint32_t j = 0; i < len; ++i, ++j) p[i] ^= k[j];
}

void P2PUtils::cleanHead(uint8_t* buf, uint32_t len, uint32_t headLen) {
  if (!buf || headLen < 4 || len < headLen) return;
  uint32_t R = qz::load_be32(buf);
  if (R == 0) return;
  randDatOrd(R, buf + 4, headLen - 4);
  // A zero first word marks the header as unmasked. Without it a second call would XOR the mask
  // back in.
  qz::store_be32(buf, 0);
}

// The result can serve as the seed for the next piece, so hashing data in parts equals hashing it
// at once. From seed 0, bytes 1 and 2 give 1, then 1 * 33 + 2 = 35. Null data returns the seed.
uint32_t P2PUtils::calHaskV(const void* data, uint32_t len, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t h = seed;
  for (uint32_t i = 0; p && i < len; ++i) h = h * 33u + p[i];
  return h;
}

// Differs from calHaskV with seed 0 only for bytes from 0x80 up: 0xFF adds -1 modulo 2^32 here,
// but 255 there. The two are not interchangeable for such data.
uint32_t P2PUtils::calHaskVInt(const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  const int8_t* p = static_cast<const int8_t*>(data);
  uint32_t h = 0;
  for (int32_t i = 0; i < len; ++i) h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(p[i]));
  return h;
}

// Reads the system generator directly instead of through draw_word, so a source set by
// setWordSource has no effect on it. A result of 0 is drawn again.
uint32_t P2PUtils::genCertifyCode() {
  for (;;) {
    uint32_t v = 0;
    qz_secure_random(&v, sizeof(v));
    v %= 100000000u;
    if (v != 0) return v;
  }
}

// A last of 0 means nothing was seen yet, so any idx is new. With the default window and last =
// 1000, 1499 is new and 1500 is too far ahead; 980 is merely late; 979 sets *restart but is not
// new; 49 sets *restart and is new. *restart is written only in the far-behind case, so the caller
// must initialise it.
int P2PUtils::isNewTs(uint32_t idx, uint32_t last, int* restart) {
  if (last == 0) return 1;
  if (idx == last) return 0;
  // 64-bit sums: the window ends must not wrap near 2^32.
  if (idx > last) return static_cast<uint64_t>(idx) < static_cast<uint64_t>(last) + g_ts_ahead.load() ? 1 : 0;
  if (static_cast<uint64_t>(idx) + g_ts_back.load() >= last) return 0;
  if (restart) *restart = 1;
  return idx < g_ts_restart.load() ? 1 : 0;
}

// Unlike isNewTs, this has no limit ahead and clears *restart on entry. It sets *restart only
// together with a result of 0: with the defaults and last = 1000, 49 returns 1 with *restart 0,
// while 500 returns 0 with *restart 1.
int P2PUtils::isNewDrmInit(uint32_t idx, uint32_t last, int* restart) {
  if (restart) *restart = 0;
  if (last == 0) return 1;
  if (idx == last) return 0;
  if (idx > last) return 1;
  if (static_cast<uint64_t>(idx) + g_ts_back.load() >= last) return 0;
  if (idx < g_ts_restart.load()) return 1;
  if (restart) *restart = 1;
  return 0;
}

int P2PUtils::isOldTs(uint32_t idx, uint32_t last) {
  // With last = 5 and idx = 0xFFFFFFFE the difference is 7, so idx is behind; with idx = 6 it is
  // 0xFFFFFFFF, which the upper half of the range marks as ahead.
  const uint32_t behind = last - idx;  // modulo 2^32: a wrapped number is a little behind
  if (behind == 0 || behind >= 0x80000000u) return 0;
  // This test must come before the restart test: with the defaults, last = 30 and idx = 20 is
  // simply late, although 20 is below the restart bound of 50.
  if (behind <= g_ts_back.load()) return 1;
  return idx < g_ts_restart.load() ? 0 : 1;
}

uint32_t P2PUtils::getRightLoopbackRange() { return g_ts_ahead.load(); }

void P2PUtils::getTsIdxRange(uint32_t* back, uint32_t* ahead, uint32_t* restart) {
  if (back) *back = g_ts_back.load();
  if (ahead) *ahead = g_ts_ahead.load();
  if (restart) *restart = g_ts_restart.load();
}

void P2PUtils::setTsIdxRange(uint32_t back, uint32_t ahead, uint32_t restart) {
  g_ts_back.store(back);
  g_ts_ahead.store(ahead);
  g_ts_restart.store(restart);
}

uint32_t P2PUtils::getDownTsTimeout(uint32_t durationMs, uint32_t tries) {
  // The product is 64-bit so that a long duration cannot wrap to a short time-out. 10000 ms with 5
  // tries gives 40000, clamped to 30000; 0 tries give 2000.
  uint64_t t = static_cast<uint64_t>(durationMs) * (tries < 4 ? tries : 4);
  if (t < 2000) return 2000;
  if (t > 30000) return 30000;
  return static_cast<uint32_t>(t);
}

// Time is rounded up to whole seconds: 1500 ms and 350 bytes become 2 s and 400 bytes, so the rate
// is 200 and the result 2. Zero ms counts as rate 0 and avoids the division.
uint32_t P2PUtils::getPttTsRate(uint32_t ms, uint32_t bytes) {
  uint64_t s = (static_cast<uint64_t>(ms) + 999) / 1000;
  uint64_t r = s == 0 ? 0 : ((static_cast<uint64_t>(bytes) + 99) / 100) * 100 / s;
  return r < 200 ? 1 : 2;
}

const char* P2PUtils::calcTransmitRate(uint64_t bytes, uint64_t ms) {
  char* buf = getUnsafeBuf();
  if (bytes == 0) {
    std::snprintf(buf, kUnsafeBufLen, "0 pps");
    return buf;
  }
  if (ms == 0) {
    std::snprintf(buf, kUnsafeBufLen, "-- pps");
    return buf;
  }
  // bytes * 1000 / ms in floating point: whole-second division would be 0 below 1 s.
  double r = static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
  // The limits are strict, so exactly 1000 prints as "1000.000Bps". 1500 bytes in 500 ms make
  // 3000, printed as "3.000KBps".
  if (r > 1000000.0)
    std::snprintf(buf, kUnsafeBufLen, "%5.3fMBps", r / 1000000.0);
  else if (r > 1000.0)
    std::snprintf(buf, kUnsafeBufLen, "%5.3fKBps", r / 1000.0);
  else
    std::snprintf(buf, kUnsafeBufLen, "%5.3fBps", r);
  return buf;
}

// material must hold 32 bytes, whatever len says. The key is the XOR of its two halves; the iv is
// bytes 16 to 23 followed by the big-endian number of the 16-byte block that contains offset.
// Offset 40 gives block 2, and the 8 bytes into that block are left to the caller.
void P2PUtils::getKeyAndIv(const uint8_t* material, uint32_t /*len*/, uint64_t offset, uint8_t key[16],
                           uint8_t iv[16]) {
  for (int i = 0; i < 16; ++i) key[i] = material[i] ^ material[16 + i];
  std::memcpy(iv, material + 16, 8);
  qz::store_be64(iv + 8, offset / 16);
}

int P2PUtils::check_zero_memory(const void* data, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; ++i)
    if (p[i] != 0) return 0;
  return 1;
}

uint32_t P2PUtils::getTsFormatErrorNums(const void* data, uint32_t len) {
  if (len == 0 || len % 188 != 0 || !data) return 0xFFFFFFFFu;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t errors = 0;
  for (uint32_t off = 0; off < len; off += 188)
    if (p[off] != 0x47) ++errors;
  return errors;
}

// Returns the longest run of zero bytes and sets *end to the index just past it; the first of
// equal runs wins. For 0 0 5 0 0 0 the result is 3 with *end 6, but with enough = 2 the scan stops
// after the first run and gives 2 with *end 2.
uint32_t P2PUtils::getConZeroMaxNums(const void* data, uint32_t len, uint32_t enough, uint32_t* end) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t best = 0, bestEnd = 0, run = 0;
  // The extra round at i == len reads no byte; it closes a run that reaches the end of the data.
  for (uint32_t i = 0; p && i <= len; ++i) {
    if (i < len && p[i] == 0) {
      ++run;
      continue;
    }
    if (run > best) {
      best = run;
      bestEnd = i;
    }
    if (enough != 0 && run >= enough) break;
    run = 0;
  }
  if (end) *end = bestEnd;
  return best;
}

uint32_t P2PUtils::getFirstBit(uint32_t x) {
  // __builtin_ctz is undefined for 0, so that case must be answered first.
  if (x == 0) return 32;
  return static_cast<uint32_t>(__builtin_ctz(x));
}

// XOR parity, with null blocks left out. Passing the parity and the remaining blocks rebuilds a
// single lost one: 0x0F and 0xF0 give 0xFF, and 0xFF with 0x0F gives 0xF0 again. Each non-null
// block must hold len bytes.
void P2PUtils::genSimpleFec(const uint8_t* const* blocks, uint32_t len, uint32_t n, uint8_t* out) {
  if (!blocks || !out) return;
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t v = 0;
    for (uint32_t j = 0; j < n; ++j)
      if (blocks[j]) v ^= blocks[j][i];
    out[i] = v;
  }
}

// Same result as genSimpleFec, four bytes at a time. A misaligned pointer returns 0 before
// anything is written, so the caller can still use the other routine. For len 10, two words are
// followed by bytes 8 and 9.
int P2PUtils::genSimpleFecAddr4(const uint8_t* const* blocks, uint32_t len, uint32_t n, uint8_t* out) {
  if (!blocks || !out || reinterpret_cast<uintptr_t>(out) % 4 != 0) return 0;
  for (uint32_t j = 0; j < n; ++j)
    if (blocks[j] && reinterpret_cast<uintptr_t>(blocks[j]) % 4 != 0) return 0;
  uint32_t words = len / 4;
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    for (uint32_t j = 0; j < n; ++j) {
      if (!blocks[j]) continue;
      uint32_t b;
      std::memcpy(&b, blocks[j] + 4 * w, 4);
      v ^= b;
    }
    std::memcpy(out + 4 * w, &v, 4);
  }
  for (uint32_t i = words * 4; i < len; ++i) {
    uint8_t v = 0;
    for (uint32_t j = 0; j < n; ++j)
      if (blocks[j]) v ^= blocks[j][i];
    out[i] = v;
  }
  return 1;
}

const char* P2PUtils::u32toStr_unsafe(const int32_t* values, uint8_t n) {
  char* buf = getUnsafeBuf();
  size_t used = 0;
  buf[0] = '\0';
  for (uint32_t i = 0; values && i < n; ++i) {
    // The longest piece, ",-2147483648", takes 12 characters and a NUL. Stopping below 16 free
    // bytes keeps snprintf from truncating and returning a length that would push used past the
    // buffer.
    if (kUnsafeBufLen - used < 16) break;
    int w = std::snprintf(buf + used, kUnsafeBufLen - used, i == 0 ? "%d" : ",%d", values[i]);
    if (w < 0) break;
    used += static_cast<size_t>(w);
  }
  return buf;
}

const char* P2PUtils::bytestostr_unSaft(const void* data, uint32_t n, uint32_t group) {
  static const char kHex[] = "0123456789abcdef";
  char* buf = getUnsafeBuf();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t used = 0;
  buf[0] = '\0';
  if (group == 0 || !p) return buf;
  // A round adds at most 3 characters, so starting at 508 or less ends at 511 or less and leaves
  // room for the NUL. Bytes 1a 2b 3c in groups of 2 give "1a2b 3c " with a trailing space.
  for (uint32_t i = 0; i < n && used < 509; ++i) {
    buf[used++] = kHex[p[i] >> 4];
    buf[used++] = kHex[p[i] & 0xF];
    if ((i + 1) % group == 0 || i + 1 == n) buf[used++] = ' ';
  }
  buf[used] = '\0';
  return buf;
}

const void* P2PUtils::searchInArray(const void* key, const void* array, compare_fn compare, uint32_t count,
                                    uint32_t step) {
  const uint8_t* p = static_cast<const uint8_t*>(array);
  for (uint32_t i = 0; p && compare && i < count; ++i)
    if (compare(key, p + static_cast<size_t>(i) * step) == 0) return p + static_cast<size_t>(i) * step;
  return nullptr;
}

// The elements must ascend in the order compare uses. Among equal elements the one returned is
// whichever the halving meets first, not necessarily the lowest.
const void* P2PUtils::searchInSortArray(const void* key, const void* array, compare_fn compare, uint32_t count,
                                        uint32_t step) {
  const uint8_t* p = static_cast<const uint8_t*>(array);
  if (!p || !compare) return nullptr;
  // Half-open range: an empty array or a key before the first element cannot wrap.
  uint32_t low = 0, high = count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    const uint8_t* e = p + static_cast<size_t>(mid) * step;
    int c = compare(key, e);
    if (c == 0) return e;
    if (c > 0)
      low = mid + 1;
    else
      high = mid;
  }
  return nullptr;
}

void P2PUtils::setResolver(resolve_fn fn) { g_resolver.store(fn); }

// A host part with any character besides digits, dots and spaces goes to the resolver; otherwise
// the text is parsed as a number. sep matters only to the numeric form, since a name is always cut
// at ':'. With neither a port nor a default, a resolved name keeps port 0 while a numeric address
// comes back all zero.
qz_sock_addr P2PUtils::hostToSocketAddr(const char* text, char sep, const char** end, uint16_t defaultPort) {
  qz_sock_addr a{};
  if (!text) return a;
  while (*text == ' ') ++text;
  char host[64];
  size_t n = 0;
  bool name = false;
  const char* p = text;
  for (; *p && *p != ':' && *p != '/'; ++p) {
    // A host part too long for the buffer is refused, never cut.
    if (n >= sizeof host - 1) {
      if (end) *end = nullptr;
      return qz_sock_addr{};
    }
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '.' || c == ' ')) name = true;
    host[n++] = c;
  }
  host[n] = '\0';
  if (name) {
    resolve_fn r = g_resolver.load();
    int ok = r ? r(host, a) : qz_domain_to_ip(host, a);
    if (!ok) {
      QZ_LOG_LEVEL_ERR(1, "fail to parse domain:%s", host);
      if (end) *end = nullptr;
      return qz_sock_addr{};
    }
    a.family = 2;
    if (*p == ':') {
      const char* e = nullptr;
      a.port = static_cast<uint16_t>(StringUtils::strtol(p + 1, 0, &e, 0));
      if (end) *end = e;
    } else if (defaultPort != 0) {
      a.port = defaultPort;
      if (end) *end = nullptr;
    }
    return a;
  }
  const char* e = nullptr;
  a.ip = StringUtils::StrtoIP(text, &e);
  a.family = 2;
  if (e && *e == sep) {
    a.port = static_cast<uint16_t>(StringUtils::strtol(e + 1, 0, &e, 0));
    if (end) *end = e;
    return a;
  }
  if (defaultPort != 0) {
    a.port = defaultPort;
    if (end) *end = e;
    return a;
  }
  if (end) *end = nullptr;
  return qz_sock_addr{};
}

char* P2PUtils::socketAddrToHost(const qz_sock_addr* addr, char* buf) {
  if (!addr) {
    QZ_LOG_LEVEL_ERR(1, "socketAddrToHost,addr is null");
    return nullptr;
  }
  std::snprintf(buf, 22, "%u.%u.%u.%u:%u", addr->ip >> 24, (addr->ip >> 16) & 0xFF, (addr->ip >> 8) & 0xFF,
                addr->ip & 0xFF, addr->port);
  return buf;
}

const char* P2PUtils::socketAddrToHost_unSafe(const qz_sock_addr* addr) { return socketAddrToHost(addr, getUnsafeBuf()); }

const char* P2PUtils::addrsToHosts_unSafe(const qz_sock_addr* addrs, uint32_t count, bool skipZero) {
  if (!addrs) {
    QZ_LOG_LEVEL_ERR(1, "addrsToHosts,addrs is null");
    return nullptr;
  }
  char* buf = getUnsafeBuf();
  size_t used = 0;
  buf[0] = '\0';
  // The limit of 5 counts entries examined, so skipped zero entries use it up too. Five texts of
  // 21 characters with four commas stay far below the buffer's size.
  for (uint32_t i = 0; i < count && i < 5; ++i) {
    if (skipZero && addrs[i].ip == 0 && addrs[i].port == 0) continue;
    // A local buffer is needed because socketAddrToHost_unSafe would overwrite the list being
    // built in the shared one.
    char one[24];
    socketAddrToHost(&addrs[i], one);
    int w = std::snprintf(buf + used, kUnsafeBufLen - used, used ? ",%s" : "%s", one);
    if (w > 0) used += static_cast<size_t>(w);
  }
  return buf;
}

const char* P2PUtils::qzStrToAnsiStr_unSafe(const qz_str_t* str) {
  char* buf = getUnsafeBuf();
  // The source needs no NUL because its length rules; text beyond 511 bytes is cut.
  uint32_t n = str && str->data ? (str->len < kUnsafeBufLen - 1 ? str->len : kUnsafeBufLen - 1) : 0;
  if (n) std::memcpy(buf, str->data, n);
  buf[n] = '\0';
  return buf;
}

int P2PUtils::find_addrs(const qz_sock_addr* addrs, const qz_sock_addr& addr, uint32_t count, int* freeIdx) {
  if (freeIdx) *freeIdx = -1;
  for (uint32_t i = 0; addrs && i < count; ++i) {
    // An all-zero entry ends the used part of the table, so entries after a gap are not found.
    // Testing it before the comparison also means an all-zero addr never matches.
    if (addrs[i].ip == 0 && addrs[i].port == 0) {
      if (freeIdx) *freeIdx = static_cast<int>(i);
      return -1;
    }
    if (isSameSockAddr(&addrs[i], &addr)) return static_cast<int>(i);
  }
  return -1;
}

void P2PUtils::calculateSha1Hash(const void* data, uint32_t len, uint8_t out[20]) {
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  qz_sha1_update(&ctx, static_cast<const uint8_t*>(data), len);
  qz_sha1_final(&ctx, out);
}

char* P2PUtils::base64_encode(const uint8_t* data, uint32_t len, char* buf) {
  uint64_t out = 4ull * ((len + 2ull) / 3);
  // The upper bound on len keeps the scratch size within int32_t.
  if (len == 0 || len > 0x7FFFFFFF / 2) {
    buf[0] = '\0';
    return buf;
  }
  // The encoder wants a little more room than the text takes: go through a scratch copy.
  std::vector<char> tmp(static_cast<size_t>(out) + 4);
  int32_t cap = static_cast<int32_t>(tmp.size());
  qz_base64_encode(data, static_cast<int32_t>(len), tmp.data(), cap);
  std::memcpy(buf, tmp.data(), static_cast<size_t>(cap));
  buf[cap] = '\0';
  return buf;
}

int P2PUtils::base64_decode(const char* text, uint8_t* out, int len) {
  if (!text || !out) return 0;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  int32_t cap = static_cast<int32_t>((3ll * len) / 4);
  qz_base64_decode(text, len, out, cap);
  return cap;
}

uint32_t P2PUtils::base64_calc_len(uint32_t n, bool encode) {
  // The encoding of n bytes with its NUL (4n/3 + 3 is one short when n mod 3 is 1).
  if (encode) return static_cast<uint32_t>(4ull * ((n + 2ull) / 3) + 1);
  return static_cast<uint32_t>((3ull * n) / 4);
}

// Rewrites in place to the URL-safe alphabet and cuts the text at its first '=', since
// base64_safe_restore can work out the padding from the length.
void P2PUtils::base64_safe_replace(char* text) {
  for (char* p = text; p && *p; ++p) {
    if (*p == '+') *p = '-';
    else if (*p == '/') *p = '_';
    else if (*p == '=') {
      *p = '\0';
      break;
    }
  }
}

// Pads to a multiple of 4: 6 characters gain "==" and the result is 8. Up to three '=' and the NUL
// are added, hence the 4 spare bytes in out.
uint32_t P2PUtils::base64_safe_restore(const char* text, char* out) {
  uint32_t n = 0;
  for (const char* p = text; p && *p; ++p) out[n++] = *p == '-' ? '+' : *p == '_' ? '/' : *p;
  if (n == 0) {
    out[0] = '\0';
    return 0;
  }
  while (n % 4) out[n++] = '=';
  out[n] = '\0';
  return n;
}
