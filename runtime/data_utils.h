// Byte helpers: hexadecimal texts both ways, 64-bit byte-order swaps, bounded comparison,
// random identity texts, and tagged raw-memory blocks with message-queue nodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qz_list.h"

// Length of the header in front of a raw-memory block's bytes.
constexpr uint32_t kQzRawHeaderLen = 36;
// Raw-memory blocks are refused from this size up.
constexpr uint32_t kQzRawMemLimit = 1472;

struct qz_sock_addr;

// A queued datagram: links, lengths and the address, then (raw form) the 36-byte raw header
// and the data bytes. Allocated zero-filled by allocMsgQueNode; freed with free_ex.
struct qz_msg_que_node : qz_list_node {
  uint16_t dataLen;
  uint16_t rawLen;  // 0, or 36 in the raw form
  uint16_t port;
  uint32_t ip;
  // The raw header (raw form) and the data follow the node.
  uint8_t* raw() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint8_t* data() { return raw() + rawLen; }
};

class CDataUtils {
 public:
  CDataUtils() = delete;

  // n bytes at a + aPos against b + bPos; false when a non-zero limit is below pos + n.
  static bool compareArray(const uint8_t* a, int aPos, const uint8_t* b, int bPos, int n,
                           int aLimit, int bLimit = 0);
  // Two digits per byte, NUL-terminated (buf: 2 len + 1 bytes); returns buf.
  static char* bytesToHexString(const uint8_t* data, int len, char* buf, bool upper);
  // Pairs of hexadecimal digits into bytes until another character or 2 len digits; len in:
  // room, out: bytes written. Returns where reading stopped.
  static const char* hexStringToBytes(const char* text, uint8_t* buf, int& len);
  // The same for callers that need no count back.
  static const char* hexStringToBytes(const char* text, uint8_t* buf, size_t room);
  // Optional '-', optional "0x", hexadecimal digits; 0 for null or empty.
  static int64_t hexStringToLong(const char* text);
  // Six hexadecimal groups split by ':' or '-' into buf[0..5]; returns the 48-bit value.
  static uint64_t macToBytes(const char* text, uint8_t* buf);
  // Host to network (big-endian) order and back.
  static uint64_t llhtonll(uint64_t v);
  static uint64_t llntohll(uint64_t v);
  // n characters of "0123456789ABCDEF" from the system's CSPRNG, no terminator.
  static void genRandString(char* buf, int n);
  static void genRandHexString(char* buf, int n);

  // Raw memory: a 36-byte header with the kind tag, then n caller bytes. Returns the
  // bytes' address; null when n >= 1472 or memory is exhausted.
  static void* allocRawMem(uint32_t n);
  static void initRawHeader(void* header);
  // Whether the 8 bytes 36 bytes before p hold the tag. p must come from allocRawMem or
  // have 36 readable bytes before it.
  static bool isRawMem(const void* p);
  static bool FreeRawMem(void* p);

  // A new zero-filled node with a copy of len data bytes (when data is given) and the
  // address; the raw form adds the 36-byte raw header. Null for len above 65,535 or no
  // memory. Freed with free_ex.
  static qz_msg_que_node* allocMsgQueNode(const void* data, uint32_t len, const qz_sock_addr& addr);
  static qz_msg_que_node* allocRawMsgQueNode(const void* data, uint32_t len, const qz_sock_addr& addr);
};
