// Byte helpers: hexadecimal texts both ways, 64-bit byte-order swaps, bounded comparison,
// random identity texts, and tagged raw-memory blocks with message-queue nodes.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the header in front of a raw-memory block's bytes.
constexpr uint32_t kQzRawHeaderLen = 36;
// Raw-memory blocks are refused from this size up.
constexpr uint32_t kQzRawMemLimit = 1472;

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
};
