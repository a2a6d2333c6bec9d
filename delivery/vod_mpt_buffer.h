// The player buffer of an MPT item (solution 1): one media file played as a single ".mp4"
// resource and fetched as a row of fixed-size blocks. Blocks are deciphered with the key
// stream at their place in the file and handed out whole, once; every ".mp4" request is a
// seek, and the engine's new request clears the buffer.
#pragma once

#include "delivery/chan_block_key.h"
#include "delivery/chan_buffer_base.h"

class CVodMptBuffer : public ChanBufferBase {
 public:
  static constexpr uint32_t kMaxRetired = 4;

  CVodMptBuffer(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, uint32_t blockLen,
                uint64_t totalLen, uint8_t bkIdMap);
  ~CVodMptBuffer() override;

  uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) override;
  int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
           uint32_t total, uint32_t, int requestId, uint8_t& ready) override;
  // The whole block with the asked id (the caller skips to its position in it); the total
  // is the file's length on every call.
  const uint8_t* pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                     uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                     int& requestId, DataPin* pin) override;
  void procNewRequest(int requestId) override;
  void setAesKey(const char* keyText) override;
  void getChanMetric(uint64_t, CChanMetric&) override {}
  uint64_t getResTotalLen() override { return resTotalLen; }
  uint8_t needDrag(uint16_t, uint32_t) override { return 1; }
  uint32_t getProxyCachedMs() override;
  uint32_t getBlockLen() override { return blockLen; }

  const uint8_t* decryptBlock(uint32_t blockId, uint32_t offset, const uint8_t* data, uint32_t len);
  void removeOldTirnBlock(uint8_t force);

 private:
  Qz_List<ChanBlock> blocks;
  Qz_List<ChanBlock> retired;
  uint32_t requestId;
  ChanBlockKey* key;
  uint32_t blockLen;
  uint64_t resTotalLen;
};
