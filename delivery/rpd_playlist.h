// The DRM kind of RPD playlist: tracks, inits with their segments, and keys.
#pragma once

#include <cstdint>

#include "delivery/rpd_playlist_base.h"
#include "delivery/rpd_writer_cache.h"

class RPDPlaylist : public RPDPlaylistBase {
 public:
  // Segments a live playlist keeps after a merge.
  static constexpr uint32_t kLiveWindow = 6;

  explicit RPDPlaylist(unsigned char kind);
  ~RPDPlaylist() override;

  int parse(const char* text, int len) override;
  void displayRPD() override;
  void displaySummary() override;
  void merge(RPDPlaylistBase* src, unsigned char& changed, unsigned char force) override;
  uint32_t getTotalSegmentNum() override;
  uint32_t getTotalBlockNum() override;
  void updateVodAllTsIdx() override;
  // The player-side writers (HLS master and media playlists, DASH manifests).
  void generateM3u8(unsigned char brand, char* name) override;
  void generateDrmMpd(unsigned char brand, char* name) override;
  void generateLiveDrmMpd(DrmMpdNode* node, unsigned char brand, char* name);
  void generateVodDrmMpd(DrmMpdNode* node, unsigned char brand, char* name);
  // Seconds of the init's segments for the first track of that type; 0 for a null init.
  double getPeriodDuration(RPDInit* init, unsigned char type);
  // A Period's length: its video's, or its audio's when it has no video.
  double periodSeconds(RPDInit* init);

  // Lookups: the first match in list order, null when absent.
  Qz_List<RPDInf>* getInitInf(uint32_t id);
  const char* getInitUri(uint32_t id);
  RPDSegment* getSegment(uint32_t id);
  Qz_List<RPDInf>* getSegmentInf(uint32_t id);
  const char* getSegmentUri(uint32_t id);
  Qz_List<RPDInf>* getSegmentInf(uint32_t initId, uint32_t segId);

  void setInitBlockReady(uint32_t id);
  void setSegmentFirstKeyFrameReady(uint32_t id);
  void setSegmentBlockReady(uint32_t id);
  void removeFailedSegment(uint32_t id);
  void updateHeadSequence();

  // The playlist in its canonical RPD lines (what displayRPD formats and discards).
  void formatRPD(StringBuilder& out);

  uint8_t pendingDiscontinuity;
  uint32_t failedTsIdx;
  Qz_List<RPDInit> inits;
  DrmMpdCache* mpd;
  DrmM3u8Cache* m3u8;
  uint8_t firstReadySeen;

 private:
  void freeInits();
  // Removes the first segment of the first init that has one (and that init when left
  // empty); answers the removed segment, unlinked, or null.
  RPDSegment* popFrontSegment();
};
