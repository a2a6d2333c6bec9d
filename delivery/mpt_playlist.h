// Readers of the MPT text (one file cut into fixed-size slices) and the MPQ text (a list of
// TS files, each stored as one or more blocks).
#pragma once

#include <cstdint>

#include "runtime/qz_pool.h"

class StringBuilder;

// Tag texts; case-sensitive prefixes.
struct MptConstants {
  static constexpr const char* EX_PREFIX = "#EXT";
  static constexpr const char* COMMENT_PREFIX = "#";
  static constexpr const char* EXTMPT = "#EXTMPT";
  static constexpr const char* EXTINF_HASH = "#EXTINF-HASH";
  static constexpr const char* EXTINF = "#EXTINF";
  static constexpr const char* EXT_X_ENDLIST = "#EXT-X-ENDLIST";
  static constexpr const char* EXT_PROTOCOL = "#EXT-PROTOCOL";
  static constexpr const char* EXT_X_VERSION = "#EXT-X-VERSION";
  static constexpr const char* EXT_X_SIZE = "#EXT-X-SIZE";
  static constexpr const char* EXT_X_SOURCE = "#EXT-X-SOURCE";
  static constexpr const char* EXT_X_EXTRA = "#EXT-X-EXTRA";
  static constexpr const char* EXT_X_SERVER_TRACKER = "#EXT-X-SERVER-TRACKER";
  static constexpr const char* EXT_X_SERVER_PM = "#EXT-X-SERVER-PM";
  static constexpr const char* EXT_X_MD5 = "#EXT-X-MD5";
  static constexpr const char* EXT_X_SHA1 = "#EXT-X-SHA1";
  static constexpr const char* EXT_X_ALIAS_URL = "#EXT-X-ALIAS-URL";
  static constexpr const char* EXT_X_CLOUD_INFO = "#EXT-X-CLOUD-INFO";
};

struct MpqConstants : MptConstants {
  static constexpr const char* EXT_X_VIDEO_INF = "#EXT-X-VIDEO-INF";
  static constexpr const char* EXT_X_AUDIO_INF = "#EXT-X-AUDIO-INF";
  static constexpr const char* EXT_X_MEDIA_SEQUENCE = "#EXT-X-MEDIA-SEQUENCE";
  static constexpr const char* EXT_X_TARGETDURATION = "#EXT-X-TARGETDURATION";
};

struct MptSummary {
  static constexpr uint16_t kVersionUnset = 0xFFFF;

  char protocol[6];
  uint16_t version;      // kVersionUnset until read
  uint64_t size;         // total bytes of the item; 0 unset
  char source[32];
  char extra[32];
  char* trackerServer;   // arena texts, null unset
  char* pmServer;
  char md5[33];
  char sha1[41];
  char* aliasUrl;
  char* cloudInfo;
  StringBuilder* urlBuilder;  // owned: the last text made by getCompletePmUrl
  uint32_t sliceSize;         // MPT: bytes per slice
  uint32_t lastSliceSize;     // bytes of the last slice
  uint32_t sliceCount;        // MPT: slices of the item; MPQ: URI lines

  MptSummary();
};
using MpqSummary = MptSummary;

// What the two readers share: the summary, the arena and the tag readers.
class MptReaderBase {
 public:
  MptReaderBase();
  ~MptReaderBase();
  MptReaderBase(const MptReaderBase&) = delete;
  MptReaderBase& operator=(const MptReaderBase&) = delete;

  bool checkFirstLine(const char* line, const char* end);
  // The value after the first ':' up to a CR or the line end, cut to size - 1 characters.
  void parseStringTag(char* dst, unsigned size, const char* line, const char* end);
  uint32_t parseNumberTag(const char* line, const char* end, unsigned scale);
  // 64-bit decimal or "0x" hexadecimal; -1 (all bits) when the line has no ':'.
  uint64_t parseSizeTag(const char* line, const char* end);
  // The number after the last '_' of the URI, -1 when there is none.
  int64_t getSliceIdxFromUri(const char* uri, const char* end);
  // URL of slice idx: aliasUrl, "/first/last/seg-n-v1-a1.pdf.pdf?", cloudInfo; null past
  // the last slice. Valid until the next call or the destructor.
  const char* getCompletePmUrl(unsigned idx);

  MptSummary summary;
  qz_pool_t pool;

 protected:
  // Reads one header tag common to both kinds; 1 read or skipped, 0 no match, -1 a repeated
  // "once" tag (the reading ends with success).
  int parseCommonTag(const char* line, const char* end);
  // The value of a tag as a new arena text.
  char* arenaValue(const char* line, const char* end);
};

class MptPlaylist : public MptReaderBase {
 public:
  // False only when a URI line comes before the header line.
  bool parse(const char* text, unsigned len);
  void parseExtInf(const char* line, const char* end);
};

class MpqPlaylist : public MptReaderBase {
 public:
  bool parse(const char* text, unsigned len);
  void parseExtInf(const char* line, const char* end) { (void)line, (void)end; }
};
