// The player-side buffer of one channel in proxy mode. The buffer receivers push what the
// publishers hand them (through the buffer manager, under its lock) and the HTTP proxy
// pops index texts and media for the player. One class per solution type derives from
// this base; the base holds what they share: the block record, the limits, the start-up
// key points with their event queue, and the routines whose shape several buffers share.
//
// Data a pop hands out lies in a pinned area (pinned_area.h): when the caller passes a
// DataPin, the pop pins the area so the bytes stay valid after the lock is released,
// whatever the buffer frees meanwhile.
#pragma once

#include <cstdint>

#include "delivery/event_msg.h"
#include "delivery/pinned_area.h"
#include "runtime/qz_list.h"

class CChanMetric;
class RPDPlaylistBase;
class vs_vector;

// One buffered block: the record and its data area.
struct ChanBlock : qz_list_node {
  uint32_t blockId;
  uint32_t duration;  // from the first push (ms); held, not read
  uint32_t received;  // bytes held
  uint32_t tsIdx;     // the TS the block belongs to
  uint32_t tsLen;     // that TS's total length
  uint32_t recvEnd;   // end of the data held (bytes 0 to recvEnd are present)
  uint32_t readPos;   // bytes already handed out by consuming pops
  uint32_t capacity;  // size of the data area
  uint8_t isInit;     // DRM buffers: a track part of an init
  uint8_t complete;   // the block holds all its data
  uint32_t popCount;
  uint8_t consumed;  // handed out completely (or retired)
  uint8_t* data;     // pinned area of `capacity` bytes
};

// Pop types and push resource types.
enum : uint8_t {
  kPopNone = 0,
  kPopIndex = 1,
  kPopData = 2,
  kPopInit = 3,
};
enum : uint8_t {
  kPushResSegment = 2,
  kPushResInit = 4,
};

class ChanBufferBase {
 public:
  // Solution types.
  enum : uint8_t {
    kSolutionMpt = 1,
    kSolutionMpq = 2,
    kSolutionLiveHls = 3,
    kSolutionLiveDrmHls = 4,
    kSolutionLiveDrmDash = 5,
    kSolutionPlainRpd = 6,
    kSolutionVodDrmHls = 7,
    kSolutionVodDrmDash = 8,
  };
  static constexpr uint32_t kEventKeyPoint = 8198;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  ChanBufferBase(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, uint8_t bkIdMap);
  virtual ~ChanBufferBase();
  ChanBufferBase(const ChanBufferBase&) = delete;
  ChanBufferBase& operator=(const ChanBufferBase&) = delete;

  // 1 when the buffer takes another block, 0 when full.
  virtual uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int);
  // Bytes taken (normally len), 0 on failure, -3 for a DRM init the playlist does not list.
  // `offset` is the position of `data` in the block, `total` the block's full length.
  virtual int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                   uint32_t duration, uint32_t total, uint32_t, int requestId, uint8_t& ready);
  // Takes ownership of the playlist.
  virtual int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed);
  // May take the text (then the caller's pointer becomes null).
  virtual int pushTirnM3u8(uint8_t*& text, uint16_t len, uint32_t);
  // Data of the asked kind, or null. blockId and tsIdx are inputs and outputs; len is the
  // bytes at the result; total the length of the whole resource. `pin`, when given, holds
  // the result's area.
  virtual const uint8_t* pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                             uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                             int& requestId, DataPin* pin);
  virtual void procSwitchStream() {}
  virtual void procNewRequest(int /*requestId*/) {}
  virtual void setAesKey(const char* /*keyText*/) {}
  virtual void updateDrmIndex(vs_vector& /*failedBlocks*/) {}
  virtual void getChanMetric(uint64_t /*refMs*/, CChanMetric& /*metric*/) {}
  virtual uint64_t getResTotalLen() { return 0; }
  virtual uint8_t needDrag(uint16_t /*track*/, uint32_t /*id*/) { return 0; }
  virtual uint32_t getProxyCachedMs() { return 0; }
  virtual uint8_t isBlockExists(uint16_t /*track*/, uint32_t /*blockId*/, uint8_t /*resType*/) { return 0; }
  // 1 when the channel moved past the block: it is not held and will not come any more.
  virtual uint8_t isBlockPassed(uint32_t /*blockId*/) { return 0; }
  virtual void buildStartFastKeypoints(const char* name, uint64_t ms);
  virtual void updatePushStatus(uint32_t blockId, uint32_t tsIdx, uint8_t popType, uint8_t sent, uint8_t finished,
                                const char* name);
  // Delivers the queued events to the host (notify_event_to_player).
  virtual void procHttpProxyEvent();
  // Bytes in one block of the resource when the buffer knows (MPT), else 0.
  virtual uint32_t getBlockLen() { return 0; }

  // Moves the queued events, oldest first, to the back of `out`; the buffer manager
  // delivers them after its lock is released.
  void takeEvents(Qz_List<EventMsg>& out);

  uint32_t getChanId() const { return chanId; }
  uint8_t getSolutionType() const { return solutionType; }
  uint8_t getDownloadTsType() const { return downloadTsType; }
  uint8_t getClosed() const { return closed; }
  void setClosed(uint8_t value) { closed = value; }

  // A block with a data area of `size` bytes, everything else 0; null on failure (logged).
  static ChanBlock* getBlockEmpty(uint32_t size);
  // Drops the block's data area (a pinned holder may keep it) and frees the record.
  static void free_mem_block(ChanBlock*& block);
  static uint32_t getMaxBufferNodeNum() { return 10; }
  static uint32_t getMaxInitNodeNum() { return 5; }
  static int compare_for_find_by_block_id(const void* key, const qz_list_node* block);
  static ChanBlock* findBlock(Qz_List<ChanBlock>& list, uint32_t blockId);
  static void freeBlocks(Qz_List<ChanBlock>& list);

  // The TS of a block: the block itself unless block ids are mapped through the MPQ map.
  void getTsIdx(uint32_t blockId, uint32_t capacity, uint32_t& tsIdx, uint32_t& tsLen, uint32_t& extra);

  // Results of writeBlockPiece.
  static constexpr int kPieceGap = -1;
  // Writes bytes [offset, offset + len) of a block into it. Bytes past the capacity are
  // dropped and bytes already held are not written again, so nothing lands outside the
  // data area and repeated pieces are harmless. A piece that starts beyond the bytes held
  // would leave a hole: it is refused with kPieceGap. Otherwise the count of new bytes.
  static int writeBlockPiece(ChanBlock* block, const uint8_t* data, uint32_t len, uint64_t offset);

 protected:
  // Records a start-up moment once (while `field` is 0) and queues its key point.
  void recordKeyPoint(uint64_t& field, const char* name);
  // The common fill answer for `units` held: 1 below the limit, else 0 with the full line
  // (`kind` names the buffer in it) every 30th time in a row.
  uint8_t answerFill(uint32_t units, uint32_t blockId, const char* kind);
  // The fill check of a block list: with 8 or more blocks the consumed ones are retired
  // first (past blocks not yet handed out with `force`), then answerFill.
  uint8_t checkBlockFill(Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired, uint32_t maxRetired, bool force,
                         uint32_t blockId, const char* kind);
  // Adds a piece to the block with that id in `list`, made with room for the whole block
  // (`total`) when it is missing; `kind` names the buffer in the log lines, `chanLine` the
  // VOD form of the memory line. The bytes taken (len), or 0 when the block could not be
  // had or the piece would leave a hole. `created` tells a new block.
  int pushPiece(Qz_List<ChanBlock>& list, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                uint32_t duration, uint32_t total, const char* kind, bool chanLine, ChanBlock** created);
  // Hands out a block's bytes from `offset` (reporting its id, sizes and total) and marks
  // them handed out; consumed once all its capacity went out. Null when nothing is there
  // past the offset.
  static const uint8_t* handOutFrom(ChanBlock* block, uint32_t offset, uint32_t& blockId, uint32_t& len,
                                    uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                                    DataPin* pin);
  // 1,000 ms for every block not yet consumed.
  static uint32_t unconsumedMs(Qz_List<ChanBlock>& blocks);
  // Moves consumed blocks from the front of `blocks` to `retired` (every consumed one with
  // `force`), freeing the oldest retired ones beyond `maxRetired`.
  static void retireBlocks(Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired, uint32_t maxRetired, bool force);
  // Moves one block from `blocks` to `retired`, freeing the oldest retired ones beyond
  // `maxRetired`.
  static void retireBlock(ChanBlock* block, Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired,
                          uint32_t maxRetired);
  // Hands out a pinned area: the result pointer, with `pin` (when given) holding it.
  static const uint8_t* handOut(const uint8_t* area, uint32_t offset, DataPin* pin);

  uint32_t chanId;
  uint8_t solutionType;
  uint8_t solutionBrand;
  uint8_t fullCount;
  uint8_t bkIdMap;
  uint8_t closed;
  uint8_t downloadTsType;
  uint64_t m3u8RequestMs;
  uint64_t m3u8PushedMs;
  uint64_t dataRequestMs;
  uint64_t dataPushedMs;
  int eventCount;
  Qz_List<EventMsg> events;
};
