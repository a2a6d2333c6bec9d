// Per VOD channel: the file names of its index to block ordinals and back.
#pragma once

#include <cstdint>

#include "delivery/res_type.h"
#include "runtime/critical_section.h"
#include "runtime/qz_list.h"

class CIndexTrie;

struct ChanTrie : qz_list_node {
  int chanId;
  uint32_t resType;
  uint8_t solution;  // the channel's solution type 1 to 8
  CIndexTrie* trie;  // owned
};

class CIndexFilenameIdMap {
 public:
  // Kind bytes of the names.
  static constexpr uint8_t kKindSegment = 2;
  static constexpr uint8_t kKindInit = 4;

  CIndexFilenameIdMap();
  ~CIndexFilenameIdMap();
  CIndexFilenameIdMap(const CIndexFilenameIdMap&) = delete;
  CIndexFilenameIdMap& operator=(const CIndexFilenameIdMap&) = delete;

  // A channel entry whose trie holds ids 0 to fileCount - 1.
  void init(int chanId, RES_TYPE type, unsigned char solution, unsigned fileCount);
  // Fills the channel's names from its index text (len 0: up to the NUL); 1 or 0.
  int addFromIndex(int chanId, const char* text, unsigned len);
  int addFromMptIndex(ChanTrie* chan, const char* text, unsigned len);
  int addFromM3u8Index(ChanTrie* chan, const char* text, unsigned len);
  int addFromRpdIndex(ChanTrie* chan, const char* text, unsigned len);

  // Both outputs all bits set unless the name is found; an MPQ channel (solution 2) walks
  // the name without its last three characters (the ".ts" of the standard playlist).
  void getId(int chanId, const char* name, unsigned& id, unsigned& value);
  // The name stored for an id and its kind; null when there is none. The text is a copy
  // taken under the lock and held per calling thread: it stays valid, whatever other
  // threads close, until this thread's next getFilename.
  const char* getFilename(int chanId, unsigned id, unsigned char& kind);
  // 255 for a channel without an entry.
  unsigned char getResType(int chanId);

  void close(int chanId);
  void lock();
  void unlock();
  // 0 when taken within `ms`.
  int lock_try(const char* who, unsigned ms);

 private:
  ChanTrie* find(int chanId);
  static int addName(ChanTrie* chan, const char* line, const char* end, uint32_t id, uint32_t value,
                     uint8_t kind);

  critical_section lock_;
  uint32_t chanCount;
  Qz_List<ChanTrie> chans;
};
