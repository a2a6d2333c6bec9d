// The player buffer of a plain RPD item (solution 6): HLS segments that are one block each,
// listed by the item's plain RPD playlist. Blocks are deciphered per block, handed out from
// the asked position, and retired once handed out whole or passed by the player; the drag
// window turns a seek into a new download request.
#pragma once

#include "delivery/chan_block_key.h"
#include "delivery/chan_buffer_base.h"

class PlainRPDPlaylist;

class CVodPrpdBuffer : public ChanBufferBase {
 public:
  static constexpr uint32_t kMaxRetired = 2;

  CVodPrpdBuffer(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, uint8_t bkIdMap);
  ~CVodPrpdBuffer() override;

  uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) override;
  int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
           uint32_t total, uint32_t, int requestId, uint8_t& ready) override;
  // Takes the item's plain playlist (another kind is refused and deleted).
  int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) override;
  // Data pops take the segment `tsIdx` from `offset` on.
  const uint8_t* pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                     uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                     int& requestId, DataPin* pin) override;
  void procNewRequest(int requestId) override;
  void setAesKey(const char* keyText) override;
  void getChanMetric(uint64_t, CChanMetric&) override {}
  uint8_t needDrag(uint16_t track, uint32_t id) override;
  uint32_t getProxyCachedMs() override;

  const uint8_t* decryptBlock(uint32_t blockId, uint32_t offset, const uint8_t* data, uint32_t len);
  void removeOldTirnBlock(uint8_t force);

 private:
  PlainRPDPlaylist* plainRpd;
  Qz_List<ChanBlock> blocks;
  Qz_List<ChanBlock> retired;
  uint32_t requestId;
  ChanBlockKey* key;
  uint32_t lastDragId;
  uint32_t nextTs;
  uint8_t* indexText;  // pinned copy of the playlist's HLS text
  uint32_t indexLen;
};
