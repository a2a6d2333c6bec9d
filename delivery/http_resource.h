// The resource provider of the local HTTP server: the server knows nothing about
// channels or buffers and asks the provider for the port, for a seek decision per
// request, for each piece of reply data, and tells it when a piece went out. All calls
// come from the server thread.
#pragma once

#include <cstdint>

class DataPin;

class httpResource {
 public:
  // A `total` that asks the server to keep the request and ask again at its next pass.
  static constexpr uint64_t kNoAnswerYet = 0xFFFFFFFFFFFFFFFFull;

  // The port to listen on; `force` 1 asks for a newly drawn one.
  virtual uint16_t getListenPort(uint8_t force) = 0;
  // 1 when the request made the provider start a new download (a seek).
  virtual uint8_t drag(int chanId, const char* uri, uint8_t extCode, uint64_t pos, int& requestId, const char* name,
                       const char* blockIdText) = 0;
  // `len` bytes of reply data starting at byte `pos` of the resource, or null. `total` is
  // the whole resource's length when known (0: nothing known; all bits: no answer yet);
  // `replyKind` 1 plain, 2 chunked; `wait` asks to try again later. `pin` holds the
  // data's area while the server sends it.
  virtual const uint8_t* getResource(int chanId, const char* uri, uint8_t extCode, uint64_t pos, uint32_t& len,
                                     uint64_t& total, uint8_t& replyKind, uint8_t& popType, uint32_t& blockId,
                                     uint32_t& tsIdx, int& requestId, uint8_t& wait, const char* name,
                                     const char* blockIdText, const char* ext, DataPin* pin) = 0;
  // A piece of reply data is done with (`finished`: the whole reply).
  virtual int releaseSource(int chanId, const char* uri, const uint8_t* data, uint8_t extCode, uint32_t blockId,
                            uint32_t tsIdx, uint64_t pos, uint32_t len, uint8_t popType, uint8_t sent, uint8_t finished,
                            const char* name) = 0;

 protected:
  ~httpResource() = default;
};
