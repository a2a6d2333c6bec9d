// The common base of the DRM player buffers (live and VOD, served as HLS or DASH). Every
// init and segment arrives as one transfer block holding all tracks back to back; the
// buffer cuts each block into per-track parts by the ranges its RPD playlist gives,
// marks inits and segments ready in the playlist as their data arrives, has the player
// index regenerated, and hands out a track's init, segment or index as often as asked.
#pragma once

#include <cstdint>
#include <vector>

#include "delivery/chan_buffer_base.h"

class RPDPlaylist;
struct RPDInf;

// One track's init and segment parts.
struct ChanTrackBlock : qz_list_node {
  uint16_t trackId;
  uint8_t trackType;  // copied, not read
  Qz_List<ChanBlock> inits;
  Qz_List<ChanBlock> segments;
};

class CDrmBufferBase : public ChanBufferBase {
 public:
  // Reasons for generateIndex.
  static constexpr uint8_t kIndexSegment = 2;
  static constexpr uint8_t kIndexPlaylist = 3;
  static constexpr uint8_t kIndexInit = 4;
  // Timing differences above this are reported as 0.
  static constexpr uint64_t kMaxTimingMs = 65534;

  CDrmBufferBase(uint32_t chanId, uint8_t solution, uint8_t brand, uint8_t downloadTsType, const char* link,
                 uint8_t bkIdMap);
  ~CDrmBufferBase() override;

  uint8_t enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) override;
  int push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
           uint32_t total, uint32_t, int requestId, uint8_t& ready) override;
  int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) override = 0;
  // Index (1), segment (2) or init (3) of a track, from `offset`; DRM blocks are never
  // consumed.
  const uint8_t* pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                     uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                     int& requestId, DataPin* pin) override;
  void setAesKey(const char*) override {}
  void updateDrmIndex(vs_vector& failedBlocks) override;
  void getChanMetric(uint64_t refMs, CChanMetric& metric) override;
  uint32_t getProxyCachedMs() override;
  uint8_t isBlockExists(uint16_t track, uint32_t blockId, uint8_t resType) override;
  virtual void generateIndex(RPDPlaylistBase* playlist, uint8_t reason) = 0;
  // Live: drops the segment parts the playlist no longer lists, read or not.
  virtual void removeOldDrmRpdAndSegment();

  void buildChanTracks(RPDPlaylistBase* playlist);
  // Copies the part of a piece that falls in `part`'s range into the track's block (a new
  // one when `block` is null); the block, or null when it could not be had.
  ChanBlock* copyBlockData(ChanBlock* block, const RPDInf* part, uint32_t blockId, const uint8_t* data, uint32_t len,
                           uint32_t offset, uint32_t duration, uint32_t total, uint8_t isInit);
  void removeOldDrmInit();
  static void free_mem_track_block(ChanTrackBlock*& track);

  RPDPlaylist* playlist() const { return rpd; }
  ChanTrackBlock* findTrack(uint16_t trackId);
  uint32_t trackCount() const { return static_cast<uint32_t>(tracks.count); }

 protected:
  // The index text for a pop, pinned: a copy of the playlist's text made once per index
  // generation, so a reply keeps its text whatever the writers free later.
  const uint8_t* pinnedIndex(uint8_t kind, uint16_t track, const char* text, uint32_t textLen, DataPin* pin);
  // Drops the pinned copies: the writers changed the texts.
  void indexChanged();
  // Writes the index through the subclass and drops the pinned copies.
  void regenerate(uint8_t reason);
  // The text of the newest manifest that names an init, or null.
  const char* newestMpd(uint32_t& len, uint32_t& firstInit, uint32_t& firstSeg);
  const char* mediaText(uint8_t m3u8Type, uint16_t track, uint32_t& len);

  RPDPlaylist* rpd;
  uint32_t lastPlayedSeg;
  char* link;
  Qz_List<ChanTrackBlock> tracks;
  uint32_t lastDragId;
  uint32_t nextSegment;
  uint64_t indexRequestMs;
  uint64_t indexReadyMs;
  uint64_t initRequestMs;
  uint64_t initReadyMs;
  uint64_t segmentRequestMs;
  uint64_t segmentReadyMs;

 private:
  struct PinnedText {
    uint8_t kind;
    uint16_t track;
    uint8_t* area;
    uint32_t len;
  };
  std::vector<PinnedText> pinned_;
  int pushInit(uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration, uint32_t total,
               uint8_t& ready);
  int pushSegment(uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
                  uint32_t total, uint8_t& ready);
  void copyToTracks(const RPDInf* part, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                    uint32_t duration, uint32_t total, uint8_t isInit);
};
