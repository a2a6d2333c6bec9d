// The flat API's requests of VOD data by the file name the player saw in a playlist: the
// name is turned into a segment and block through the channel's index maps and handed to
// the VOD manager through the work-mode dispatch. Names are only keys of the maps.
#include <cstring>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/chan_api.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;

// The last run of decimal digits in a name; 0 without digits.
uint32_t last_number(const char* name) {
  const char* end = name + std::strlen(name);
  while (end > name && (end[-1] < '0' || end[-1] > '9')) --end;
  const char* start = end;
  while (start > name && start[-1] >= '0' && start[-1] <= '9') --start;
  uint64_t n = 0;
  for (const char* p = start; p < end && n <= 0xFFFFFFFFull; ++p) n = n * 10 + static_cast<uint64_t>(*p - '0');
  return n > 0xFFFFFFFFull ? kNoId : static_cast<uint32_t>(n);
}

struct Texts {
  const char* belowOne;
  const char* nullName;
  const char* emptyName;
  const char* downType;
  const char* notFound;
  const char* resType;
};

// Whether the request may go on: a channel id, a name and a player buffer; `kind` gets the
// buffer's download kind.
bool usable(int chan, const char* name, const Texts& t, uint8_t& kind) {
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()%s", __LINE__, __FUNCTION__, t.belowOne);
    return false;
  }
  if (name == nullptr || *name == 0) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()%s", __LINE__, __FUNCTION__, name == nullptr ? t.nullName : t.emptyName);
    return false;
  }
  kind = CBufferMgr::instance()->getDownloadTsType(chan);
  if (kind == 0) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()%s", __LINE__, __FUNCTION__, t.downType);
    return false;
  }
  return true;
}

// The block (segment false) or segment (true) id of a name, or kNoId after the refusal's line.
uint32_t id_of(int chan, const char* name, const Texts& t, bool segment) {
  uint8_t kind = 0;
  if (!usable(chan, name, t, kind)) return kNoId;
  uint32_t block = kNoId, seg = kNoId;
  if (kind == 2)
    qz_singleton<CIndexFilenameIdMap>::instance()->getId(chan, name, block, seg);
  else
    block = seg = last_number(name);
  const uint32_t id = segment ? seg : block;
  if (id == kNoId) QZ_LOG_LEVEL_ERR(1, t.notFound, chan, name);
  return id;
}

// The segment id of a segment name, or kNoId after the refusal's line; `resType` gets the
// channel's map kind.
uint32_t segment_of(int chan, const char* name, const Texts& t, uint8_t& resType) {
  const uint32_t id = id_of(chan, name, t, true);
  if (id == kNoId) return kNoId;
  resType = qz_singleton<CIndexFilenameIdMap>::instance()->getResType(chan);
  if (resType == 255) {
    QZ_LOG_LEVEL_ERR(1, t.resType, resType);
    return kNoId;
  }
  return id;
}

// The first block of a segment; a segment the block map does not list (a plain RPD
// segment is one block) is its own block.
uint32_t first_block(int chan, uint32_t segment) {
  const int block = qz_singleton<CVodMpqTsBlockMap>::instance()->getFirstBlockId(chan, segment);
  return block < 0 ? segment : static_cast<uint32_t>(block);
}

}  // namespace

extern "C" {

int requestDataFromBlockName(int chan, const char* name) {
  static const Texts t = {"request from block name chanId < 0",
                          "<-- request from block name: block name is null",
                          "<-- request from block name: block name is empty",
                          "<-- request from block name: down type wrong",
                          "<-- engine request from block name: find block failed, chanId<==%d, blockName<==%.64s",
                          nullptr};
  const uint32_t block = id_of(chan, name, t, false);
  if (block == kNoId) return -1;
  QZ_LOG_LEVEL_RECORD(3, "engine request from block name chanId<==%d, blockName<==%.64s, blockId:%u", chan, name,
                      block);
  return request_chan_block(chan, block, 0);
}

int requestDataFromTsName(int chan, const char* name) {
  static const Texts t = {"request from ts name chanId < 0",
                          "<-- request from ts name: ts name is null",
                          "<-- request from ts name: ts name is empty",
                          "<-- request from ts name: down type wrong",
                          "<-- engine request from ts name: find ts failed, chanId<==%d, tsName<==%s",
                          "<-- request from ts name: res type:%d wrong"};
  uint8_t resType = 0;
  const uint32_t ts = segment_of(chan, name, t, resType);
  if (ts == kNoId) return -1;
  const uint32_t block = resType == RES_TYPE_MPT_MPQ ? first_block(chan, ts) : ts;
  QZ_LOG_LEVEL_RECORD(3, "engine request from ts name chanId<==%d, tsName<==%s, tsId:%u, blockId:%u", chan, name, ts,
                      block);
  return request_chan_block(chan, block, 0);
}

int requestIsolatedTsFile(int chan, const char* name, uint8_t type) {
  static const Texts t = {"request isolated ts name chanId < 0",
                          "<-- request isolated ts name: ts name is null",
                          "<-- request isolated ts name: ts name is empty",
                          "<-- request isolated ts name: down type wrong",
                          "<-- engine request isolated ts name: find ts failed, chanId<==%d, tsName<==%s",
                          "<-- request isolated ts name: res type:%d wrong"};
  uint8_t resType = 0;
  const uint32_t ts = segment_of(chan, name, t, resType);
  if (ts == kNoId) return -1;
  if (apiIsBlockExists(chan, 0, ts, type) == 1) {
    QZ_LOG_LEVEL_RECORD(3, "chanId:%d, tsName:%s, blockId:%u already downloaded", chan, name, ts);
    return 1;
  }
  const uint32_t block = resType == RES_TYPE_MPT_MPQ || resType == RES_TYPE_PLAIN_RPD ? first_block(chan, ts) : ts;
  QZ_LOG_LEVEL_RECORD(3, "engine request isolated ts name chanId<==%d, tsName<==%s, tsId:%u, blockId:%u", chan, name,
                      ts, block);
  return request_chan_isolated_block(chan, block, type);
}

}  // extern "C"
