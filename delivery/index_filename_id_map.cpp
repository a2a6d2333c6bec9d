/*
 * Keeps one trie per channel that maps the file names of its playlist to running numbers and back.
 * A channel must be opened with init before addFromIndex can fill its trie, and lookups work until
 * close removes it. The solution number given to init selects the playlist parser and how getId
 * trims names. One lock guards the channel list and the tries, and getFilename hands out a copy so
 * that no trie text is used after the lock is released.
 */
#include "delivery/index_filename_id_map.h"

#include <cstring>
#include <new>

#include "delivery/index_lines.h"
#include "runtime/alloc.h"
#include "runtime/index_trie.h"
#include "runtime/log.h"

CIndexFilenameIdMap::CIndexFilenameIdMap() : chanCount(0) {}

CIndexFilenameIdMap::~CIndexFilenameIdMap() {
  // No lock is taken here, so no other thread may still be using the map.
  while (ChanTrie* c = chans.pop_front()) {
    delete c->trie;
    c->~ChanTrie();
    free_ex(c);
  }
}

// Takes no lock itself: callers hold it for the search and for as long as they use the returned
// node.
ChanTrie* CIndexFilenameIdMap::find(int chanId) {
  for (ChanTrie* c = chans.front(); c; c = chans.next(c))
    if (c->chanId == chanId) return c;
  return nullptr;
}

void CIndexFilenameIdMap::init(int chanId, RES_TYPE type, unsigned char solution, unsigned fileCount) {
  if (type != RES_TYPE_MPT_MPQ && type != RES_TYPE_DRM_RPD && type != RES_TYPE_PLAIN_RPD) {
    QZ_LOG_LEVEL_ERR(1, "index filename id map, init chan, chanId:%d, type:%d is invalid", chanId, int(type));
    return;
  }
  lock_.lock();
  // A second init for an open channel changes nothing, so the names already added survive.
  if (find(chanId) != nullptr) {
    QZ_LOG_LEVEL_ERR(1, "index filename id map, init chan, chanId:%d, type:%d chan already exists", chanId, int(type));
    lock_.unlock();
    return;
  }
  void* mem = QZ_ZALLOC(sizeof(ChanTrie));
  // The trie is made before the node is constructed, so a failure leaves only raw memory to give
  // back and the list untouched.
  CIndexTrie* trie = mem ? new (std::nothrow) CIndexTrie(fileCount) : nullptr;
  if (trie == nullptr) {
    free_ex(mem);
    QZ_LOG_LEVEL_ERR(1, "index filename id map, init, chan trie, out of memory, size:%u", chanCount);
    lock_.unlock();
    return;
  }
  ChanTrie* c = new (mem) ChanTrie();
  c->chanId = chanId;
  c->resType = type;
  c->solution = solution;
  c->trie = trie;
  chans.push_back(c);
  ++chanCount;
  lock_.unlock();
  QZ_LOG_LEVEL_RECORD(3, "index filename id map, init chanId:%d, type:%d OK", chanId, int(type));
}

void CIndexFilenameIdMap::close(int chanId) {
  lock_.lock();
  QZ_LOG_LEVEL_RECORD(3, "index filename id map, to close chan:%d", chanId);
  ChanTrie* c = find(chanId);
  if (c == nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "index filename id map, close chan:%d OK, not found", chanId);
  } else {
    // Unlinking and freeing happen under one lock, so a lookup on another thread finds either the
    // whole trie or no channel.
    chans.erase(c);
    --chanCount;
    delete c->trie;
    c->~ChanTrie();
    free_ex(c);
    QZ_LOG_LEVEL_RECORD(3, "index filename id map, close chan:%d OK!", chanId);
  }
  lock_.unlock();
}

void CIndexFilenameIdMap::lock() {
  if (lock_.lock() != 1) QZ_LOG_LEVEL_ERR(1, "index filename id map,failed to lock");
}

void CIndexFilenameIdMap::unlock() { lock_.unlock(); }

int CIndexFilenameIdMap::lock_try(const char* who, unsigned ms) {
  // Success is 0 here, whereas lock() above counts 1 as success.
  int r = lock_.try_lock(ms);
  if (r != 0) QZ_LOG_LEVEL_ERR(1, "index filename id map, failed to lock:%s", who ? who : "");
  return r;
}

int CIndexFilenameIdMap::addName(ChanTrie* chan, const char* line, const char* end, uint32_t id, uint32_t value,
                                 uint8_t kind) {
  // The trie reads a name up to CR, LF, NUL or ','; the line is copied so that it ends
  // where the trimmed line ends.
  char name[CIndexTrie::kMaxKeyLen + 1];
  size_t n = size_t(end - line);
  // A name too long for the trie is left out, yet the parsers still count it, so the numbers of
  // the names after it do not shift.
  if (n > size_t(CIndexTrie::kMaxKeyLen)) return 0;
  std::memcpy(name, line, n);
  name[n] = '\0';
  return chan->trie->addKey(name, id, value, kind, ',');
}

int CIndexFilenameIdMap::addFromIndex(int chanId, const char* text, unsigned len) {
  if (text == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "index filename id map, add block, chan:%d content is null", chanId);
    return 0;
  }
  // Filled under the lock: the HTTP server thread may already look names up.
  lock_.lock();
  ChanTrie* c = find(chanId);
  int r = 0;
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "index filename id map, add block, chan:%d not found", chanId);
  } else {
    switch (c->solution) {
      case 1: r = addFromMptIndex(c, text, len); break;
      case 2: case 3: case 6: r = addFromM3u8Index(c, text, len); break;
      case 4: case 5: case 7: case 8: r = addFromRpdIndex(c, text, len); break;
      default:
        QZ_LOG_LEVEL_ERR(1, "index filename id map, add block, chan:%d type:%d is not support", chanId,
                         int(c->solution));
        break;
    }
  }
  lock_.unlock();
  // 1 means the text was parsed, even if it held no names; 0 means null text, an unknown channel
  // or an unsupported solution.
  return r;
}

int CIndexFilenameIdMap::addFromMptIndex(ChanTrie* chan, const char* text, unsigned len) {
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  bool counting = false;
  uint32_t n = 0;
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, "#")) {
      // "#EXTINF-HASH" shares the prefix but does not announce a segment, so it must be excluded.
      // Names before the first real "#EXTINF" are skipped.
      if (IndexLines::starts(line, end, "#EXTINF") && !IndexLines::starts(line, end, "#EXTINF-HASH")) counting = true;
      continue;
    }
    if (!counting) continue;
    addName(chan, line, end, n, n, kKindSegment);
    ++n;
  }
  return 1;
}

int CIndexFilenameIdMap::addFromM3u8Index(ChanTrie* chan, const char* text, unsigned len) {
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  uint32_t ts = 0xFFFFFFFFu;  // raised to 0 by the first #EXTINF
  uint32_t n = 0;
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, "#")) {
      if (IndexLines::starts(line, end, "#EXTINF") && !IndexLines::starts(line, end, "#EXTINF-HASH")) ++ts;
      continue;
    }
    if (ts == 0xFFFFFFFFu) continue;
    // The id counts files and the value counts segments. "#EXTINF", a, b, "#EXTINF", c stores a as
    // 0 and 0, b as 1 and 0, c as 2 and 1.
    addName(chan, line, end, n, ts, kKindSegment);
    ++n;
  }
  return 1;
}

int CIndexFilenameIdMap::addFromRpdIndex(ChanTrie* chan, const char* text, unsigned len) {
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  uint32_t n = 0;
  while (lines.next(line, end)) {
    // Inits and segments share one counter: an init followed by two segments gets 0, 1 and 2, so a
    // number alone identifies the file, and the stored kind tells which sort it is.
    const bool init = IndexLines::starts(line, end, "INIT:");
    if (!init && !IndexLines::starts(line, end, "SEGMENT:")) continue;
    const char* v = IndexLines::after(line, end, '=');
    const char* e = static_cast<const char*>(std::memchr(v, ',', size_t(end - v)));
    // The name stops at the next ',' or, without one, at the line's end.
    addName(chan, v, e ? e : end, n, n, init ? kKindInit : kKindSegment);
    ++n;
  }
  return 1;
}

void CIndexFilenameIdMap::getId(int chanId, const char* name, unsigned& id, unsigned& value) {
  // All ones in both results means not found; callers test for it, so it is set before any early
  // exit.
  id = value = 0xFFFFFFFFu;
  if (name == nullptr) return;
  lock_.lock();
  ChanTrie* c = find(chanId);
  if (c != nullptr) {
    int n = int(std::strlen(name));
    if (c->solution == 2) n -= 3;  // the ".ts" the standard playlist added
    // "seg5.ts" is looked up by its first four characters under solution 2. A name of three
    // characters or fewer has nothing left and stays not found.
    if (n > 0) {
      uint32_t i = id, v = value;
      c->trie->getId(name, i, v, n);
      id = i;
      value = v;
    }
  }
  lock_.unlock();
}

const char* CIndexFilenameIdMap::getFilename(int chanId, unsigned id, unsigned char& kind) {
  // The trie's own text is freed when the channel closes, on any thread.
  thread_local char copy[CIndexTrie::kMaxKeyLen + 1];
  lock_.lock();
  ChanTrie* c = find(chanId);
  // Stays null for an unknown channel or id, and kind is then left as the caller set it.
  const char* name = nullptr;
  if (c != nullptr) {
    uint8_t k = 0;
    if (const char* stored = c->trie->getKey(id, k)) {
      std::strncpy(copy, stored, sizeof copy - 1);  // keys are at most kMaxKeyLen long
      copy[sizeof copy - 1] = '\0';
      name = copy;
      kind = k;
    }
  }
  lock_.unlock();
  return name;
}

unsigned char CIndexFilenameIdMap::getResType(int chanId) {
  lock_.lock();
  ChanTrie* c = find(chanId);
  // 255 tells the caller that the channel is not open.
  unsigned char t = c ? static_cast<unsigned char>(c->resType) : 255;
  lock_.unlock();
  return t;
}
