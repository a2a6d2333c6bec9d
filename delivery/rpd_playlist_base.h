// The RPD text playlist: the part shared by the DRM kind (RPDPlaylist: tracks, inits, keys,
// segments) and the plain kind (PlainRPDPlaylist: tracks and one list of segments).
#pragma once

#include <cstdint>
#include <new>

#include "delivery/rpd_records.h"
#include "runtime/alloc.h"
#include "runtime/qz_list.h"

class StringBuilder;

// Tag and attribute texts; case-sensitive.
struct RpdConstants {
  static constexpr const char* HEADER = "HEADER:";
  static constexpr const char* TRACK_INF = "TRACK-INF:";
  static constexpr const char* INIT = "INIT:";
  static constexpr const char* INIT_INF = "INIT-INF:";
  static constexpr const char* KEY = "KEY:";
  static constexpr const char* SEGMENT = "SEGMENT:";
  static constexpr const char* SEGMENT_INF = "SEGMENT-INF:";
  static constexpr const char* VERSION = "VERSION";
  static constexpr const char* TARGET_DURATION = "TARGETDURATION";
  static constexpr const char* SEQUENCE = "SEQUENCE";
  static constexpr const char* STREAM_HASH = "SH";
  static constexpr const char* TIMESTAMP = "TS";
  static constexpr const char* KEY_METHOD = "METHOD";
  static constexpr const char* KEYID = "KEYID";
  static constexpr const char* KEYIV = "IV";
  static constexpr const char* KEYWV = "WV";
  static constexpr const char* ID = "ID";
  static constexpr const char* TYPE = "TYPE";
  static constexpr const char* PLAY_TYPE = "TYPE";
  static constexpr const char* BANDWIDTH = "BANDWIDTH";
  static constexpr const char* CODECS = "CODECS";
  static constexpr const char* RESOLUTION = "RESOLUTION";
  static constexpr const char* FRAME_RATE = "FRAME-RATE";
  static constexpr const char* LANGUAGE = "LANGUAGE";
  static constexpr const char* CHANNELS = "CHANNELS";
  static constexpr const char* SAMPLE_RATE = "SAMPLE-RATE";
  static constexpr const char* URI = "URI";
  static constexpr const char* X = "X";
  static constexpr const char* RANGE = "RANGE";
  static constexpr const char* DURATION = "DURATION";
  static constexpr const char* STARTTIME = "STARTTIME";
  static constexpr const char* KEYFRAME = "KEYFRAME";
};

class RPDPlaylistBase {
 public:
  static constexpr unsigned char kKindDrm = 1;
  static constexpr unsigned char kKindPlain = 2;

  explicit RPDPlaylistBase(unsigned char kind);
  virtual ~RPDPlaylistBase();
  RPDPlaylistBase(const RPDPlaylistBase&) = delete;
  RPDPlaylistBase& operator=(const RPDPlaylistBase&) = delete;

  // Reads an RPD text (len 0: up to the NUL); 0 for a null or empty text, else 1.
  virtual int parse(const char* text, int len);
  // Debugging aids: format the playlist and discard the result.
  virtual void displayRPD();
  virtual void displaySummary();
  // The player-side writers.
  virtual void generateM3u8(unsigned char brand, char* name);
  virtual void generateDrmMpd(unsigned char brand, char* name);
  // Merges a refreshed live playlist into this one; src stays the caller's to delete.
  virtual void merge(RPDPlaylistBase* src, unsigned char& changed, unsigned char force);
  virtual uint32_t getTotalSegmentNum();
  virtual uint32_t getTotalBlockNum();
  // VOD: numbers every block from 0 in list order.
  virtual void updateVodAllTsIdx();

  // Line readers: each takes the text after the line's tag and the line's end.
  void parseHeader(const char* p, const char* end);
  // Appends the tracks of a TRACK-INF line; answers how many were added.
  int parseTrackerInf(const char* p, const char* end);
  RPDTrack* parseTracker(const char* p, const char* end);
  RPDInit* parseInit(const char* p, const char* end);
  void parseInitInf(RPDInit* init, const char* p, const char* end);
  RPDKey* parseKey(const char* p, const char* end);
  RPDSegment* parseSegment(const char* p, const char* end);
  void parseSegmentInf(RPDSegment* segment, const char* p, const char* end);
  RPDInf* parseInf(const char* p, const char* end);

  // The unsigned number after the last '_' of the URI (from its start without one); the
  // first scans forward, the second backward from the end.
  static uint32_t getTsidx(const char* uri, const char* end);
  static uint32_t getTsIdxFromUri(const char* uri, const char* end);
  // After the last '.' of the URI (the URI itself without one).
  static const char* getUriSuffix(const char* uri, uint32_t len);
  // Copies the text before the URI's last '.' (at most outLen - 1 characters, terminated);
  // its length.
  static uint32_t getUriPrefix(const char* uri, uint32_t len, char* out, uint32_t outLen);
  // A Widevine pssh box for a 16-byte key id (protection scheme cbcs): a new 56-byte
  // mallocEx buffer in `out`, 56 in `outLen`; 0 when memory is short, else 1.
  static int generateIrdetoWidevinePssh(const unsigned char* keyId, unsigned char** out, unsigned* outLen);
  // Writes v big-endian; the position after it.
  static unsigned char* appendInt32(unsigned char* p, unsigned v);
  // Deep copy: 1 done, 0 when the source is null or memory is short.
  static int copyRpdKey(RPDKey*& dst, RPDKey*& src);

  // Release functions: free the record with everything it owns and null the pointer.
  static void free_mem_track(RPDTrack*& track);
  static void free_mem_gop_pos(RPDGopPos*& pos);
  static void free_mem_inf(RPDInf*& inf);
  static void free_mem_key(RPDKey*& key);
  static void free_mem_segment(RPDSegment*& segment);
  static void free_mem_init(RPDInit*& init);

  // The canonical lines of the header and the tracks.
  void formatHeader(StringBuilder& out) const;
  void formatSegment(StringBuilder& out, RPDSegment* segment) const;

  uint16_t version;
  uint16_t targetDuration;  // whole seconds
  uint32_t sequence;        // after a trim or repair: the TS index of the first segment
  uint32_t streamHash;      // the stream id: a change means a new stream
  uint32_t timestamp;
  uint8_t isVod;
  Qz_List<RPDTrack> tracks;
  uint8_t kind;

 protected:
  void freeTracks();
};

// A new zeroed heap record (mallocEx), or null.
template <class T>
T* rpd_new_record() {
  void* mem = QZ_ZALLOC(sizeof(T));
  return mem ? new (mem) T() : nullptr;
}
