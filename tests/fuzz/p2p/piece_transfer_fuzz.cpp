// Every piece-transfer reader over hostile bytes, after unmasking.
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/ptt_message.h"

// Unmasks a private, exactly sized copy of the input and passes it to each piece-transfer reader
// in turn, whatever type the bytes claim. After a successful parse the last byte of a returned
// range is read, so a length that overruns the datagram becomes a bad access.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::unique_ptr<uint8_t[]> d(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(d.get(), data, size);
  uint32_t n = static_cast<uint32_t>(size);
  PttMessage::cleanOrd(d.get(), n);
  const uint8_t* p = d.get();
  volatile uint8_t s = 0;
  {
    PttMessage::PttPieceRsp::Fields f;
    if (PttMessage::PttPieceRsp::parse(p, n, f) && f.content.len) s = f.content.data[f.content.len - 1];
  }
  {
    PttMessage::PieceRetry::Fields f;
    if (PttMessage::PieceRetry::parse(p, n, f)) {
      vs_stack<unsigned int> st;
      // The piece list is expanded only from fields that parsed, because getPieces works on f and
      // not on the raw datagram.
      PttMessage::PieceRetry::getPieces(f, st);
      if (f.account.len) s = f.account.data[f.account.len - 1];
    }
  }
  {
    PttMessage::PieceRetryEx::Fields f;
    if (PttMessage::PieceRetryEx::parse(p, n, f) && f.codedLen) s = f.coded[f.codedLen - 1];
  }
  {
    PttMessage::PieceSimpleFec::Fields f;
    if (PttMessage::PieceSimpleFec::parse(p, n, f) && f.dataLen) s = f.content[f.dataLen - 1];
  }
  { PttMessage::PieceSyncSubsAcive::Fields f; PttMessage::PieceSyncSubsAcive::parse(p, n, f); }
  { PttMessage::PieceSyncSubsAciveAck::Fields f; PttMessage::PieceSyncSubsAciveAck::parse(p, n, f); }
  (void)s;
  return 0;
}
