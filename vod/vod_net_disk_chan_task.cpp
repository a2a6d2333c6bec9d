/*
 * Ties the net-disk parameters in nd to the task's steps: reading the start parameters, asking for
 * the play information and announcing the index. The start fills nd and playType,
 * kindRequestChecks looks at the account, and sendKindRequest sends both as they stand at that
 * moment. An answer may replace the file key and the play type.
 */
#include "vod/vod_net_disk_chan_task.h"

#include <string>

#include "runtime/log.h"
#include "runtime/url_parser.h"

int CVodNetDiskChanTask::readNetDiskParams(url_parser& p, const RecordView& record, bool serverIds) {
  const bool complete = completeInUserCache(record);
  QZ_LOG_LEVEL_ERR(3, "[%s] vod task, check param for pm:%d", name(), complete ? 0 : 1);
  // A record complete in the user cache skips the account table and the length check, so nd's
  // account and fileSize keep their earlier values.
  if (!complete) {
    if (!nd.readAccount(p, name(), serverIds) || !nd.fitsRequest(playType, name())) return 0;
    fileSize = serverIds ? nd.serverFileSize : nd.trackerFileSize;
  }
  if (resourceType == 4) {
    const char* ph = p.attribute("ph");
    playHost = ph != nullptr ? ph : "";
  }
  return complete ? 2 : 1;
}

bool CVodNetDiskChanTask::readAnswerKeyAndType(url_parser& attrs, const char* prefix) {
  const char* key = attrs.attribute("fileKey");
  if (key == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] %s, file key is null", name(), prefix);
    return false;
  }
  const char* type = attrs.attribute("playType");
  if (type == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] %s, play type is null", name(), prefix);
    return false;
  }
  // Stored before the play type is tested, because fitsRequest counts the key at its new length.
  CVodNetDiskParams::setText(nd.fileKey, key);
  // A play type the request cannot carry is not taken; the kept one stays.
  const std::string answered = type;
  if (nd.fitsRequest(answered, name())) playType = answered;
  return true;
}

int CVodNetDiskChanTask::kindRequestChecks() {
  // 1 means the request is skipped and the account not looked at, -1 an incomplete account, 0 that
  // the checks passed.
  if (skipRequest_) return 1;
  if (!nd.requestChecks(name())) return -1;
  QZ_LOG_LEVEL_ERR(3, "[%s] request info to play, %s,%s,%s", name(), nd.playSource.c_str(), nd.ttNum.c_str(),
                   playType.c_str());
  return 0;
}

int CVodNetDiskChanTask::sendKindRequest(CVodTracker* tracker) {
  return nd.sendRequest(tracker, m_chanHash, playType, requestSeq);
}

void CVodNetDiskChanTask::takeIndexKey(const char* key, uint32_t len) {
  // Fills an empty key only, so one from the start parameters or an answer wins.
  if (key != nullptr && len != 0 && nd.fileKey.empty()) CVodNetDiskParams::setText(nd.fileKey, key, len);
}

void CVodNetDiskChanTask::notifyIndex(const unsigned char* data, uint32_t length, uint8_t resType, const char* pt,
                                      const char* useMap_, uint64_t trackerSize, const uint64_t* serverSize) {
  if (!storeIndex(data, length, resType)) return;
  const std::string hash = playHashText();
  // Cleared first, so that items of an earlier event do not end up in this one.
  rqxQuery().clear();
  nd.addQueryItems(*this);
  addQueryItem("fsize", std::to_string(trackerSize).c_str());
  if (serverSize != nullptr) addQueryItem("trfsize", std::to_string(*serverSize).c_str());
  addQueryItem("pt", pt);
  addQueryItem("useBlockIdMap", useMap_);
  addQueryItem("lginfo", sealedLogin().c_str());
  addQueryItem("dminfo", sealedNetStorage().c_str());
  addQueryItem("chan", hash.c_str());
  addQueryItem("md5", hash.c_str());
  addQueryItem("soluty", std::to_string(m_solutionType).c_str());
  addQueryItem("soluba", std::to_string(solutionBrand).c_str());
  finishRqxQuery();
}
