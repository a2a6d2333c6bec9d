// The flat API's requests of VOD data by byte offset, by block id and by a block name that
// holds its number: handed to the VOD manager through the work-mode dispatch.
#include "engine/chan_api.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"

extern "C" {

// Channel ids start at 1, so 0 and negative ids are refused with -1 before the dispatch. The
// offset is passed on unchecked, and the dispatch's own result is returned.
int requestData(int chan, uint64_t offset) {
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()requestData chanId < 0", __LINE__, __FUNCTION__);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(3, "L:%d %s()requestData chanId<==%d, offset<==%llu", __LINE__, __FUNCTION__, chan,
                      static_cast<unsigned long long>(offset));
  return request_chan_data(chan, offset);
}

int requestDataByBlockName(int chan, const char* name) {
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()request by block name chanId < 0", __LINE__, __FUNCTION__);
    return -1;
  }
  if (name == nullptr || *name == '\0') {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()%s", __LINE__, __FUNCTION__,
                     name == nullptr ? "<-- request by block name: block name is null"
                                     : "<-- request by block name: block name is empty");
    return -1;
  }
  const uint32_t block = StringUtils::getTsIdxFromUri(name);
  // All bits set is the lookup's answer for a name without a usable number, so it can never serve
  // as a block id. Block 0 is valid and goes through.
  if (block == 0xFFFFFFFFu) {
    // The name comes from the caller and may be long, so at most 64 characters of it are logged.
    QZ_LOG_LEVEL_ERR(1, "<-- request by block name: find block failed, chanId<==%d, blockName<==%.64s", chan, name);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(3, "request by block name chanId<==%d, blockName<==%.64s, blockId:%u", chan, name, block);
  return request_chan_block(chan, block, 1);
}

int requestDataFromBlockId(int chan, uint32_t block) {
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()request from block id chanId < 0", __LINE__, __FUNCTION__);
    return -1;
  }
  // Refuses the same reserved value that a failed name lookup gives.
  if (block == 0xFFFFFFFFu) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()request from block id:%u invalid", __LINE__, __FUNCTION__, block);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(3, "engine request from block id chanId<==%d, blockId:%u", chan, block);
  return request_chan_block(chan, block, 0);
}

int isBlockCached(int chan, int block) {
  QZ_LOG_LEVEL_RECORD(3, "engine block cached chanId:%d, blockId:%d", chan, block);
  // Block is signed here, so negatives must be stopped before the cast, which would turn -1 into
  // 4294967295. Bad input answers 0, the same as a block that is not cached, rather than -1.
  if (chan < 1 || block < 0) return 0;
  return is_block_cached(chan, static_cast<uint32_t>(block));
}

}  // extern "C"
