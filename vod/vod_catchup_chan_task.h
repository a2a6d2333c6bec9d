// A past programme of a live channel as a VOD item: named by its programme (EPG) id, its
// start and its duration, asked of the catch-up tracker (kind 2), with the play server's
// login text "EPGID=..&STARTUTC=..&DURATION=..&PLAYTYPE=CRT&CODE=..&isFromTracker=1".
// Its index is taken as types 3 and 5 and as the type it asked for (an MPT or MPQ index for
// solutions 1 and 2), and stored as received.
#pragma once

#include <cstdint>
#include <string>

#include "vod/vod_kind_chan_task.h"

class CVodLoginText;

class CVodCatchupChanTask : public CVodKindChanTask {
 public:
  CVodCatchupChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize, uint32_t blockCount,
                      uint64_t fileSize, uint8_t solution, uint8_t inPlay, uint8_t requestInfo);

  void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) override;
  int isCatchupTask() override { return 1; }

  std::string epgId;
  int64_t start = -1;
  int64_t duration = -1;

 protected:
  int readKindParams(url_parser& params) override;
  const char* requestTaskLine() const override {
    return "[%s] start play, catch up request info chan task, start seq:%u";
  }
  const char* playTaskLine() const override {
    return "[%s] start play, catch up play chan task, request pm, start seq:%u";
  }
  const char* defaultServerLine() const override {
    return "[%s] vod task, send request catch up info, use default pm addr";
  }
  int kindRequestChecks() override;
  int sendKindRequest(CVodTracker* tracker) override;
  bool kindNotice(channel_group* group, url_parser& attrs, const std::string& mediaId) override;
  void fallbackTexts(std::string& login, std::string& netStorage) override;
  uint8_t indexFileType() const override { return indexTypeBySolution(); }
  uint8_t recordVodType() const override { return 1; }

 private:
  void addEpgItems(CVodLoginText& t) const;
};
