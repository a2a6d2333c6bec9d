// A net-disk item that is not DRM-protected: MPT (solution 1, one file in fixed blocks),
// MPQ (2, segments made of blocks) or plain RPD (6). As the DRM kind, with its own file id
// and size for the play server ("trfid", "trfsize"), the play type from "pt" and the
// answer's play type choosing between MPT and MPQ.
#pragma once

#include <cstdint>
#include <string>

#include "vod/vod_net_disk_chan_task.h"

class CVodMptMpqChanTask : public CVodNetDiskChanTask {
 public:
  using CVodNetDiskChanTask::CVodNetDiskChanTask;

  void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) override;

  // The solution a play type names: 2 for MPQ..., 1 for MPT... (any case), else 0.
  static uint8_t solutionOfPlayType(const std::string& playType);

 protected:
  int readKindParams(url_parser& params) override;
  bool kindNotice(channel_group* group, url_parser& attrs, const std::string& mediaId) override;
  void fallbackTexts(std::string& login, std::string& netStorage) override;
  uint8_t indexFileType() const override { return indexTypeBySolution(); }
};
