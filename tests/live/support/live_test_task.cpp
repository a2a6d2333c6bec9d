/*
 * Plays the channel task for live components under test and keeps what they report. A test plugs
 * in the parts it needs, the getters hand those to the components, and results and events come
 * back as entries in public vectors. A download result passes from the task to the download
 * engine, then to the records and the storage. The two recording classes copy what reaches them,
 * so a test can look at it after the call has returned.
 */
#include "tests/live/support/live_test_task.h"

#include <cstdio>
#include <cstring>

#include "engine/i_down_engine.h"
#include "engine/i_res_storage.h"
#include "engine/object_value.h"
#include "live/live_down_engine.h"
#include "live/live_tracker.h"
#include "p2p/storage_object.h"

#include "runtime/p2p_utils.h"

namespace qztest {

namespace {

// The length counts the closing NUL when withNul is set: "ab12" gives 5 with it, 4 without. The
// pointer goes into the string itself and holds only until that string changes.
unsigned char* text_out(std::string& s, uint16_t* length, bool withNul) {
  if (length) *length = static_cast<uint16_t>(s.size() + (withNul ? 1 : 0));
  return reinterpret_cast<unsigned char*>(&s[0]);
}

}  // namespace

std::string hex_text(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

LiveTestTask::LiveTestTask(const std::string& key, uint32_t chanId) : IChanTask(nullptr, chanId) {
  P2PUtils::calculateSha1Hash(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()),
                              m_chanHash);
  std::snprintf(m_shortName, sizeof m_shortName, "%s", key.c_str());
  m_taskType = 1;
  m_connectId = 0x1122334455667788ull + chanId;
  std::memset(sendBuf_, 0, sizeof sendBuf_);
}

LiveTestTask::~LiveTestTask() { free_channel_group_list(groups_); }

ITracker* LiveTestTask::getTrackerCtrl() {
  if (trackerIf) return trackerIf;
  return tracker;
}

uint32_t LiveTestTask::startTsOffset() {
  // The cast gives null for no engine as well as for another kind of engine, and both yield 0.
  auto* engine = dynamic_cast<CLiveDownEngine*>(downEngine);
  return engine ? engine->getStartTsOffset() : 0;
}

void LiveTestTask::notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t, uint32_t) {
  if (obj == nullptr) return;
  // Told first, and of failures too; only results with failed equal to 0 go on to the records and
  // the storage.
  if (downEngine) downEngine->notifyResult(obj->tsIdx, failed, tag, obj->resType);
  if (failed != 0) return;
  Stored s{obj->tsIdx, obj->duration, obj->resType, obj->source, std::string()};
  if (obj->data) {
    const uint32_t n = obj->data->getLength();
    // Without a buffer the entry is still recorded, with empty data.
    if (unsigned char* p = obj->data->getValueBuf(0, n)) s.data.assign(reinterpret_cast<const char*>(p), n);
  }
  stored.push_back(s);
  if (storage) storage->putAndUpdate(obj);
}

void LiveTestTask::notifyReceverEvent(int code, const char* name, const char* value, uint32_t) {
  events.push_back({code, name ? name : "", value ? value : ""});
}

unsigned char* LiveTestTask::getAccountId(uint16_t* length) { return text_out(account, length, true); }

const char* LiveTestTask::getUserAccountId(uint16_t* length) {
  if (length) *length = 0;
  return "";
}

unsigned char* LiveTestTask::get_system_attr(uint16_t* length) { return text_out(tkn, length, false); }

unsigned char* LiveTestTask::getReleaseId(uint16_t* length) { return text_out(releaseId, length, true); }

unsigned char* LiveTestTask::getMsId(uint16_t* length) {
  if (msId.empty()) {
    if (length) *length = 0;
    return nullptr;
  }
  return text_out(msId, length, true);
}

void RecordingEngine::notify_peers(vs_vector& peers, uint32_t peerCount, uint32_t seederCount) {
  ++notifyCalls;
  lastPeerCount = peerCount;
  lastSeederCount = seederCount;
  // Bounded by the vector's own count; peerCount is only recorded.
  for (uint32_t i = 0; i < peers.count; ++i) chunks.push_back(*static_cast<CTrackerMsgHead::AddrChunk*>(peers.at(i)));
}

void RecordingEngine::notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t rangeCC,
                                        const char* account, uint32_t playIdx) {
  sdps.push_back({peerId, std::vector<qz_sock_addr>(addrs, addrs + count), rangeCC, account ? account : "", playIdx});
}

void RecordingTrans::addrNotify(ChannelGroupNode* node) {
  // A null node or group still adds a blank entry, so each call leaves one notice.
  Notice n{0, 0, std::string(), std::string()};
  if (node && node->group) {
    n.type = node->group->type;
    n.value = node->group->value;
    n.tail.assign(reinterpret_cast<const char*>(node->group->tail), 16);
    if (node->group->info && node->group->info->desc) n.desc = node->group->info->desc;
  }
  notices.push_back(n);
}

}  // namespace qztest
