/*
 * Adds to the shared VOD task what a catch-up item needs: epgId, start and duration.
 * readKindParams takes them from the play parameters, kindRequestChecks tests them, and
 * sendKindRequest puts them to the tracker. The login text carries them too, whether it is built
 * on a tracker notice or as the fallback. An index that arrives is first saved in the cache under
 * the play hash and then described, with the same values, in the query text.
 */
#include "vod/vod_catchup_chan_task.h"

#include <cstring>

#include "p2p/channel_group.h"
#include "runtime/log.h"
#include "runtime/url_parser.h"
#include "vod/i_vod_task_cache.h"
#include "vod/vod_login_text.h"
#include "vod/vod_tracker.h"

CVodCatchupChanTask::CVodCatchupChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize_,
                                         uint32_t blockCount_, uint64_t fileSize_, uint8_t solution, uint8_t inPlay,
                                         uint8_t requestInfo)
    : CVodKindChanTask(hash, chanId, blockSize_, blockCount_, fileSize_, solution, inPlay, requestInfo) {}

// Returns 1 when the parameters can be used and 0 at the first one that cannot; fields read before
// that keep their new values.
int CVodCatchupChanTask::readKindParams(url_parser& p) {
  setSolution(static_cast<uint8_t>(p.attribute_u32("soluty", 1)), static_cast<uint8_t>(p.attribute_u32("soluba", 0)));
  QZ_LOG_LEVEL_ERR(3, "[%s] vod task, solution type:%d, solution brand:%d, downTsType:%d", name(), int(m_solutionType),
                   int(solutionBrand), int(m_downloadKind));
  const char* epg = p.attribute("epgId");
  if (epg == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, catch up, epgId is null", name());
    return 0;
  }
  if (std::strlen(epg) > kTextMax) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, catch up, epgId too long", name());
    return 0;
  }
  epgId = epg;
  // Any negative value is as good as none: it would be written as a huge unsigned number.
  start = p.attribute_i64("start", -1);
  if (start < 0) {
    start = -1;
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, catch up, start max is wrong", name());
    return 0;
  }
  // Zero is accepted; only a missing or negative value fails. The -1 left behind makes
  // kindRequestChecks refuse a later request too.
  duration = p.attribute_i64("duration", -1);
  if (duration < 0) {
    duration = -1;
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, catch up, duration max is wrong", name());
    return 0;
  }
  const char* ph = p.attribute("ph");
  // The one optional text here: when it is missing, playHost becomes empty and the call still
  // succeeds.
  playHost = ph != nullptr ? ph : "";
  return 1;
}

// Here 0 means good and -1 refused, unlike readKindParams.
int CVodCatchupChanTask::kindRequestChecks() {
  const char* line = nullptr;
  if (epgId.empty())
    line = "[%s] request catch up info to play, epgId is null";
  else if (start < 0)
    line = "[%s] request catch up info to play, epg start is wrong";
  else if (duration < 0)
    line = "[%s] request catch up info to play, epg duration is wrong";
  // The chosen line serves as the format itself, so each must hold exactly one %s, for the name.
  if (line != nullptr) {
    QZ_LOG_LEVEL_ERR(1, line, name());
    return -1;
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] request catch up info to play, epg:%s,%llu", name(),
                   CVodLoginText::escapeValue(epgId.c_str()).c_str(), static_cast<unsigned long long>(start));
  return 0;
}

// start and duration are cast to unsigned, so they must have passed kindRequestChecks: -1 would go
// out as the largest 64-bit number.
int CVodCatchupChanTask::sendKindRequest(CVodTracker* tracker) {
  return tracker->requestCatchUpInfoToPlay(m_chanHash, static_cast<uint32_t>(epgId.size()), epgId.c_str(),
                                           static_cast<uint64_t>(start), static_cast<uint64_t>(duration), requestSeq);
}

// Shared by the notice and the fallback, so both texts open with the same items in the same order.
void CVodCatchupChanTask::addEpgItems(CVodLoginText& t) const {
  t.add("EPGID", epgId).addNumber("STARTUTC", static_cast<uint64_t>(start));
  t.addNumber("DURATION", static_cast<uint64_t>(duration)).add("PLAYTYPE", "CRT");
}

bool CVodCatchupChanTask::kindNotice(channel_group* g, url_parser& /*attrs*/, const std::string& mediaId) {
  // Other group types are accepted with true, but leave the sealed texts as they are.
  if (g->type != 3) return true;
  CVodLoginText t;
  addEpgItems(t);
  t.add("CODE", mediaId).add("isFromTracker", "1");
  setSealedTexts(&t.text(), nullptr);
  return true;
}

void CVodCatchupChanTask::fallbackTexts(std::string& login, std::string& /*netStorage*/) {
  CVodLoginText t;
  addEpgItems(t);
  // No media id is at hand here, so CODE is left out, and 0 marks the text as made without a
  // tracker notice.
  t.add("isFromTracker", "0");
  login = t.text();
}

void CVodCatchupChanTask::getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) {
  if (data == nullptr || length == 0) return;
  // RPD indexes, and the type the task asked for: with solutions 1 and 2 an MPT or MPQ index
  // (type 1), without which such an item could never play.
  if (resType != 3 && resType != 5 && resType != indexFileType()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, get index but wrong type:%d", name(), int(resType));
    return;
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] get rpd index, type:%d,len:%u", name(), int(resType), length);
  if (!m_active.load()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task is not playing!", name());
    return;
  }
  if (!hasPlayHash()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] get rpd index, but get hash from notify param is null, type:%d", name(), int(resType));
    return;
  }
  const std::string hash = playHashText();
  // Saving comes before the query is built, because the query names the index by this hash; if
  // saving fails, the old query stays untouched.
  if (cache() == nullptr || cache()->saveM3u8(hash.c_str(), reinterpret_cast<const char*>(data), length) < 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] save m3u8 failed, type:%d, hash:%s", name(), int(resType), hash.c_str());
    return;
  }
  const char* login = sealedLogin().c_str();
  // Emptied first, or the items of an earlier index would stay in front of the new ones.
  rqxQuery().clear();
  addQueryItem("epgId", epgId.c_str());
  addQueryItem("start", std::to_string(start).c_str());
  addQueryItem("duration", std::to_string(duration).c_str());
  addQueryItem("lginfo", login);
  addQueryItem("chan", hash.c_str());
  addQueryItem("md5", hash.c_str());
  addQueryItem("pt", "CATCHUP-DRM");
  finishRqxQuery();
}
