// Per MPQ channel: the standard HLS playlist rewritten for the player, and which blocks make
// up each of its TS files.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delivery/res_type.h"
#include "runtime/critical_section.h"
#include "runtime/qz_list.h"

class vs_vector;

// One TS file.
struct ChanTsBlock : qz_list_node {
  uint32_t tsIdx;         // ordinal of its #EXTINF
  uint32_t lastBlockId;   // largest block id recorded for it
  uint32_t tsSize;        // the file's size in bytes
  float duration;         // seconds
  uint32_t firstBlockId;  // the block id that created the record
  vs_vector* blockIds;    // owned, u32 items
};

struct MpqBlockMapChan : qz_list_node {
  int chanId;
  uint32_t resType;
  uint32_t blockCount;  // block ids recorded
  uint32_t tsCount;
  Qz_List<ChanTsBlock> tsList;
  char* standardM3u8;  // heap text
  uint32_t standardLen;
  // Lookups that stay cheap on an index of many files: the records by TS ordinal, and in
  // list order with the largest last block id up to each (rebuilt when stale).
  std::unordered_map<uint32_t, ChanTsBlock*> byTsIdx;
  std::vector<ChanTsBlock*> inOrder;
  std::vector<uint32_t> reach;
  bool reachStale = true;
};

class CVodMpqTsBlockMap {
 public:
  CVodMpqTsBlockMap();
  ~CVodMpqTsBlockMap();
  CVodMpqTsBlockMap(const CVodMpqTsBlockMap&) = delete;
  CVodMpqTsBlockMap& operator=(const CVodMpqTsBlockMap&) = delete;

  void init(int chanId, RES_TYPE type);
  void close(int chanId);

  // Rewrites the channel's MPQ index into the standard playlist and records its blocks.
  int addBlockIdFromMpqM3u8(int chanId, const char* text, unsigned len);
  int addBlockId(int chanId, unsigned tsIdx, unsigned tsSize, float duration, unsigned blockId,
                 unsigned firstBlockId);
  // Duration (the number after ':') and size (the integer after the first ','; 0 without).
  static int parse(const char* extinfLine, unsigned& tsSize, float& duration);
  static int parse(const char* line, const char* end, unsigned& tsSize, float& duration);

  // The standard text, owned by the map: valid until the next rewrite or close, which
  // another thread may run at any time. So it is given only to a caller that holds the
  // map's lock (lock() ... unlock()) while it reads the text; any other caller gets null.
  const char* getStandardM3u8(int chanId, unsigned& len);
  // A copy of the standard text taken under the lock, for every other caller; the caller
  // frees it with free_ex. Null when the channel has none.
  char* copyStandardM3u8(int chanId, unsigned& len);
  // First block of a TS file, or -1.
  int getFirstBlockId(int chanId, unsigned tsIdx);
  // The TS file of a block: the first record whose last block id reaches it. 1 when found;
  // otherwise tsIdx = blockId, tsSize = 0, firstBlockId = -1 (all bits).
  int getTsIdx(int chanId, unsigned blockId, unsigned& tsIdx, unsigned& tsSize, unsigned& firstBlockId);

  // The lock of every lookup; a caller holds it around getStandardM3u8 and its reading.
  void lock();
  void unlock();
  int lock_try(const char* who, unsigned ms);
  static void free_mem_chan_ts_block(ChanTsBlock*& block);

 private:
  bool heldByCaller() const { return holder_.load() == std::this_thread::get_id(); }

  MpqBlockMapChan* find(int chanId);
  static void freeChan(MpqBlockMapChan*& chan);

  critical_section lock_;
  std::atomic<std::thread::id> holder_;  // the thread inside lock() ... unlock()
  unsigned holdDepth_;                   // its nesting, changed under lock_ only
  uint32_t chanCount;
  Qz_List<MpqBlockMapChan> chans;
};
