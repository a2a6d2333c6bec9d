// What the CDN fetch path needs from the channel's transfer coordinator, which owns it:
// CPeerTransBase implements it (the notify helper and the transfer statistics sit behind it).
#pragma once

#include <cstdint>

class ICdnFetchOwner {
 public:
  virtual ~ICdnFetchOwner() {}

  // An index that came with status 200 and a body: the notify helper parses it and sets the
  // next poll interval with CCdnFetchPath::updateCdnM3u8Inteval. It may take the buffer
  // (mallocEx memory) by setting `data` to null; otherwise the path frees it.
  virtual void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) = 0;
  // A CDN block was received whole: the transfer statistics count it as a download with no
  // peer share (received + 1, recvWindow, upShareWindow and upShare + 100, first result time).
  virtual void countCdnBlock(uint16_t usedMs) = 0;
  // A redirect changed the CDN address; the VOD coordinator stores it with its item.
  virtual void saveNewCdnAddr() = 0;
};
