/*
 * Reads the parameters of a DRM item and builds the login and net-storage texts for its play
 * server. readKindParams takes the start request and gives 0 without a file key. kindNotice turns
 * the tracker's answer into texts marked isFromTracker 1, while fallbackTexts builds them from the
 * account already held in nd and marks them 0.
 */
#include "vod/vod_drm_chan_task.h"

#include "p2p/channel_group.h"
#include "runtime/log.h"
#include "runtime/url_parser.h"
#include "vod/vod_login_text.h"

int CVodDrmChanTask::readKindParams(url_parser& p) {
  const RecordView record = readRecord();
  const bool dash = m_solutionType == 8;
  // The defaults follow the type held before this call: 8 gives solution 8 and brand 2, another
  // type gives 7 and 1.
  setSolution(static_cast<uint8_t>(p.attribute_u32("soluty", dash ? 8 : 7)),
              static_cast<uint8_t>(p.attribute_u32("soluba", dash ? 2 : 1)));
  QZ_LOG_LEVEL_ERR(3, "[%s] vod drm task, solution type:%d, solution brand:%d, downTsType:%d", name(),
                   int(m_solutionType), int(solutionBrand), int(m_downloadKind));
  if (!nd.readFileKey(p, name())) return 0;
  playType = "RPD";
  return readNetDiskParams(p, record, false);
}

bool CVodDrmChanTask::kindNotice(channel_group* g, url_parser& attrs, const std::string& /*mediaId*/) {
  if (!readAnswerKeyAndType(attrs, "vod drm addr notify")) return false;
  const bool dash = m_solutionType == 8;
  setSolution(dash ? 8 : 7, dash ? 2 : 1);
  // For another group type the key and solution are enough, and no texts are built.
  if (g->type != 3) return true;
  if (!nd.readProxyAuthId(attrs, name())) return false;
  CVodLoginText net, login;
  nd.answerNetStorage(net, true, nd.fileId, fileSize);
  // The play server is told RPD whatever the answer's play type.
  login.add("EXTRA", nd.ttNum).add("PLAYTYPE", "RPD").add("isFromTracker", "1");
  setSealedTexts(&login.text(), &net.text());
  return true;
}

void CVodDrmChanTask::fallbackTexts(std::string& login, std::string& netStorage) {
  CVodLoginText l, n;
  l.add("EXTRA", nd.ttNum).add("playtype", "RPD").add("username", nd.userName).add("password", nd.password);
  l.add("isFromTracker", "0");
  nd.fallbackNetStorage(n, nd.fileId, fileSize);
  login = l.text();
  netStorage = n.text();
}

void CVodDrmChanTask::getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) {
  notifyIndex(data, length, resType, "DRM", "1", fileSize, nullptr);
}
