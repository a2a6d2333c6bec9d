// The player buffer of an MPQ item (solution 2): HLS segments each made of several
// blocks, mapped through the channel's MPQ block map. The index is the map's standard
// playlist; a block is handed out whole as often as asked; segments the player has moved
// two or more past are retired; the drag window turns a seek into a new download request.
#pragma once

#include "delivery/chan_block_key.h"
#include "delivery/chan_buffer_base.h"

// The blocks of an MPQ segment are buffered block records.
typedef ChanBlock ChanMpqBlock;

struct ChanMpqTs : qz_list_node {
  uint32_t duration;
  uint32_t tsIdx;
  uint32_t tsLen;
  uint8_t consumed;  // the player has moved two or more segments past it
  Qz_List<ChanMpqBlock> blockList;
};

class CVodMpqBuffer : public ChanBufferBase {
 public:
  static constexpr uint32_t kMaxRetired = 2;

  CVodMpqBuffer(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, uint8_t bkIdMap);
  ~CVodMpqBuffer() override;

  uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) override;
  int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
           uint32_t total, uint32_t, int requestId, uint8_t& ready) override;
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
  uint32_t getBlockCount();
  static ChanMpqTs* getMpqTsEmpty();
  static ChanMpqBlock* getMpqBlockEmpty(uint32_t size);
  static void free_mem_mpq_ts(ChanMpqTs*& ts);
  static void free_mem_mpq_block(ChanMpqBlock*& block);

  uint32_t tsCount() const { return static_cast<uint32_t>(tsNodes.count); }

 private:
  ChanMpqTs* findTs(uint32_t tsIdx);
  static void freeNodes(Qz_List<ChanMpqTs>& list);

  Qz_List<ChanMpqTs> tsNodes;
  Qz_List<ChanMpqTs> retired;
  uint32_t requestId;
  ChanBlockKey* key;
  uint32_t nextTs;
  uint8_t* standardText;  // pinned copy of the map's standard playlist
  uint32_t standardLen;
};
