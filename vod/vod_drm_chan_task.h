// A DRM item (solution 7, DRM HLS; 8, DRM DASH) on a net disk: the file's id, key and size,
// its storage, title number and the net-disk account from the host, asked of the VOD
// tracker (kind 1) in the play-information request, with the play server's login and
// net-storage texts. An item complete in the user cache starts with its file key alone.
#pragma once

#include <cstdint>
#include <string>

#include "vod/vod_net_disk_chan_task.h"

class CVodDrmChanTask : public CVodNetDiskChanTask {
 public:
  using CVodNetDiskChanTask::CVodNetDiskChanTask;

  void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) override;
  bool needSendNetStorageInfo() override { return true; }

 protected:
  int readKindParams(url_parser& params) override;
  const char* noticeName() const override { return "vod drm task"; }
  const char* noticeAddrName() const override { return "vod drm addr notify"; }
  bool kindNotice(channel_group* group, url_parser& attrs, const std::string& mediaId) override;
  void fallbackTexts(std::string& login, std::string& netStorage) override;
  uint8_t indexFileType() const override { return 3; }
};
