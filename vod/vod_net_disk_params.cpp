/*
 * Fills the net-disk texts and sizes from named parameters, tests them, and writes them out again
 * as a request, as login text or as query items. readAccount goes through two constant tables with
 * take, so the order of the rows is the order of the refusals. Texts are replaced through setText,
 * which wipes the old one first, and the destructor wipes what is left. sendRequest narrows the
 * lengths to 16 bits without a test of its own, so it relies on the bounds checked before it.
 */
#include "vod/vod_net_disk_params.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_login_text.h"
#include "vod/vod_tracker.h"

namespace {

// One row of the account table: the parameter, its field and its refusal lines.
struct Row {
  const char* key;
  // A pointer to member lets the one take function fill whichever field the row names.
  std::string CVodNetDiskParams::*field;
  const char* missing;
  const char* empty;  // null: an empty value is taken
};

// Kept apart from kTail because "trfid" is read between these two rows and the sizes after them.
const Row kHead[] = {
    {"fid", &CVodNetDiskParams::fileId, "[%s] start play, fileId is null", nullptr},
    {"resNetDisk", &CVodNetDiskParams::playSource, "[%s] start play, netDisk is null", nullptr},
};
const Row kTail[] = {
    {"resTtNum", &CVodNetDiskParams::ttNum, "[%s] start play, tt num is null", nullptr},
    {"nduser", &CVodNetDiskParams::userName, "[%s] start play, net disk user name is null",
     "[%s] start play, net disk user name is null"},
    {"ndpwd", &CVodNetDiskParams::password, "[%s] start play, netDiskPwd is null",
     "[%s] start play, cloud pwd is null"},
    {"ndlgtyp", &CVodNetDiskParams::loginType, "[%s] start play, net disk login type is null",
     "[%s] start play, net disk login type is null"},
};

bool take(CVodNetDiskParams& self, url_parser& p, const Row& row, const char* name) {
  const char* v = p.attribute(row.key);
  // An absent parameter is refused for every row, an empty one only where the row has a line for
  // it: an empty user name is refused, while an empty title number is stored.
  if (v == nullptr || (row.empty != nullptr && *v == '\0')) {
    QZ_LOG_LEVEL_ERR(1, v == nullptr ? row.missing : row.empty, name);
    return false;
  }
  // 65535 bytes pass and 65536 are refused; cast to 16 bits, a length of 65536 would become 0.
  if (std::strlen(v) > CVodNetDiskParams::kTextMax) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, %s too long", name, row.key);
    return false;
  }
  CVodNetDiskParams::setText(self.*row.field, v);
  return true;
}

// "fsize" and "trfsize": a negative size is no size.
int64_t size_param(url_parser& p, const char* key) {
  const int64_t v = p.attribute_i64(key, -1);
  // All negative values fold into -1, which is also the default asked for, so callers need one
  // test. Zero counts as a size.
  return v < 0 ? -1 : v;
}

}  // namespace

CVodNetDiskParams::~CVodNetDiskParams() {
  // A string frees its buffer without clearing it, so each text is wiped before the members are
  // destroyed. A new text field has to join this list.
  for (std::string* s :
       {&fileId, &serverFileId, &fileKey, &playSource, &userName, &password, &loginType, &ttNum, &proxyAuthId})
    CVodLoginText::wipe(*s);
}

void CVodNetDiskParams::setText(std::string& field, const char* value, size_t len) {
  // Wiping comes before the assignment, which may move to a larger buffer and free the old one
  // with its contents. For the same reason value must not point into field.
  CVodLoginText::wipe(field);
  if (value != nullptr) field.assign(value, len);
}

bool CVodNetDiskParams::readFileKey(url_parser& p, const char* name) {
  const char* v = p.attribute("fkey");
  if (v == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, fileKey is null", name);
    return false;
  }
  // Measured before setText, so a key that is too long leaves the former one in place.
  if (std::strlen(v) > kTextMax) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, fkey too long", name);
    return false;
  }
  setText(fileKey, v);
  return true;
}

bool CVodNetDiskParams::readAccount(url_parser& p, const char* name, bool serverIds) {
  if (!take(*this, p, kHead[0], name)) return false;
  if (serverIds) {
    const char* trfid = p.attribute("trfid");
    // The fallback is the "fid" just stored, so this has to follow the first take. An empty
    // "trfid" is not an absent one: it stays empty, and addQueryItems then leaves the item out.
    setText(serverFileId, trfid != nullptr ? trfid : fileId.c_str());
  }
  if (!take(*this, p, kHead[1], name)) return false;
  const int64_t fsize = size_param(p, "fsize");
  if (fsize < 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, file size is wrong", name);
    return false;
  }
  trackerFileSize = static_cast<uint64_t>(fsize);
  const int64_t trfsize = serverIds ? size_param(p, "trfsize") : -1;
  // With "fsize" 1000, an absent or negative "trfsize" gives 1000, 1200 gives 1200, and 0 is kept
  // as 0.
  serverFileSize = trfsize < 0 ? trackerFileSize : static_cast<uint64_t>(trfsize);
  // A refusal here does not undo what was stored before it, so after false the object may hold
  // part of an account.
  for (const Row& row : kTail)
    if (!take(*this, p, row, name)) return false;
  return true;
}

bool CVodNetDiskParams::fitsRequest(const std::string& playType, const char* name) const {
  const size_t texts = fileId.size() + fileKey.size() + ttNum.size() + playType.size() + playSource.size() +
                       userName.size() + password.size() + loginType.size();
  // The 84 fixed bytes leave 1964 for the eight texts together: a sum of 1964 makes 2048 and fits,
  // 1965 does not.
  if (playType.size() > kTextMax || kRequestFixed + texts > kRequestMax) {
    QZ_LOG_LEVEL_ERR(1, "[%s] start play, request info too long:%u", name, unsigned(kRequestFixed + texts));
    return false;
  }
  return true;
}

int CVodNetDiskParams::missingAccount() const {
  // The first missing part decides the number, which also indexes kLines in the two check methods;
  // the order here and there must stay the same.
  if (userName.empty()) return 1;
  if (password.empty()) return 2;
  return loginType.empty() ? 3 : 0;
}

bool CVodNetDiskParams::requestChecks(const char* name) const {
  static const char* const kLines[] = {nullptr, "[%s] vod task, send request info, net disk user name is null",
                                       "[%s] vod task, send request info, net disk pwd is null",
                                       "[%s] vod task, send request info, net disk login type is null"};
  const int missing = missingAccount();
  // Entry 0 of kLines is null, so the log call has to stay behind this test.
  if (missing != 0) QZ_LOG_LEVEL_ERR(1, kLines[missing], name);
  return missing == 0;
}

bool CVodNetDiskParams::fallbackChecks(const char* name, const char* trackerAddr) const {
  static const char* const kLines[] = {nullptr, "[%s] get info from tracker:%s failed, net disk user name is null",
                                       "[%s] get info from tracker:%s failed, net disk pwd is null",
                                       "[%s] get info from tracker:%s failed, net disk login type is null"};
  const int missing = missingAccount();
  if (missing != 0) {
    CSysLogSync::static_syslog_to_server(2, kLines[missing], name, trackerAddr);
    QZ_LOG_LEVEL_ERR(1, kLines[missing], name, trackerAddr);
  }
  return missing == 0;
}

int CVodNetDiskParams::sendRequest(CVodTracker* tracker, const unsigned char* hash, const std::string& playType,
                                   uint32_t seq) {
  if (tracker == nullptr) return 0;
  auto len = [](const std::string& s) { return static_cast<uint16_t>(s.size()); };
  // The size sent is trackerFileSize, even when a different server size was read.
  return tracker->requestInfoToPlay(hash, trackerFileSize, len(fileId), fileId.c_str(), len(fileKey), fileKey.c_str(),
                                    len(ttNum), ttNum.c_str(), len(playType), playType.c_str(), len(playSource),
                                    playSource.c_str(), len(userName), userName.c_str(), len(password),
                                    password.c_str(), len(loginType), loginType.c_str(), seq);
}

bool CVodNetDiskParams::readProxyAuthId(url_parser& attrs, const char* name) {
  const char* v = attrs.attribute("Proxy-AuthId");
  if (v == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] addr notify, proxy auth id is null", name);
    return false;
  }
  setText(proxyAuthId, v);
  return true;
}

void CVodNetDiskParams::fallbackNetStorage(CVodLoginText& t, const std::string& id, uint64_t size) const {
  // The id and the size are the caller's; the object's own fileId and sizes are not consulted.
  t.add("fileId", id).addNumber("fileSize", size).add("fileKey", fileKey).add("playSource", playSource);
  t.add("username", userName).add("password", password).add("loginType", loginType);
}

void CVodNetDiskParams::answerNetStorage(CVodLoginText& t, bool withFile, const std::string& id, uint64_t size) const {
  t.add("Proxy-AuthId", proxyAuthId);
  if (withFile) t.add("fileId", id).addNumber("fileSize", size).add("playSource", playSource);
}

void CVodNetDiskParams::addQueryItems(CVodChanTask& task) const {
  task.addQueryItem("fid", fileId.c_str());
  // Left out while no server file id is set, as after a read without serverIds.
  if (!serverFileId.empty()) task.addQueryItem("trfid", serverFileId.c_str());
  task.addQueryItem("fkey", fileKey.c_str());
  task.addQueryItem("ndisk", playSource.c_str());
  // The play source and the title number each go out under two names with the same value.
  task.addQueryItem("resNetDisk", playSource.c_str());
  task.addQueryItem("nduser", userName.c_str());
  task.addQueryItem("ndpwd", password.c_str());
  task.addQueryItem("ndlgtyp", loginType.c_str());
  task.addQueryItem("tt", ttNum.c_str());
  task.addQueryItem("resTtNum", ttNum.c_str());
}
