// The remote-log datagram: a 36-byte big-endian header, then the line text and its NUL.
//
//   0  u32 masking word R (never masked)        4  u32 magic 0xD56057BB
//   8  u32 1024                                12  u32 message id
//  16  12 bytes account                        28  u32 sequence number
//  32  live: u16 engine version, u16 text length; VOD: u32 text length
//
// Bytes 4 to 35 are masked with R; R = 0 leaves them clear.
#pragma once

#include <cstdint>

struct qz_pkg_writer;

class LogMessage {
 public:
  static constexpr uint32_t kHeaderSize = 36;
  static constexpr uint32_t kMagic = 0xD56057BB;
  static constexpr uint32_t kFixed = 1024;
  static constexpr uint32_t kVodMessageId = 0x000C994C;
  static constexpr uint32_t kAccountSize = 12;

  enum Variant { kLive = 1, kVod = 2 };

  // The fields of one datagram, unmasked.
  struct Fields {
    Variant variant;
    uint32_t R;
    uint32_t magic;
    uint32_t fixed;
    uint32_t message_id;
    uint8_t account[kAccountSize];
    uint32_t sequence;
    uint16_t version;      // 0 in the VOD variant
    uint32_t text_length;  // with the NUL
    const char* text;      // inside the datagram
  };

  // Writes the unmasked header; `text_length` counts the NUL. False when it did not fit.
  static bool craft(qz_pkg_writer& writer, Variant variant, uint32_t R, uint32_t message_id, const uint8_t* account,
                    uint32_t sequence, uint16_t version, uint32_t text_length);

  // Reads a datagram without changing it. False when it is shorter than its header, its
  // magic is wrong, or its text length runs past the datagram or the text lacks its NUL.
  static bool parse(const uint8_t* data, uint32_t length, Fields& out);

  class CMsgHB {
   public:
    // A whole masked datagram in `buffer`: its length, or 0 when it does not fit in
    // `capacity` (or a live text is longer than its 16-bit length field).
    static uint32_t craft(uint8_t* buffer, uint32_t capacity, Variant variant, uint32_t R, uint32_t message_id,
                          const uint8_t* account, uint32_t sequence, uint16_t version, const char* text,
                          uint32_t text_length);
  };
};
