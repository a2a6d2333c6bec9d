/*
 * Settles an item's play type and solution in two stages, then builds the texts sent for it.
 * readKindParams takes both from the request parameters, kindNotice may override the solution from
 * the address answer, and the later methods read what those two stored in playType,
 * m_solutionType, fileSize and nd.
 */
#include "vod/vod_mpt_mpq_chan_task.h"

#include <strings.h>

#include "p2p/channel_group.h"
#include "runtime/log.h"
#include "runtime/url_parser.h"
#include "vod/vod_login_text.h"

// Compares the first three characters only, so "mpq_hd" gives 2 and "MP" gives 0.
uint8_t CVodMptMpqChanTask::solutionOfPlayType(const std::string& playType) {
  // Shorter texts name neither.
  if (playType.size() < 3) return 0;
  if (strncasecmp(playType.c_str(), "MPQ", 3) == 0) return 2;
  if (strncasecmp(playType.c_str(), "MPT", 3) == 0) return 1;
  return 0;
}

int CVodMptMpqChanTask::readKindParams(url_parser& p) {
  const RecordView record = readRecord();
  setSolution(static_cast<uint8_t>(p.attribute_u32("soluty", 1)), static_cast<uint8_t>(p.attribute_u32("soluba", 0)));
  QZ_LOG_LEVEL_ERR(3, "[%s] vod task, solution type:%d, solution brand:%d, downTsType:%d", name(), int(m_solutionType),
                   int(solutionBrand), int(m_downloadKind));
  if (!nd.readFileKey(p, name())) return 0;
  const char* pt = p.attribute("pt");
  playType = pt != nullptr ? pt : "mpt";
  return readNetDiskParams(p, record, true);
}

bool CVodMptMpqChanTask::kindNotice(channel_group* g, url_parser& attrs, const std::string& /*mediaId*/) {
  if (!readAnswerKeyAndType(attrs, "addr notify")) return false;
  // A play type naming neither kind keeps the solution already set from the parameters.
  const uint8_t solution = solutionOfPlayType(playType);
  if (solution != 0) setSolution(solution, 0);
  if (g->type != 3) return true;
  if (!nd.readProxyAuthId(attrs, name())) return false;
  if (solutionOfPlayType(playType) == 2) {
    const char* id = attrs.attribute("fileId");
    if (id == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] addr notify, file id is null", name());
      return false;
    }
    // The default of -1 makes a missing size fail like a negative one; 0 passes.
    const int64_t size = attrs.attribute_i64("fileSize", -1);
    if (size < 0) {
      QZ_LOG_LEVEL_ERR(1, "[%s] addr notify, file size is wrong", name());
      return false;
    }
    CVodNetDiskParams::setText(nd.serverFileId, id);
    fileSize = static_cast<uint64_t>(size);
  }
  CVodLoginText net, login;
  // For MPT the id and size were not read above, so these are the values held before the answer.
  nd.answerNetStorage(net, m_solutionType == 1, nd.serverFileId, fileSize);
  login.add("EXTRA", nd.ttNum).add("PLAYTYPE", playType).add("isFromTracker", "1");
  setSealedTexts(&login.text(), &net.text());
  return true;
}

void CVodMptMpqChanTask::fallbackTexts(std::string& login, std::string& netStorage) {
  CVodLoginText l, n;
  // Same login fields as in kindNotice, but isFromTracker is "0" because no answer supplied them.
  l.add("EXTRA", nd.ttNum).add("PLAYTYPE", playType).add("isFromTracker", "0");
  nd.fallbackNetStorage(n, nd.serverFileId, fileSize);
  login = l.text();
  netStorage = n.text();
}

void CVodMptMpqChanTask::getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) {
  const bool mpt = m_solutionType == 1;
  const uint64_t serverSize = fileSize;
  notifyIndex(data, length, resType, mpt ? "mpt" : "mpq", mpt ? "0" : "1", nd.trackerFileSize, &serverSize);
}
