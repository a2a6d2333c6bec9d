#include "runtime/log_message.h"

#include "runtime/p2p_utils.h"
#include "runtime/pkg_writer.h"

bool LogMessage::craft(qz_pkg_writer& writer, Variant variant, uint32_t R, uint32_t message_id, const uint8_t* account,
                       uint32_t sequence, uint16_t version, uint32_t text_length) {
  writer.put_u32(R);
  writer.put_u32(kMagic);
  writer.put_u32(kFixed);
  writer.put_u32(variant == kVod ? kVodMessageId : message_id);
  writer.put_bytes(account, kAccountSize);
  writer.put_u32(sequence);
  if (variant == kVod) {
    writer.put_u32(text_length);
  } else {
    if (text_length > 0xFFFF) writer.error = 1;
    writer.put_u16(version);
    writer.put_u16(uint16_t(text_length));
  }
  return writer.ok();
}

uint32_t LogMessage::CMsgHB::craft(uint8_t* buffer, uint32_t capacity, Variant variant, uint32_t R,
                                   uint32_t message_id, const uint8_t* account, uint32_t sequence, uint16_t version,
                                   const char* text, uint32_t text_length) {
  if (buffer == nullptr || text == nullptr || text_length == 0) return 0;
  if (text_length > capacity || capacity - text_length < kHeaderSize) return 0;
  qz_pkg_writer writer(buffer, kHeaderSize + text_length);
  if (!LogMessage::craft(writer, variant, R, message_id, account, sequence, version, text_length)) return 0;
  // The length counts the terminator: the text goes out NUL-terminated whatever follows it.
  writer.put_bytes(text, text_length - 1);
  writer.put_u8(0);
  uint32_t length = writer.result();
  if (length == 0) return 0;
  P2PUtils::randDatOrd(R, buffer + 4, kHeaderSize - 4);
  return length;
}
