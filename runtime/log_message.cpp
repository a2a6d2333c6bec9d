/*
 * Builds and reads remote-log datagrams. The header is written clear through a bounded writer, the
 * text follows, and the header after its first word is masked last; parse() undoes this on a copy.
 * Both directions use the same masking call, so they depend on it being its own inverse.
 */
#include "runtime/log_message.h"

#include <cstring>

#include "runtime/byte_reader.h"
#include "runtime/p2p_utils.h"
#include "runtime/pkg_writer.h"

bool LogMessage::craft(qz_pkg_writer& writer, Variant variant, uint32_t R, uint32_t message_id, const uint8_t* account,
                       uint32_t sequence, uint16_t version, uint32_t text_length) {
  writer.put_u32(R);
  writer.put_u32(kMagic);
  writer.put_u32(kFixed);
  // parse() tells the two layouts apart by this id alone, so a live message must not use it.
  writer.put_u32(variant == kVod ? kVodMessageId : message_id);
  writer.put_bytes(account, kAccountSize);
  writer.put_u32(sequence);
  if (variant == kVod) {
    writer.put_u32(text_length);
  } else {
    // Flagged before the cast, which would turn 65536 into 0.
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
  // Compared by subtraction, since adding the header to a huge text_length could wrap.
  if (text_length > capacity || capacity - text_length < kHeaderSize) return 0;
  qz_pkg_writer writer(buffer, kHeaderSize + text_length);
  if (!LogMessage::craft(writer, variant, R, message_id, account, sequence, version, text_length)) return 0;
  // The length counts the terminator: the text goes out NUL-terminated whatever follows it.
  writer.put_bytes(text, text_length - 1);
  writer.put_u8(0);
  uint32_t length = writer.result();
  if (length == 0) return 0;
  // R itself stays clear, as the receiver needs it to unmask the rest.
  P2PUtils::randDatOrd(R, buffer + 4, kHeaderSize - 4);
  return length;
}

bool LogMessage::parse(const uint8_t* data, uint32_t length, Fields& out) {
  if (data == nullptr || length < kHeaderSize) return false;
  // Unmasking works in place, so it is done on a copy to leave the caller's datagram unchanged.
  uint8_t header[kHeaderSize];
  std::memcpy(header, data, kHeaderSize);
  qz_byte_reader r(header, kHeaderSize);
  out.R = r.u32();
  P2PUtils::randDatOrd(out.R, header + 4, kHeaderSize - 4);
  out.magic = r.u32();
  out.fixed = r.u32();
  out.message_id = r.u32();
  r.bytes(out.account, kAccountSize);
  out.sequence = r.u32();
  if (out.message_id == kVodMessageId) {
    out.variant = kVod;
    out.version = 0;
    out.text_length = r.u32();
  } else {
    out.variant = kLive;
    out.version = r.u16();
    out.text_length = r.u16();
  }
  if (!r.ok() || out.magic != kMagic) return false;
  uint32_t room = length - kHeaderSize;
  // Bytes after the text are accepted: a 46-byte datagram has room for 10, and a text length of 4
  // passes.
  if (out.text_length == 0 || out.text_length > room) return false;
  // Not a copy: the text is valid as long as the datagram is.
  out.text = reinterpret_cast<const char*>(data + kHeaderSize);
  return out.text[out.text_length - 1] == '\0';
}
