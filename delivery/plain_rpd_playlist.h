// The plain kind of RPD playlist: tracks (all of type 3) and one list of segments.
#pragma once

#include <cstdint>

#include "delivery/rpd_playlist_base.h"

class PlainRPDPlaylist : public RPDPlaylistBase {
 public:
  explicit PlainRPDPlaylist(unsigned char kind);
  ~PlainRPDPlaylist() override;

  int parse(const char* text, int len) override;
  void displayRPD() override;
  uint32_t getTotalSegmentNum() override;
  uint32_t getTotalBlockNum() override;
  // The player's HLS media playlist into hlsText (both arguments ignored).
  void generateM3u8(unsigned char brand, char* name) override;

  void formatRPD(StringBuilder& out);

  Qz_List<RPDSegment> segments;
  char* hlsText;  // the HLS writer's cached text
  uint32_t hlsLen;
};
