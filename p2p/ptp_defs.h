// Numbers both ends of the piece transfer and the download bookkeeping agree on: piece
// geometry, segment bounds, download tags and download results.
#pragma once

#include <cstdint>

namespace ptp {

constexpr uint32_t kPieceData = 1328;                     // data bytes of every piece but a segment's last
constexpr uint32_t kPieceHead = 72;                       // header and piece fields before the data
constexpr uint32_t kImageSize = kPieceHead + kPieceData;  // one full piece datagram
// At most 20480 pieces to a segment, and no segment of 20 MiB or more: both ends refuse
// the same segments.
constexpr uint32_t kMaxPieces = 0x5000;
constexpr uint32_t kMaxSegmentLen = 0x13fffff;
// Piece index of a serving peer that gives the segment up.
constexpr uint32_t kGiveUpPiece = 0xFFFFFFFF;

// Download tags count from a random start of 1..100 and wrap to 1 after 100000000;
// kPushTag marks pieces pushed without a request and is never handed out.
constexpr uint32_t kPushTag = 99999999;
constexpr uint32_t kTagWrap = 100000000;

enum : uint32_t {
  kResultOk = 0,
  kResultTimeout = 1101,
  kResultRefused = 1104,  // the serving peer does not hold the segment
  kResultNoPeer = 1108,
  kResultServerFailed = 1109,
  kResultTcpSeederFailed = 1110,
  kResultStopped = 0xFFFFFFFF,
};

// Missing-piece lists: at most 160 indexes plain, 640 bytes coded.
constexpr uint32_t kMaxRetryIndexes = 160;
constexpr uint32_t kMaxRetryCoded = 640;

}  // namespace ptp
