/*
 * Converts between bytes, hexadecimal text and byte orders, and builds tagged memory blocks and
 * message nodes. The text readers share hex_value and stop at the first character it rejects. Raw
 * blocks carry a tag in a header before the caller's address: allocRawMem writes it, and
 * FreeRawMem checks it before stepping back to the block's start. Both node allocators go through
 * alloc_node, which differs only in whether that header is included.
 */
#include "runtime/data_utils.h"

#include <cstring>

#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/qz_os.h"
#include "runtime/qz_random.h"
#include "runtime/qz_thread.h"

namespace {

constexpr uint8_t kRawTag[8] = {0x74, 0x20, 0xE9, 0xFB, 0xF9, 0x42, 0xA1, 0xD4};

// The terminating NUL also gives -1, so the loops that read digits need no separate end test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void rand_hex(char* buf, int n) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (buf == nullptr || n <= 0) return;
  uint8_t bytes[64];
  for (int done = 0; done < n;) {
    int chunk = n - done < 64 ? n - done : 64;
    if (!qz_secure_random(bytes, static_cast<size_t>(chunk))) {
      for (int i = 0; i < chunk; ++i) bytes[i] = static_cast<uint8_t>(qz_rand());
    }
    // Uses one random byte per digit; its low four bits select each of the 16 digits equally
    // often. For n = 100 the chunks are 64 and 36.
    for (int i = 0; i < chunk; ++i) buf[done + i] = kDigits[bytes[i] & 15];
    done += chunk;
  }
}

}  // namespace

bool CDataUtils::compareArray(const uint8_t* a, int aPos, const uint8_t* b, int bPos, int n,
                              int aLimit, int bLimit) {
  if (n <= 0) return true;
  // Widened to 64 bits so that position plus n cannot overflow. Limit 10 with position 8 and n = 3
  // fails, as 11 bytes would be needed; limit 0 turns the check off.
  if (aLimit != 0 && static_cast<int64_t>(aLimit) < static_cast<int64_t>(aPos) + n) return false;
  if (bLimit != 0 && static_cast<int64_t>(bLimit) < static_cast<int64_t>(bPos) + n) return false;
  if (a == nullptr || b == nullptr || aPos < 0 || bPos < 0) return false;
  return std::memcmp(a + aPos, b + bPos, static_cast<size_t>(n)) == 0;
}

char* CDataUtils::bytesToHexString(const uint8_t* data, int len, char* buf, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int o = 0;
  for (int i = 0; data != nullptr && i < len; ++i) {
    buf[o++] = digits[data[i] >> 4];
    buf[o++] = digits[data[i] & 15];
  }
  buf[o] = '\0';
  return buf;
}

const char* CDataUtils::hexStringToBytes(const char* text, uint8_t* buf, int& len) {
  int room = len;
  len = 0;
  if (text == nullptr) return nullptr;
  const char* p = text;
  while (len < room) {
    int hi = hex_value(p[0]);
    if (hi < 0) break;
    // Read only after p[0] proved to be a digit, so it is at most the terminator. "4A7" stores
    // 0x4A, sets len to 1 and returns the address after the 7.
    int lo = hex_value(p[1]);
    if (lo < 0) {
      ++p;  // a single trailing digit is read but not stored
      break;
    }
    buf[len++] = static_cast<uint8_t>((hi << 4) | lo);
    p += 2;
  }
  return p;
}

const char* CDataUtils::hexStringToBytes(const char* text, uint8_t* buf, size_t room) {
  // Clamped because the int version would take a negative length as no room.
  int len = room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(room);
  return hexStringToBytes(text, buf, len);
}

int64_t CDataUtils::hexStringToLong(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v = 0;
  // Beyond 16 digits the highest ones are shifted out. "-0x1F" reaches 31 here and returns -31.
  for (int d; (d = hex_value(*p)) >= 0; ++p) v = (v << 4) | static_cast<uint64_t>(d);
  // negated in unsigned arithmetic: -2^63 must not overflow
  return static_cast<int64_t>(negative ? 0 - v : v);
}

uint64_t CDataUtils::macToBytes(const char* text, uint8_t* buf) {
  uint64_t v = 0;
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  for (int g = 0; g < 6; ++g) {
    uint32_t octet = 0;
    int digits = 0;
    for (int d; digits < 2 && (d = hex_value(*p)) >= 0; ++p, ++digits) octet = (octet << 4) | static_cast<uint32_t>(d);
    if (buf) buf[g] = static_cast<uint8_t>(octet);
    v = (v << 8) | octet;
    if (g < 5) {
      if (*p != ':' && *p != '-') {
        // A missing separator ends the text early and the remaining groups become zero: "12:34"
        // gives 0x123400000000.
        for (int r = g + 1; r < 6; ++r) {
          if (buf) buf[r] = 0;
          v <<= 8;
        }
        break;
      }
      ++p;
    }
  }
  return v;
}

uint64_t CDataUtils::llhtonll(uint64_t v) {
  uint8_t b[8];
  // Storing big-endian and copying the bytes back gives the right result on hosts of either byte
  // order.
  qz::store_be64(b, v);
  uint64_t out;
  std::memcpy(&out, b, 8);
  return out;
}

uint64_t CDataUtils::llntohll(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return qz::load_be64(b);
}

void CDataUtils::genRandString(char* buf, int n) { rand_hex(buf, n); }

void CDataUtils::genRandHexString(char* buf, int n) { rand_hex(buf, n); }

void* CDataUtils::allocRawMem(uint32_t n) {
  if (n >= kQzRawMemLimit) return nullptr;
  auto* block = static_cast<uint8_t*>(QZ_MALLOC(kQzRawHeaderLen + n));
  if (block == nullptr) return nullptr;
  // Sets only the first 8 of the 36 header bytes.
  initRawHeader(block);
  return block + kQzRawHeaderLen;
}

void CDataUtils::initRawHeader(void* header) {
  if (header) std::memcpy(header, kRawTag, sizeof(kRawTag));
}

bool CDataUtils::isRawMem(const void* p) {
  if (p == nullptr) return false;
  return std::memcmp(static_cast<const uint8_t*>(p) - kQzRawHeaderLen, kRawTag, sizeof(kRawTag)) == 0;
}

bool CDataUtils::FreeRawMem(void* p) {
  // On false the memory is untouched and still belongs to the caller.
  if (!isRawMem(p)) return false;
  free_ex(static_cast<uint8_t*>(p) - kQzRawHeaderLen);
  return true;
}

namespace {

qz_msg_que_node* alloc_node(const void* data, uint32_t len, const qz_sock_addr& addr, bool raw) {
  // dataLen has 16 bits, so a longer length would be stored cut.
  if (len > 0xFFFF) return nullptr;
  uint32_t rawLen = raw ? kQzRawHeaderLen : 0;
  // Node, optional header and data share one block, so a single free releases them. A raw node
  // with 100 data bytes takes 136 bytes after the node.
  auto* node = static_cast<qz_msg_que_node*>(QZ_ZALLOC(sizeof(qz_msg_que_node) + rawLen + len));
  if (node == nullptr) return nullptr;
  node->dataLen = static_cast<uint16_t>(len);
  // Must be set before data() is used, which adds it to find where the bytes go.
  node->rawLen = static_cast<uint16_t>(rawLen);
  node->port = addr.port;
  node->ip = addr.ip;
  if (raw) CDataUtils::initRawHeader(node->raw());
  if (data != nullptr && len > 0) std::memcpy(node->data(), data, len);
  return node;
}

}  // namespace

qz_msg_que_node* CDataUtils::allocMsgQueNode(const void* data, uint32_t len, const qz_sock_addr& addr) {
  return alloc_node(data, len, addr, false);
}

qz_msg_que_node* CDataUtils::allocRawMsgQueNode(const void* data, uint32_t len, const qz_sock_addr& addr) {
  return alloc_node(data, len, addr, true);
}
