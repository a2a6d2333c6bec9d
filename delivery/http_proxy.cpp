/*
 * Turns a request's name, extension and byte position into a pop on the channel's buffer, or into
 * a new engine download when the player has jumped. Both getResource and drag start from the
 * channel's solution number, which picks the naming rules and the branch to take. File names
 * become block or segment numbers through CIndexFilenameIdMap, or the block-id text gives them
 * directly, and kNoId marks a number that could not be found. Results leave through reference
 * parameters, so no request state is kept between calls; releaseSource then reports a handed-out
 * piece to the buffer manager.
 */
#include "delivery/http_proxy.h"

#include <strings.h>

#include <cstring>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/pinned_area.h"
#include "engine/chan_api.h"
#include "engine/engine_os.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/string_utils.h"

namespace {

// The MPT and HLS branches pass this because their names carry no track; the DRM branch uses it as
// the default for a missing name.
constexpr uint16_t kAnyTrack = 0xFFFF;
// The low 19 bits of a position are its place inside a 512 KiB block: position 600000 lies in
// block 1 at 75712.
constexpr uint64_t kMptBlockMask = (1ull << CHttpProxy::kMptBlockBits) - 1;

CBufferMgr* mgr() { return qz_singleton<CBufferMgr>::instance(); }

bool starts_with(const char* text, const char* prefix) {
  // Case is ignored and only the prefix counts, so ".M3U8" matches ".m3u"; a null text matches
  // nothing.
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A number at the start of a text; `def` for a missing or empty one.
uint32_t number_of(const char* text, uint32_t def) {
  if (text == nullptr || *text == 0) return def;
  return static_cast<uint32_t>(StringUtils::strtol(text, static_cast<long>(def), nullptr, 0));
}

// The number after the first '_' of a name.
uint32_t kind_of(const char* name) {
  // "3_2_seg.m4s" gives 2. A name without '_' gives 0, which getPopType and dragDrm treat as
  // neither init nor segment.
  const char* u = name != nullptr ? std::strchr(name, '_') : nullptr;
  return u != nullptr ? number_of(u + 1, 0) : 0;
}

// Moves a piece that starts at `skip` within what the pop returned: the bytes from the
// asked position on, or nothing when the pop holds fewer.
const uint8_t* skip_into(const uint8_t* data, uint32_t& len, uint64_t skip) {
  if (data == nullptr) return nullptr;
  // Compared in 64 bits before the cast below, so a huge position cannot wrap into range. With 100
  // bytes, a skip of 100 leaves nothing and a skip of 99 leaves one byte.
  if (skip >= len) {
    len = 0;
    return nullptr;
  }
  len -= static_cast<uint32_t>(skip);
  return data + skip;
}

// The channel's download type for a request with an extension; 0 (logged) when either
// is missing.
uint8_t downloadTypeOf(int chanId, const char* uri, const char* ext) {
  if (ext == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get extName failed, uri:%s", uri);
    return 0;
  }
  const uint8_t tsType = mgr()->getDownloadTsType(chanId);
  if (tsType == 0) QZ_LOG_LEVEL_ERR(1, "get chan down type failed, uri:%s, chanId:%d", uri, chanId);
  return tsType;
}

// The MPT item's block length, 512 KiB when its buffer gives none.
uint64_t mptBlockLen(int chanId) {
  // Reading and seeking both take the length from here, so a position maps to the same block
  // number in getMptResource and dragMp4.
  const uint32_t n = mgr()->getBlockLen(chanId);
  return n != 0 ? n : (1ull << CHttpProxy::kMptBlockBits);
}

}  // namespace

CHttpProxy::CHttpProxy() { mutex_.initialize("HttpProxy"); }

uint16_t CHttpProxy::getListenPort(uint8_t force) {
  return qz_set_and_get_http_port(qz_draw_http_port(), force);
}

// Single-file items (1) are data whatever the name, and 2, 3 and 6 are told apart by extension
// alone. The remaining solutions 4, 5, 7 and 8 use the number after the first '_', but only for
// ".rpp" and ".m4s": "2_1_a.m4s" is an init, "2_2_a.m4s" a segment, "2_3_a.m4s" nothing. With
// them, another extension means an index.
uint8_t CHttpProxy::getPopType(uint8_t solution, uint8_t, const char* name, const char* ext) {
  if (solution == 0) return kPopNone;
  if (solution == 1) return kPopData;
  if (solution > 8) return kPopData;
  if (solution == 2 || solution == 3 || solution == 6) return starts_with(ext, ".m3u") ? kPopIndex : kPopData;
  if (!starts_with(ext, ".rpp") && !starts_with(ext, ".m4s")) return kPopIndex;
  const uint32_t kind = kind_of(name);
  return kind == 1 ? kPopInit : kind == 2 ? kPopData : kPopNone;
}

// Only solutions 4 and 7 have two levels of index text: a name beginning with "master" asks for
// type 1, another index name for type 2. Everything else passes 0.
uint8_t CHttpProxy::getDrmM3u8Type(uint8_t solution, uint8_t popType, const char* name) {
  if ((solution == 4 || solution == 7) && popType == kPopIndex) return starts_with(name, "master") ? 1 : 2;
  return 0;
}

void CHttpProxy::getIndexFilename(const char* name, uint32_t& track, uint32_t& kind, const char*& file,
                                  uint8_t solution) {
  // These names have no track or kind prefix, so the whole name is the file. The track is left as
  // the caller set it, and a null name yields a null file.
  if (solution == 1 || solution == 2 || solution == 3 || solution == 6) {
    kind = 2;
    file = name;
    return;
  }
  track = number_of(name, kNoId);
  kind = kind_of(name);
  const char* first = name != nullptr ? std::strchr(name, '_') : nullptr;
  // Only the first two '_' separate fields; later ones belong to the file. "3_2_seg_10.m4s" splits
  // into track 3, kind 2 and file "seg_10.m4s".
  const char* second = first != nullptr ? std::strchr(first + 1, '_') : nullptr;
  file = second != nullptr ? second + 1 : nullptr;
}

const uint8_t* CHttpProxy::getResource(int chanId, const char* uri, uint8_t extCode, uint64_t pos, uint32_t& len,
                                       uint64_t& total, uint8_t& replyKind, uint8_t& popType, uint32_t& blockId,
                                       uint32_t& tsIdx, int& requestId, uint8_t& wait, const char* name,
                                       const char* blockIdText, const char* ext, DataPin* pin) {
  len = 0;
  if (chanId < 1) {
    QZ_LOG_LEVEL_ERR(1, "get chan id failed, uri:%s", uri);
    return nullptr;
  }
  const uint8_t solution = mgr()->getSolutionType(chanId);
  if (solution == 0) {
    QZ_LOG_LEVEL_ERR(1, "get chan solution failed, uri:%s, chanId:%d", uri, chanId);
    return nullptr;
  }
  // Decided per request: a first odd request must not make every later reply chunked.
  replyKind = replyKindOf(extCode);
  if (solution > 8) {
    QZ_LOG_LEVEL_ERR(1, "solution is wrong:%d, uri:%s, chanId:%d", solution, uri, chanId);
    return nullptr;
  }
  if (solution == 1) return getMptResource(chanId, pos, len, total, popType, blockId, tsIdx, requestId, pin);
  if (solution == 2 || solution == 3 || solution == 6)
    return getHlsResource(chanId, uri, solution, extCode, pos, len, total, popType, blockId, tsIdx, requestId, wait,
                          name, blockIdText, ext, pin);
  return getDrmResource(chanId, uri, solution, extCode, pos, len, total, popType, blockId, tsIdx, requestId, wait, name,
                        blockIdText, ext, pin);
}

const uint8_t* CHttpProxy::getMptResource(int chanId, uint64_t pos, uint32_t& len, uint64_t& total, uint8_t& popType,
                                          uint32_t& blockId, uint32_t& tsIdx, int& requestId, DataPin* pin) {
  len = 0;
  popType = kPopData;
  // The item's own block length rules positions; 512 KiB when the buffer gives none.
  const uint64_t blockLen = mptBlockLen(chanId);
  // With blocks of 1048576 bytes, position 1500000 falls in block 1 at place 451424. An MPT item
  // has no separate segment numbering, so the block number serves as the ts number too.
  blockId = static_cast<uint32_t>(pos / blockLen);
  tsIdx = blockId;
  uint32_t capacity = 0, tsLen = 0;
  const uint64_t d = pos % blockLen;
  const uint8_t* data = mgr()->pop(chanId, kPopData, 0, kAnyTrack, blockId, static_cast<uint32_t>(d), len, capacity,
                                   tsIdx, tsLen, total, requestId, pin);
  // A block shorter than the position's place in it has nothing to give.
  return skip_into(data, len, d);
}

const uint8_t* CHttpProxy::getHlsResource(int chanId, const char* uri, uint8_t solution, uint8_t extCode, uint64_t pos,
                                          uint32_t& len, uint64_t& total, uint8_t& popType, uint32_t& blockId,
                                          uint32_t& tsIdx, int& requestId, uint8_t& wait, const char* name,
                                          const char* blockIdText, const char* ext, DataPin* pin) {
  len = 0;
  const uint8_t tsType = downloadTypeOf(chanId, uri, ext);
  if (tsType == 0) return nullptr;
  popType = getPopType(solution, extCode, name, ext);
  // The numbers start as unknown and stay so for an index pop or an unresolved name, so block 0 is
  // never asked for by accident.
  uint32_t block = kNoId, ts = kNoId, offset = 0;
  uint64_t skip = 0;
  if (popType == kPopData) {
    // With download type 2 the file name is looked up, giving the file's own number for the block
    // and its segment's number for the ts. For other types the block-id text supplies both.
    if (tsType == 2) {
      uint32_t fileOrd = kNoId, tsOrd = kNoId;
      qz_singleton<CIndexFilenameIdMap>::instance()->getId(chanId, name, fileOrd, tsOrd);
      ts = tsOrd;
      if (solution == 6) {
        // A plain RPD segment is one block, however long: the position lies in it.
        block = fileOrd;
        // The pop takes a 32-bit offset. Clamping keeps a position beyond 4 GiB out of range,
        // where a plain cast would turn 0x100000005 into offset 5 and serve wrong bytes.
        offset = pos > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pos);
      } else {
        // An MPQ segment is a row of 512 KiB blocks handed out whole.
        if (fileOrd != kNoId) block = fileOrd + static_cast<uint32_t>(pos >> kMptBlockBits);
        // A file numbered 10 at position 1100000 uses block 12 with a skip of 51424. An unknown
        // file number is not added to, since 0xFFFFFFFF plus 1 would wrap to block 0, a real one.
        skip = pos & kMptBlockMask;
      }
    } else {
      block = ts = number_of(blockIdText, kNoId);
      offset = pos > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pos);
    }
  } else {
    // Index text is popped from its start, and the part already sent is cut off afterwards.
    skip = pos;
  }
  blockId = block;
  tsIdx = ts;
  uint32_t capacity = 0, tsLen = 0;
  const uint8_t* data =
      mgr()->pop(chanId, popType, 0, kAnyTrack, blockId, offset, len, capacity, tsIdx, tsLen, total, requestId, pin);
  data = skip_into(data, len, skip);
  // Waiting ends once this piece reaches the segment's end. With tsLen 1000 and position 600, 300
  // bytes still leave wait at 1, while 400 bytes clear it.
  wait = data != nullptr && len > 0 && pos + len >= tsLen ? 0 : 1;
  // A segment the channel has passed never comes: not found at once, so the player moves on.
  if (data == nullptr && popType == kPopData && solution == 3 && mgr()->isBlockPassed(chanId, block) == 1) {
    wait = 0;
    total = 0;
  }
  return data;
}

const uint8_t* CHttpProxy::getDrmResource(int chanId, const char* uri, uint8_t solution, uint8_t extCode, uint64_t pos,
                                          uint32_t& len, uint64_t& total, uint8_t& popType, uint32_t& blockId,
                                          uint32_t& tsIdx, int& requestId, uint8_t& wait, const char* name,
                                          const char* blockIdText, const char* ext, DataPin* pin) {
  len = 0;
  const uint8_t tsType = downloadTypeOf(chanId, uri, ext);
  if (tsType == 0) return nullptr;
  popType = getPopType(solution, extCode, name, ext);
  uint32_t block = 0;
  if (popType == kPopInit || popType == kPopData) {
    const uint32_t fromText = number_of(blockIdText, kNoId);
    block = fromText;
    // For solution 7 the name map has the last word, and the block-id text stays in force only
    // when the name has no file part or is not in the map. The other solutions rely on the text
    // alone.
    if (solution == 7) {
      uint32_t track = 0, kind = 0;
      const char* file = nullptr;
      getIndexFilename(name, track, kind, file, solution);
      uint32_t fileOrd = kNoId, tsOrd = kNoId;
      if (file != nullptr) qz_singleton<CIndexFilenameIdMap>::instance()->getId(chanId, file, fileOrd, tsOrd);
      if (fileOrd != kNoId) block = fileOrd;
    }
  }
  const uint8_t m3u8Type = getDrmM3u8Type(solution, popType, name);
  const uint16_t track = static_cast<uint16_t>(number_of(name, kAnyTrack));
  blockId = block;
  tsIdx = block;
  uint32_t capacity = 0, tsLen = 0;
  // Inits and segments are popped from the asked position, clamped as for HLS. An index is popped
  // whole and cut by skip_into below, so its position must not be applied here as well.
  const uint32_t offset = popType == kPopIndex ? 0 : (pos > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pos));
  const uint8_t* data =
      mgr()->pop(chanId, popType, m3u8Type, track, blockId, offset, len, capacity, tsIdx, tsLen, total, requestId, pin);
  if (popType == kPopIndex) data = skip_into(data, len, pos);
  // No data also means wait; otherwise the request is complete once position plus length reaches
  // tsLen.
  wait = data == nullptr || len == 0 || pos + len < tsLen ? 1 : 0;
  return data;
}

uint8_t CHttpProxy::drag(int chanId, const char*, uint8_t extCode, uint64_t pos, int& requestId, const char* name,
                         const char* blockIdText) {
  const uint8_t solution = mgr()->getSolutionType(chanId);
  // Solutions without a case, such as 3, 4 and 5, answer 0: a request never starts a new download
  // for them.
  switch (solution) {
    case 1:
      return dragMp4(chanId, extCode, pos, requestId);
    case 2:
    case 6:
      return dragMpq(chanId, solution, extCode, requestId, name);
    case 7:
    case 8:
      return dragDrm(chanId, solution, extCode, requestId, name, blockIdText);
    default:
      return 0;
  }
}

uint8_t CHttpProxy::dragMp4(int chanId, uint8_t extCode, uint64_t pos, int& requestId) {
  if (extCode != 5) return 0;
  const uint32_t block = static_cast<uint32_t>(pos / mptBlockLen(chanId));
  // requestId is replaced only after the buffer asks for the jump, so a plain read keeps the
  // caller's id. The engine gets the byte position, the buffer the block number.
  if (mgr()->needDrag(chanId, 0, block) != 1) return 0;
  requestId = requestData(chanId, pos);
  QZ_LOG_LEVEL_RECORD(3, "http proxy, mp4 request data, offset:%llu, ts:%u, requestId:%d",
                      static_cast<unsigned long long>(pos), block, requestId);
  return 1;
}

uint8_t CHttpProxy::dragMpq(int chanId, uint8_t solution, uint8_t extCode, int& requestId, const char* name) {
  if (extCode != 6 && extCode != 1) return 0;
  uint32_t track = 0, kind = 0;
  const char* file = nullptr;
  getIndexFilename(name, track, kind, file, solution);
  if (file == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "http proxy, get %d index file:%s failed, requestId:%d", solution, name != nullptr ? name : "",
                     requestId);
    return 0;
  }
  uint32_t fileOrd = kNoId, tsOrd = kNoId;
  qz_singleton<CIndexFilenameIdMap>::instance()->getId(chanId, file, fileOrd, tsOrd);
  // The jump is judged by segment number, because several files can share one segment, but the
  // download is requested by file name.
  if (mgr()->needDrag(chanId, 0, tsOrd) != 1) return 0;
  requestId = requestDataFromTsName(chanId, file);
  QZ_LOG_LEVEL_RECORD(3, "http proxy, request ts:%u, res type:%d, requestId:%d,%d", tsOrd, extCode, requestId,
                      solution);
  return 1;
}

uint8_t CHttpProxy::dragDrm(int chanId, uint8_t solution, uint8_t extCode, int& requestId, const char* name,
                            const char* blockIdText) {
  // ".m4s" too: the manifests name inits and segments with the item's own extension, and a
  // packager's fMP4 parts are ".m4s"; left out, such an item never asks the engine for one.
  if (extCode != 6 && extCode != 1 && extCode != 3) return 0;
  uint32_t track = 0, kind = 0;
  const char* file = nullptr;
  getIndexFilename(name, track, kind, file, solution);
  if (file == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "http proxy, get drm index %d file:%s failed, requestId:%d", solution,
                     name != nullptr ? name : "", requestId);
    return 0;
  }
  CIndexFilenameIdMap* names = qz_singleton<CIndexFilenameIdMap>::instance();
  uint32_t fileOrd = kNoId, tsOrd = kNoId;
  if (solution == 7) names->getId(chanId, file, fileOrd, tsOrd);
  const uint32_t fromText = number_of(blockIdText, kNoId);
  // A name unknown to the map falls back to the block-id text, which may itself be missing and
  // leave kNoId. Solution 8 does not look its name up, so its number comes from the text.
  uint32_t number = solution == 7 && fileOrd != kNoId ? fileOrd : fromText;
  if (kind == 1) {
    // An init the buffer already holds is not fetched twice, since a player may ask for it again.
    if (apiIsBlockExists(chanId, 0, number, kPushResInit) == 1) {
      QZ_LOG_LEVEL_RECORD(3, "http proxy, request rpd init:%s,%u, already downloaded", file, number);
      return 0;
    }
    const char* initFile = file;
    // Solution 8 identifies files by number, so the engine is given the name the map stored under
    // it. The part taken from the request is used only when the map has none.
    if (solution == 8) {
      unsigned char k = 0;
      const char* stored = names->getFilename(chanId, number, k);
      if (stored != nullptr) initFile = stored;
    }
    QZ_LOG_LEVEL_RECORD(3, "http proxy, request rpd init:%s", initFile);
    requestIsolatedTsFile(chanId, initFile, kPushResInit);
    // Fetching an init does not move the download position, so this is not reported as a seek and
    // requestId stays as it was.
    return 0;
  }
  if (kind != 2) return 0;
  // Without a segment number there is nothing to compare with the buffer, so the request stops
  // before needDrag.
  if (number == kNoId) {
    QZ_LOG_LEVEL_ERR(1, "http proxy, mpq get ts:%u failed, requestId:%d", number, requestId);
    return 0;
  }
  if (mgr()->needDrag(chanId, static_cast<uint16_t>(track), number) != 1) return 0;
  const char* segFile = file;
  if (solution == 8) {
    unsigned char k = 0;
    // The returned text is a per-thread copy that the next getFilename on this thread overwrites;
    // it is used up before another such call.
    const char* stored = names->getFilename(chanId, number, k);
    if (stored != nullptr) segFile = stored;
  }
  requestId = requestDataFromTsName(chanId, segFile);
  QZ_LOG_LEVEL_RECORD(3, "http proxy, request ts:%u, res type:%d, requestId:%d,%d", number, extCode, requestId,
                      solution);
  return 1;
}

int CHttpProxy::releaseSource(int chanId, const char*, const uint8_t*, uint8_t, uint32_t blockId, uint32_t tsIdx,
                              uint64_t, uint32_t, uint8_t popType, uint8_t sent, uint8_t finished, const char* name) {
  // Nothing is freed here: the buffer manager is told which block and ts were handed out, and
  // whether they were sent and the reply finished.
  mgr()->updatePushStatus(chanId, blockId, tsIdx, popType, sent, finished, name);
  return 0;
}
