// The skeleton the three VOD kinds (catch-up, DRM, MPT/MPQ) share: the start from the
// host's parameters with the request-task and play-task branches and the CDN or seeder
// choice, the start's tail, the request for play information, the tracker's address
// notice, the fall-back to the default play server after 20 s of silence and the one
// index request. A kind fills in its parameters, its request, its texts and its index type.
//
// Main reactor thread only. Values from the tracker and the play server are checked where
// they are read (the media id is 20 parsed bytes, names on disk their 40 hex digits) and
// escaped where they go into a text; login and net-storage texts, tokens, headers and
// net-disk accounts never reach a log line.
#pragma once

#include <cstdint>
#include <string>

#include "vod/vod_chan_task.h"

class CVodTracker;
class url_parser;
struct channel_group;

class CVodKindChanTask : public CVodChanTask {
 public:
  static constexpr int64_t kRequestRetryMs = 100;  // an unsent request is asked again this soon
  static constexpr uint32_t kTextMax = 0xFFFF;  // texts travel with 16-bit lengths
  // Keys of the request-information stamps in keyPointMs.
  enum KeyPoint { kFetchUrl = 0, kFetchUrlEnd = 1, kIndexFile = 2, kIndexFileEnd = 3 };

  CVodKindChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize, uint32_t blockCount,
                   uint64_t fileSize, uint8_t solution, uint8_t inPlay, uint8_t requestInfo);
  ~CVodKindChanTask() override;

  int startPlay(const char* item, const char* params) override;
  void sendRequestInfoToPlay(int flag) override;
  void addrNotify(ChannelGroupNode* node, const char* attributes) override;
  void startFromDefaultPmAddr() override;
  void requestIndexContent(const unsigned char* hash, uint32_t hashLen, const char* name, uint32_t nameLen,
                           const char* key, uint32_t keyLen) override;

  // The sealed texts the play server gets: the kind's last, else the start parameters'.
  const std::string& sealedLogin() const { return loginInfo(); }
  const std::string& sealedNetStorage() const { return netStorageInfo(); }

  uint32_t requestSeq = 0;
  uint16_t firstNoticeMs = 0;
  uint8_t solutionBrand = 0;
  std::string indexName;
  ChannelGroupNode* addrList = nullptr;

 protected:
  // What the kinds read of the disk cache's record of the task hash.
  struct RecordView {
    bool present = false;
    uint8_t cacheType = 0;
    uint16_t blockCount = 0;
    uint16_t readyBlocks = 0;
  };
  RecordView readRecord();
  bool completeInUserCache(const RecordView& r) const {
    return r.present && r.cacheType == 1 && r.blockCount != 0 && r.readyBlocks >= r.blockCount;
  }
  // The tracker of the task's kind; null without one.
  CVodTracker* kindTracker();
  const char* trackerAddr();
  void setSolution(uint8_t solution, uint8_t brand);
  // 1 for solutions 1 and 2, 5 for 6, 3 for all others.
  uint8_t indexTypeBySolution() const;
  // Seals the texts and makes them the task's login and net-storage texts (null: kept).
  void setSealedTexts(const std::string* login, const std::string* netStorage);
  const char* name() const { return m_shortName; }
  // Each address set of the kept group as ip:port items joined by ",", the sets by "-".
  std::string heldServerHosts() const override;

  // ---- the kinds' parts ----
  // C1 step 3: 0 ends the start; 1 goes on; 2 goes on for an item complete in the user
  // cache (no request to the tracker).
  virtual int readKindParams(url_parser& params) = 0;
  virtual const char* requestTaskLine() const = 0;  // with "%u" for requestSeq
  virtual const char* playTaskLine() const = 0;
  virtual const char* defaultServerLine() const = 0;
  // C3 step 2: -1 a check failed (nothing sent), 0 send, 1 nothing to ask (answered).
  virtual int kindRequestChecks() = 0;
  // C3 step 4 through the kind's tracker: 1 sent, 0 not.
  virtual int sendKindRequest(CVodTracker* tracker) = 0;
  // The "vod task" / "vod drm task" of the notice's log lines.
  virtual const char* noticeName() const { return "vod task"; }
  virtual const char* noticeAddrName() const { return "vod addr notify"; }
  // C4 step 9, the kind's part; false refuses the notice (the skeleton frees the node).
  virtual bool kindNotice(channel_group* group, url_parser& attrs, const std::string& mediaId) = 0;
  // C5 step 2; false ends the fall-back.
  virtual bool fallbackChecks() { return true; }
  virtual void fallbackSolution() {}
  // C5 step 6: the clear texts; an empty net-storage text is not made.
  virtual void fallbackTexts(std::string& login, std::string& netStorage) = 0;
  virtual uint8_t indexFileType() const = 0;
  virtual void takeIndexKey(const char*, uint32_t) {}
  virtual uint8_t recordVodType() const { return 0; }

  bool skipRequest_ = false;  // the item is complete in the user cache

 private:
  void startTail(url_parser& params);
  void startFromCdnMode(url_parser& params);
  void handOver(ChannelGroupNode* node, url_parser& attrs);
  void sendStartLine();
  void keyPoint(KeyPoint k, const char* name);
  void dropNode(ChannelGroupNode*& node);
  uint8_t combineOf(const channel_group* g) const;
};
