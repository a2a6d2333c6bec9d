/*
 * Decodes a key text into key bytes and deciphers pieces of the resource with them. The key and
 * counter are derived anew from the position on each decrypt call, so pieces may come in any order
 * and overlap. A result lives in the one scratch area, which ends its life at the next decrypt,
 * setKeyText or destruction.
 */
#include "delivery/chan_block_key.h"

#include <cstring>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_aes.h"

ChanBlockKey::ChanBlockKey(uint32_t chan, const char* bufferKind)
    : chanId(chan), kind(bufferKind), key(nullptr), keyLen(0), scratch(nullptr), scratchSize(0) {}

ChanBlockKey::~ChanBlockKey() { clear(); }

void ChanBlockKey::clear() {
  if (key != nullptr) std::memset(key, 0, keyLen);
  free_ex(key);
  free_ex(scratch);
  key = scratch = nullptr;
  keyLen = scratchSize = 0;
}

// The old key goes first, so a refused text leaves no key at all, not the previous one.
bool ChanBlockKey::setKeyText(const char* text) {
  clear();
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  // The restored text is padded to a multiple of four and terminated.
  const uint64_t room = n + 4;
  char* restored = static_cast<char*>(QZ_MALLOC(room));
  if (restored == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%u] %s buf, out of memory, set key, len:%d", chanId, kind, static_cast<int>(n));
    return false;
  }
  const uint32_t restoredLen = P2PUtils::base64_safe_restore(text, restored);
  // At most two '=' signs count. A restored text of 44 characters with one '=' gives 44 / 4 * 3 -
  // 1 = 32 bytes, just enough; 24 characters with two give 16 and are refused.
  uint32_t pads = 0;
  while (pads < restoredLen && pads < 2 && restored[restoredLen - 1 - pads] == '=') ++pads;
  const uint32_t room3 = restoredLen / 4 * 3 + 3;
  uint8_t* bytes = static_cast<uint8_t*>(QZ_ZALLOC(room3));
  if (bytes == nullptr) {
    std::memset(restored, 0, room);
    free_ex(restored);
    QZ_LOG_LEVEL_ERR(1, "[%u] %s buf, out of memory, set key", chanId, kind);
    return false;
  }
  P2PUtils::base64_decode(restored, bytes, static_cast<int>(restoredLen));
  // The text is the key in another form, so it is wiped over its whole room before it is freed.
  std::memset(restored, 0, room);
  free_ex(restored);
  // The padding decodes to nothing.
  const int decoded = static_cast<int>(restoredLen / 4 * 3) - static_cast<int>(pads);
  if (decoded < static_cast<int>(kMaterialLen)) {
    std::memset(bytes, 0, room3);
    free_ex(bytes);
    QZ_LOG_LEVEL_ERR(1, "[%u] %s buf, set key, key of %d bytes refused", chanId, kind, decoded);
    return false;
  }
  key = bytes;
  keyLen = static_cast<uint32_t>(decoded);
  return true;
}

const uint8_t* ChanBlockKey::decrypt(uint32_t blockId, uint64_t position, const uint8_t* data, uint32_t len) {
  if (key == nullptr || len == 0) return data;
  // The key stream starts at the 16-byte block that holds the position; the bytes before
  // the position in that block are passed over.
  const uint32_t skip = static_cast<uint32_t>(position % 16);
  const uint64_t need = static_cast<uint64_t>(skip) + len;
  if (need > scratchSize) {
    // Nothing is copied over, since each call rewrites the scratch. If the allocation fails, the
    // old area and its size stay valid.
    uint8_t* bigger = static_cast<uint8_t*>(QZ_MALLOC(need));
    if (bigger == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%u] %s buf, oom in decrypt block, block:%u, len:%u", chanId, kind, blockId, len);
      return nullptr;
    }
    free_ex(scratch);
    scratch = bigger;
    scratchSize = static_cast<uint32_t>(need);
  }
  uint8_t k[16], iv[16];
  P2PUtils::getKeyAndIv(key, keyLen, position - skip, k, iv);
  std::memset(scratch, 0, skip);
  std::memcpy(scratch + skip, data, len);
  // For position 100 and len 50, skip is 4 and need is 54: the stream starts at 96, four filler
  // zeros use up its first bytes, and the result begins at scratch + 4.
  qz_aes_ctr_crypt_byiv(scratch, static_cast<uint32_t>(need), scratch, k, iv);
  std::memset(k, 0, sizeof(k));
  return scratch + skip;
}
