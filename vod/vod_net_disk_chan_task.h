// What the DRM and MPT/MPQ kinds share over the skeleton: the net-disk parameters at the
// start (after the file key, with the user-cache shortcut), the play-information request
// with its checks, the fall-back's checks and solution, the key a server peer hands over,
// the wait rule of a fallen-back request task, and the event 8197 text.
#pragma once

#include <cstdint>
#include <string>

#include "vod/vod_kind_chan_task.h"
#include "vod/vod_net_disk_params.h"

class CVodNetDiskChanTask : public CVodKindChanTask {
 public:
  using CVodKindChanTask::CVodKindChanTask;

  int needWaitNetStorageInfoRsp() override {
    return resourceType == 4 && fromDefaultPm && !rqxAnswered && !hasPlayHash() ? 1 : 0;
  }

  CVodNetDiskParams nd;

 protected:
  // After the solution and the play type: the completeness test and the account table;
  // `serverIds` for the MPT/MPQ file id and size. As readKindParams answers.
  int readNetDiskParams(url_parser& p, const RecordView& record, bool serverIds);
  // The answer's "fileKey" and "playType", required; false logs `prefix` lines.
  bool readAnswerKeyAndType(url_parser& attrs, const char* prefix);
  // Stores the index, then event 8197 with the shared items and the kind's.
  void notifyIndex(const unsigned char* data, uint32_t length, uint8_t resType, const char* pt, const char* useMap,
                   uint64_t trackerSize, const uint64_t* serverSize);

  const char* requestTaskLine() const override { return "[%s] start play, request info chan task, start seq:%u"; }
  const char* playTaskLine() const override { return "[%s] start play, play chan task, request pm, start seq:%u"; }
  const char* defaultServerLine() const override { return "[%s] vod task, send request info, use default pm addr"; }
  int kindRequestChecks() override;
  int sendKindRequest(CVodTracker* tracker) override;
  bool fallbackChecks() override { return nd.fallbackChecks(name(), trackerAddr()); }
  void fallbackSolution() override { setSolution(1, 0); }
  void takeIndexKey(const char* key, uint32_t len) override;
};
