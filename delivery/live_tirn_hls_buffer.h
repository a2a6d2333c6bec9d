// The player buffer of a live channel with a plain HLS media playlist (solution 3): the
// publisher pushes the playlist text the player is to see and the TS segments, each one
// block numbered by its TS index, in pieces as they arrive. Pops hand out a segment's
// bytes from the asked position; a block whose bytes have all gone out is retired, and
// dropped once two newer blocks were retired after it. A block the player's playlist no
// longer lists is retired too, read or not, so the buffer holds a bounded window whatever
// the player does. The player sees the playlist only up to the segment still arriving, and
// only once it holds a lead of whole segments: a player starts a few segments behind the
// end of its playlist, and one that started at the live edge would read into the held-back
// tail of the newest segment and stall at the next late index. The lead is shown once the
// segment after it arrives too: VLC plays a fixed time behind the end of the first text it
// is shown, and shown two whole segments alone it plays at their edge and rebuffers.
#pragma once

#include "delivery/chan_buffer_base.h"

class CLiveTirnHlsBuffer : public ChanBufferBase {
 public:
  static constexpr uint32_t kMaxRetired = 2;

  CLiveTirnHlsBuffer(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, uint8_t bkIdMap);
  ~CLiveTirnHlsBuffer() override;

  uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) override;
  int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
           uint32_t total, uint32_t, int requestId, uint8_t& ready) override;
  int pushTirnM3u8(uint8_t*& text, uint16_t len, uint32_t) override;
  // Data pops take the bytes from `offset` (the player's position in the segment) to the
  // end of what arrived; block id 0 takes the oldest block. A retired block is still
  // found while it is kept.
  const uint8_t* pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                     uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                     int& requestId, DataPin* pin) override;
  void setAesKey(const char*) override {}
  void getChanMetric(uint64_t, CChanMetric&) override {}
  uint32_t getProxyCachedMs() override;
  // Not held, and older than the newest block pushed or the first one the playlist lists.
  uint8_t isBlockPassed(uint32_t blockId) override;
  // Whole segments a player's playlist lists at least: a player starts a few segments
  // behind the end of its playlist, and what it has ahead of the segment still arriving
  // must outlast a late index or segment.
  static constexpr uint32_t kLeadSegments = 2;
  // A player that read everything held is still shown its playlist: the retired blocks,
  // whole, make the lead.
  static_assert(kLeadSegments <= kMaxRetired, "the lead must fit in the retired blocks");

  // The length of the playlist text a player is shown: up to the first listed segment
  // still arriving (included: it comes at the live pace) or still to come (left out); the
  // whole text when it lists no numbered segment. 0 (the index waits, asked again at the
  // server's every pass) while fewer than kLeadSegments listed segments are held whole and
  // more are still to come, or exactly kLeadSegments and the next listed is still to come.
  uint32_t shownLength();

  // Retires consumed blocks from the front; the live buffer always stops at the first
  // block not yet handed out, whatever `force` says.
  void removeOldTirnBlock(uint8_t force);
  // Retires every block older than the playlist's first segment.
  void retireUnlisted();

  uint32_t blockCount() const { return static_cast<uint32_t>(blocks.count); }
  uint32_t retiredCount() const { return static_cast<uint32_t>(retired.count); }

 private:
  enum Listed { kListedWhole, kListedArriving, kListedPassed, kListedAhead };
  Listed listedState(uint32_t tsIdx);

  Qz_List<ChanBlock> blocks;
  Qz_List<ChanBlock> retired;
  uint8_t* m3u8Text;  // pinned area
  uint16_t m3u8Len;
  uint32_t newestBlock;  // 0 while none came
  uint32_t firstListed;  // the TS index of the playlist's first segment, 0 while unknown
};
