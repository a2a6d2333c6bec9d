// The content key of an enciphered VOD item and the deciphering of its blocks: AES-128-CTR
// whose key stream is laid over the resource, each byte deciphered with the key stream at
// its own position. The key is a secret: nothing here logs it.
#pragma once

#include <cstdint>

class ChanBlockKey {
 public:
  // Key material the counter blocks are derived from (P2PUtils::getKeyAndIv).
  static constexpr uint32_t kMaterialLen = 32;

  ChanBlockKey(uint32_t chanId, const char* kind);  // kind names the buffer in log lines
  ~ChanBlockKey();
  ChanBlockKey(const ChanBlockKey&) = delete;
  ChanBlockKey& operator=(const ChanBlockKey&) = delete;

  // Takes a URL-safe base64 key text; a text that decodes to fewer than 32 bytes is
  // refused (false) and no key is kept.
  bool setKeyText(const char* text);
  bool hasKey() const { return key != nullptr; }
  // The bytes deciphered from key-stream position `position` (the position of data[0] in
  // the resource), in a scratch buffer reused by the next call; the data itself without a
  // key; null when memory is short (logged with the block id).
  const uint8_t* decrypt(uint32_t blockId, uint64_t position, const uint8_t* data, uint32_t len);

 private:
  void clear();

  uint32_t chanId;
  const char* kind;
  uint8_t* key;  // key bytes
  uint32_t keyLen;
  uint8_t* scratch;
  uint32_t scratchSize;
};
