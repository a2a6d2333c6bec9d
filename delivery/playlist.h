// HLS media playlist reader: a header record and the segments with their TS indexes.
#pragma once

#include <cstdint>

#include "runtime/qz_list.h"
#include "runtime/qz_pool.h"

// Tag texts of HLS playlists; matching is by prefix, case-sensitive.
struct M3uConstants {
  static constexpr const char* EX_PREFIX = "#EXT";
  static constexpr const char* COMMENT_PREFIX = "#";
  static constexpr const char* EXTM3U = "#EXTM3U";
  static constexpr const char* EXTINF = "#EXTINF";
  static constexpr const char* EXT_X_TARGET_DURATION = "#EXT-X-TARGETDURATION";
  static constexpr const char* EXT_X_MEDIA_SEQUENCE = "#EXT-X-MEDIA-SEQUENCE";
  static constexpr const char* EXT_X_PROGRAM_DATE_TIME = "#EXT-X-PROGRAM-DATE-TIME";
  static constexpr const char* EXT_X_ENDLIST = "#EXT-X-ENDLIST";
  static constexpr const char* EXT_X_DISCONTINUITY = "#EXT-X-DISCONTINUITY";
  static constexpr const char* EXT_X_KEY = "#EXT-X-KEY";
  static constexpr const char* EXT_X_VERSION = "#EXT-X-VERSION";
  static constexpr const char* EXT_X_MAP = "#EXT-X-MAP";
  static constexpr const char* X_EXTRA = "#X-EXTRA";
  static constexpr const char* EXT_X_STREAM_INF = "#EXT-X-STREAM-INF";
  static constexpr const char* EXT_X_ALLOW_CACHE = "#EXT-X-ALLOW-CACHE";
  static constexpr const char* EXT_X_AUDIO_INF = "#EXT-X-AUDIO-INF";
  static constexpr const char* EXT_X_VIDEO_INF = "#EXT-X-VIDEO-INF";
};

class Playlist;

// One segment; a zeroed record from the playlist's arena.
struct Element : qz_list_node {
  Playlist* owner;
  char* uri;          // trimmed URI line, NUL-terminated, in the arena
  uint32_t duration;  // tenths of a second; 0 without #EXTINF
  uint32_t tsIdx;     // never 0 for a listed element

  void reset();
};

struct Summary {
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;

  uint32_t mediaSequence;    // kUnset until read
  uint32_t targetDuration;   // tenths of a second, kUnset until read
  uint32_t programDateTime;  // epoch seconds, or the plain number given
  uint32_t extraStreamId;    // second number of #X-EXTRA
  uint32_t extraTimestamp;   // first number of #X-EXTRA

  Summary();
};

class Playlist {
 public:
  Playlist();
  ~Playlist();
  Playlist(const Playlist&) = delete;
  Playlist& operator=(const Playlist&) = delete;

  // Reads at most `len` bytes (0: up to the NUL) of a NUL-terminated text. False when a URI
  // line comes before any "#EXT" line or memory runs out; true otherwise, also when a
  // repeated target duration or media sequence ended the reading early.
  bool parse(const char* text, unsigned len);

  // The tag readers; each takes a trimmed line and its end.
  bool checkFirstLine(const char* line, const char* end);
  void parseExtInf(const char* line, const char* end);
  // The tag's number times `scale` (1: unsigned integer; 10: decimal tenths, truncated).
  uint32_t parseNumberTag(const char* line, const char* end, unsigned scale);
  uint32_t parseDate(const char* line, const char* end);
  void parseStream(const char* line, const char* end, uint32_t& timestamp, uint32_t& streamId);
  // The number after the last '_' before the last "ts" of the URI; 0 when there is none.
  static uint32_t get_ts_idx_from_uri(const char* line, const char* end);

  Summary summary;
  Qz_List<Element> elements;  // oldest first
  qz_pool_t pool;             // every element and text lives here
  Element* current;           // being filled; joins `elements` at its URI line

 private:
  Element* newElement();
};
