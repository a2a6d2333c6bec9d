// Helpers shared by the protocol code, the channels and parts of the runtime:
// datagram header masking and the choice of its word, index windows,
// download time-outs, key derivation, small hashes and data checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qz_os.h"

struct qz_str_t;

// Protocol ids of the UDP datagrams (word 0 of a header once unmasked). A
// masking word must never equal one of them: the transport drops datagrams
// whose first word is a protocol id, taking them for unmasked ones.
constexpr uint32_t kQzPeerCtrlProtocolId = 0x7d055ffd;
constexpr uint32_t kQzPttServerProtocolId = 0x72fe72d5;  // serving peer to requesting peer
constexpr uint32_t kQzPttClientProtocolId = 0x7b73218c;  // requesting peer to serving peer
constexpr uint32_t kQzTrackerProtocolId = 0x599d7a25;

// Masking words: non-zero type draws a fresh word per datagram, type 0 uses
// value (0: unmasked). A fixed value equal to a protocol id is refused and
// nothing changes; returns 0 when stored, -1 when refused.
int set_protocol_rand(uint32_t type, uint32_t value);
// Enables the publishers' periodic on-screen metric line (low byte of enable).
void set_print_screen_log(uint32_t enable, uint32_t level);
// Setting "idR": "back,ahead,restart" for the segment-index window.
void set_tsidxrange_param(const char* text);

// Source of random words; tests install a fixed one so datagrams compare byte
// for byte. Returns a 32-bit value; null restores the system's CSPRNG.
typedef uint32_t (*qz_word_source_fn)();

class P2PUtils {
 public:
  static constexpr uint32_t kUnsafeBufLen = 512;
  // Bound of random masking words: they stay below 2^31.
  static constexpr uint32_t kRandWordBound = 0x7FFFFFFF;

  // Per-thread text buffer of the "_unSafe" formatters.
  static char* getUnsafeBuf();
  static uint32_t getUnsafeBufLen() { return kUnsafeBufLen; }

  static bool isEnablePrintScreen();

  // The word for the next datagram (see set_protocol_rand); random words are
  // never one of the four protocol ids.
  static uint32_t getProtolRand();
  static void setWordSource(qz_word_source_fn source);
  // Masks or unmasks len bytes in place: byte i meets byte (i mod 4) of R
  // written big-endian. R = 0 changes nothing. Alignment does not matter.
  static void randDatOrd(uint32_t R, void* buf, uint32_t len);
  // Unmasks a datagram header of headLen bytes in place: its first word R unmasks the
  // rest of it, then reads 0. Nothing changes before the whole header is there, nor for R = 0.
  static void cleanHead(uint8_t* buf, uint32_t len, uint32_t headLen);
  static bool isProtocolId(uint32_t word);

  // h := seed, then h*33 + byte (bytes unsigned).
  static uint32_t calHaskV(const void* data, uint32_t len, uint32_t seed);
  // h := 0, then h*33 + byte with bytes read as signed; 0 when len <= 0.
  static uint32_t calHaskVInt(const void* data, int32_t len);
  // A random 1..99,999,999 from the system's CSPRNG: the link's access check.
  static uint32_t genCertifyCode();

  // Segment-index window: 1 when idx counts as a new index after last.
  static int isNewTs(uint32_t idx, uint32_t last, int* restart);
  static int isNewDrmInit(uint32_t idx, uint32_t last, int* restart);
  // 1 when idx comes before last: behind it (numbers that wrapped included), and not so far
  // behind with a number so low that the stream counts as restarted.
  static int isOldTs(uint32_t idx, uint32_t last);
  static uint32_t getRightLoopbackRange();
  static void getTsIdxRange(uint32_t* back, uint32_t* ahead, uint32_t* restart);
  static void setTsIdxRange(uint32_t back, uint32_t ahead, uint32_t restart);

  // duration x min(tries, 4), clamped to 2,000..30,000 ms.
  static uint32_t getDownTsTimeout(uint32_t durationMs, uint32_t tries);
  // 1 when the rate is below 200 bytes/s (bytes rounded up to 100s), else 2.
  static uint32_t getPttTsRate(uint32_t ms, uint32_t bytes);
  // Rate text in the shared buffer: "0 pps", "-- pps" or "%5.3fMBps" / KBps / Bps.
  static const char* calcTransmitRate(uint64_t bytes, uint64_t ms);

  // AES-128 key and counter block from 32 bytes of material and a byte offset.
  static void getKeyAndIv(const uint8_t* material, uint32_t len, uint64_t offset, uint8_t key[16],
                          uint8_t iv[16]);

  static int check_zero_memory(const void* data, uint32_t len);
  // Number of 188-byte packets not starting 0x47; 0xFFFFFFFF when len is 0 or
  // not a multiple of 188.
  static uint32_t getTsFormatErrorNums(const void* data, uint32_t len);
  static uint32_t getConZeroMaxNums(const void* data, uint32_t len, uint32_t enough, uint32_t* end);
  // Index of the lowest set bit, 32 for 0.
  static uint32_t getFirstBit(uint32_t x);
  static void genSimpleFec(const uint8_t* const* blocks, uint32_t len, uint32_t n, uint8_t* out);
  static int genSimpleFecAddr4(const uint8_t* const* blocks, uint32_t len, uint32_t n, uint8_t* out);

  // Texts in the shared buffer.
  static const char* u32toStr_unsafe(const int32_t* values, uint8_t n);
  static const char* bytestostr_unSaft(const void* data, uint32_t n, uint32_t group);

  // ---- addresses ----
  // Resolves a host name to its first IPv4 address (host order); 1 or 0.
  typedef int (*resolve_fn)(const char* name, qz_sock_addr& address);
  // Tests install a resolver that needs no network; null restores qz_domain_to_ip.
  static void setResolver(resolve_fn fn);
  // "a.b.c.d:port" or "name:port" (sep is ':'); all zero on failure. A host
  // part longer than 63 characters is refused.
  static qz_sock_addr hostToSocketAddr(const char* text, char sep, const char** end, uint16_t defaultPort);
  // "a.b.c.d:port" into buf (22 bytes); null for a null address.
  static char* socketAddrToHost(const qz_sock_addr* addr, char* buf);
  static const char* socketAddrToHost_unSafe(const qz_sock_addr* addr);
  // The first min(count, 5) address texts joined by ','.
  static const char* addrsToHosts_unSafe(const qz_sock_addr* addrs, uint32_t count, bool skipZero);
  static const char* qzStrToAnsiStr_unSafe(const qz_str_t* str);
  // Index of the entry equal to addr, else -1; the search stops at the first
  // all-zero entry, whose index goes to freeIdx (-1 when none was met).
  static int find_addrs(const qz_sock_addr* addrs, const qz_sock_addr& addr, uint32_t count, int* freeIdx);

  // ---- digests and base64 ----
  static void calculateSha1Hash(const void* data, uint32_t len, uint8_t out[20]);
  // buf holds 4 * ceil(len / 3) + 1 bytes; NUL-terminated; returns buf.
  static char* base64_encode(const uint8_t* data, uint32_t len, char* buf);
  // len < 0: the whole text; out has room for len * 3 / 4 bytes. Returns the byte count.
  static int base64_decode(const char* text, uint8_t* out, int len);
  // Room for an encoding of n bytes with its NUL (encode), or for decoding n characters.
  static uint32_t base64_calc_len(uint32_t n, bool encode);
  static void base64_safe_replace(char* text);
  // out holds strlen(text) + 4 bytes; returns its length.
  static uint32_t base64_safe_restore(const char* text, char* out);

  typedef int (*compare_fn)(const void* key, const void* element);
  static const void* searchInArray(const void* key, const void* array, compare_fn compare, uint32_t count,
                                   uint32_t step);
  // Binary search; compare(key, element) > 0 means the key lies after the element.
  static const void* searchInSortArray(const void* key, const void* array, compare_fn compare, uint32_t count,
                                       uint32_t step);
};
