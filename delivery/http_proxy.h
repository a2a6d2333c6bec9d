// The resource provider of the local HTTP server: turns each player request (channel id,
// file name, extension code, block-id text and byte position, as the server split them)
// into a pop from the channel's buffer through the buffer manager, maps names to blocks,
// tracks, inits and segments by solution type, answers "wait" while the data is not
// there yet, and turns seeks of VOD items into new download requests of the engine.
// Every piece it hands out starts at the asked position.
#pragma once

#include <cstdint>

#include "delivery/http_resource.h"
#include "runtime/qz_mutex.h"

class CHttpProxy : public httpResource {
 public:
  // MPT items are read as blocks of 512 KiB (position >> 19).
  static constexpr uint32_t kMptBlockBits = 19;
  static constexpr uint32_t kNoId = 0xFFFFFFFFu;

  CHttpProxy();
  virtual ~CHttpProxy() = default;

  uint16_t getListenPort(uint8_t force) override;
  uint8_t drag(int chanId, const char* uri, uint8_t extCode, uint64_t pos, int& requestId, const char* name,
               const char* blockIdText) override;
  const uint8_t* getResource(int chanId, const char* uri, uint8_t extCode, uint64_t pos, uint32_t& len, uint64_t& total,
                             uint8_t& replyKind, uint8_t& popType, uint32_t& blockId, uint32_t& tsIdx, int& requestId,
                             uint8_t& wait, const char* name, const char* blockIdText, const char* ext,
                             DataPin* pin) override;
  int releaseSource(int chanId, const char* uri, const uint8_t* data, uint8_t extCode, uint32_t blockId, uint32_t tsIdx,
                    uint64_t pos, uint32_t len, uint8_t popType, uint8_t sent, uint8_t finished,
                    const char* name) override;
  void close(int) {}

  // Name rules (public for the tests of the naming table).
  static uint8_t getPopType(uint8_t solution, uint8_t extCode, const char* name, const char* ext);
  static uint8_t getDrmM3u8Type(uint8_t solution, uint8_t popType, const char* name);
  // track, kind and the file part of a name (null when the name has no second '_').
  static void getIndexFilename(const char* name, uint32_t& track, uint32_t& kind, const char*& file, uint8_t solution);
  // The reply kind of one request: plain for the media and index extensions, else chunked.
  static uint8_t replyKindOf(uint8_t extCode) { return extCode >= 1 && extCode <= 6 ? 1 : 2; }

 private:
  const uint8_t* getMptResource(int chanId, uint64_t pos, uint32_t& len, uint64_t& total, uint8_t& popType,
                                uint32_t& blockId, uint32_t& tsIdx, int& requestId, DataPin* pin);
  const uint8_t* getHlsResource(int chanId, const char* uri, uint8_t solution, uint8_t extCode, uint64_t pos,
                                uint32_t& len, uint64_t& total, uint8_t& popType, uint32_t& blockId, uint32_t& tsIdx,
                                int& requestId, uint8_t& wait, const char* name, const char* blockIdText,
                                const char* ext, DataPin* pin);
  const uint8_t* getDrmResource(int chanId, const char* uri, uint8_t solution, uint8_t extCode, uint64_t pos,
                                uint32_t& len, uint64_t& total, uint8_t& popType, uint32_t& blockId, uint32_t& tsIdx,
                                int& requestId, uint8_t& wait, const char* name, const char* blockIdText,
                                const char* ext, DataPin* pin);
  uint8_t dragMp4(int chanId, uint8_t extCode, uint64_t pos, int& requestId);
  uint8_t dragMpq(int chanId, uint8_t solution, uint8_t extCode, int& requestId, const char* name);
  uint8_t dragDrm(int chanId, uint8_t solution, uint8_t extCode, int& requestId, const char* name,
                  const char* blockIdText);

  qz_mutex mutex_;  // set up, never taken: the proxy runs on the server thread
};
