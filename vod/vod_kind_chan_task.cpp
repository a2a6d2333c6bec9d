/*
 * Takes a VOD task from its start parameters to a source of blocks. startPlay may request a server
 * address through the tracker, and starts the engine from a stored CDN address or a seeder;
 * startTail then resets the request state and marks the task playing. The answer comes in through
 * addrNotify, which checks it, keeps the node in addrList and passes it on through handOver.
 * startFromDefaultPmAddr is the way on when no answer came. The flags rqxAnswered and
 * fromDefaultPm tie these paths together, and resourceType 4 marks the tasks that also fetch an
 * index file.
 */
#include "vod/vod_kind_chan_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/work_mode_dispatch.h"
#include "p2p/channel_group.h"
#include "runtime/alloc.h"
#include "runtime/data_utils.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"
#include "vod/i_vod_kind_peer_link.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/i_vod_task_cache.h"
#include "vod/i_vod_task_publisher.h"
#include "vod/i_vod_task_tracker.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_login_text.h"
#include "vod/vod_tracker.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string hex_text(const unsigned char* bytes, uint32_t n, bool upper) {
  // One character more than the digits leaves room for a terminator, and the resize takes it off
  // again: 20 bytes use 41 characters and return 40.
  std::string out(size_t(n) * 2 + 1, '\0');
  CDataUtils::bytesToHexString(bytes, static_cast<int>(n), &out[0], upper);
  out.resize(size_t(n) * 2);
  return out;
}

// An index file name goes into a request line: no blanks or control characters.
bool acceptable_name(const char* name, uint32_t len) {
  if (name == nullptr || len == 0) return false;
  for (uint32_t i = 0; i < len; ++i) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // fail the blank test; this way UTF-8 names pass.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string last_segment(const char* address) {
  if (address == nullptr) return std::string();
  std::string a(address);
  // The query goes first, so that a slash inside it is not taken for the last one:
  // "/a/b/index.m3u8?k=x/y" gives "index.m3u8". An address without a slash, or ending in one,
  // gives an empty text.
  const size_t q = a.find('?');
  if (q != std::string::npos) a.resize(q);
  const size_t slash = a.rfind('/');
  return slash == std::string::npos ? std::string() : a.substr(slash + 1);
}

}  // namespace

CVodKindChanTask::CVodKindChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize_,
                                   uint32_t blockCount_, uint64_t fileSize_, uint8_t solution, uint8_t inPlay,
                                   uint8_t requestInfo)
    : CVodChanTask(hash, chanId, blockSize_, blockCount_, fileSize_, solution, inPlay, requestInfo) {}

// The task owns the node in addrList; addrNotify put it there and nobody else frees it here.
CVodKindChanTask::~CVodKindChanTask() { dropNode(addrList); }

// Takes the pointer by reference and nulls it, so a second drop does nothing. What was read from
// the node's group, such as its texts, is gone afterwards.
void CVodKindChanTask::dropNode(ChannelGroupNode*& node) {
  if (node != nullptr) free_channel_group_list_node(node);
  node = nullptr;
}

// Copies the fields out under the storage lock, so callers never hold a record pointer that a
// removal could invalidate. An unknown item returns the view with present not set.
CVodKindChanTask::RecordView CVodKindChanTask::readRecord() {
  RecordView view;
  CVodFileStorage* storage = CVodFileStorage::instance();
  storage->lock();
  if (MFileResNode* r = storage->get_resource(m_chanHash)) {
    view.present = true;
    view.cacheType = r->cacheType;
    view.blockCount = r->blockCount;
    view.readyBlocks = r->readyBlocks;
  }
  storage->unlock();
  return view;
}

// Null both when there is no tracker link and when the tracker behind it is of another class, so
// each caller has to check.
CVodTracker* CVodKindChanTask::kindTracker() {
  IVodTaskTracker* link = vodTracker();
  return link != nullptr ? dynamic_cast<CVodTracker*>(link->tracker()) : nullptr;
}

const char* CVodKindChanTask::trackerAddr() {
  CVodTracker* t = kindTracker();
  const char* a = t != nullptr ? t->getTrackerAddr() : nullptr;
  // Never null, because the result goes straight into %s of the log lines.
  return a != nullptr ? a : "";
}

void CVodKindChanTask::setSolution(uint8_t solution, uint8_t brand) {
  m_solutionType = solution;
  solutionBrand = brand;
  // The download kind is derived from the solution, so a new solution has to come through here or
  // the two drift apart.
  m_downloadKind = static_cast<uint8_t>(getDownloadTsType(solution));
}

uint8_t CVodKindChanTask::indexTypeBySolution() const {
  if (m_solutionType == 1 || m_solutionType == 2) return 1;
  return m_solutionType == 6 ? 5 : 3;
}

// Seals both texts before storing either, so a failure leaves the earlier login and net-storage
// texts in place as a pair. An empty seal result counts as failure. With a null or empty
// netStorage just the login is replaced.
void CVodKindChanTask::setSealedTexts(const std::string* login, const std::string* netStorage) {
  if (login == nullptr) return;
  const bool withNet = netStorage != nullptr && !netStorage->empty();
  std::string loginSealed = CVodLoginText::seal(*login);
  std::string netSealed = withNet ? CVodLoginText::seal(*netStorage) : std::string();
  if (loginSealed.empty() || (withNet && netSealed.empty())) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, seal login texts failed", name());
    return;
  }
  setLoginInfo(loginSealed);
  if (withNet) setNetStorageInfo(netSealed);
}

void CVodKindChanTask::keyPoint(KeyPoint k, const char* text) {
  // Zero means not reached yet: the first call stamps the time and sends the event, later ones do
  // nothing. requestIndexContent also uses the kIndexFile stamp as its run-once mark.
  if (keyPointMs[k] != 0) return;
  keyPointMs[k] = qz_clock();
  sendStartFastKeypoints(text, keyPointMs[k]);
}

uint8_t CVodKindChanTask::combineOf(const channel_group* g) const {
  return g != nullptr && g->cdn != nullptr ? g->cdn->combine : 0;
}

// Joins the host texts of the held address chunks with "-", taking at most five addresses from
// each chunk: a chunk of eight contributes five. Each text is appended to out before the next
// conversion call. Empty when no address is held.
std::string CVodKindChanTask::heldServerHosts() const {
  std::string out;
  if (addrList == nullptr || addrList->group == nullptr) return out;
  Qz_List<channel_addr_chunk>& chunks = addrList->group->chunks;
  for (channel_addr_chunk* c = chunks.front(); c != nullptr; c = chunks.next(c)) {
    const char* text = P2PUtils::addrsToHosts_unSafe(c->addrs, std::min<uint32_t>(c->count, 5), true);
    if (text == nullptr || *text == '\0') continue;
    if (!out.empty()) out.push_back('-');
    out.append(text);
  }
  return out;
}

// ---------------------------------------------------------------- start

int CVodKindChanTask::startPlay(const char* /*item*/, const char* params) {
  // The parser works in this buffer, which has to live until startTail has read its last attribute
  // from p.
  std::unique_ptr<char[]> pool(new (std::nothrow) char[kParamPool]);
  if (pool == nullptr) return 0;
  url_parser p(pool.get(), kParamPool);
  // The parameters carry net-disk accounts: only their size is logged.
  if (params == nullptr || p.parse(params, '&', '=', 0) <= 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, tool.parse chan params failed when start:%u chars!", name(),
                     params != nullptr ? unsigned(std::strlen(params)) : 0u);
    return 0;
  }
  CVodTracker* tracker = kindTracker();
  if (tracker != nullptr) tracker->resetPeerGroups(m_chanHash);
  skipRequest_ = false;
  // 0 refuses the start, 2 goes on without asking for a server address, and other values go on
  // normally.
  const int kind = readKindParams(p);
  if (kind == 0) return 0;
  skipRequest_ = kind == 2;
  // The result is never zero and cannot wrap 32 bits: the first part is at most 2147483599 and the
  // second at most 1000000, together 2148483599.
  requestSeq = static_cast<uint32_t>(static_cast<uint32_t>(qz_rand()) % 0x7FFFFFD0u + qz_clock() % 1000000u + 1u);
  if (resourceType == 4) {
    QZ_LOG_LEVEL_ERR(3, requestTaskLine(), name(), requestSeq);
    rqxAnswered = 0;
    // Flag 1 asks for the quick retry when the request could not be sent; the request further down
    // passes 0 and waits for the normal tick.
    sendRequestInfoToPlay(1);
    fallbackTimeout.reset();
    switchTimeout.reset();
  } else {
    // A nonzero cgSvrId means the parameters already name the play server, so nothing has to be
    // asked.
    if (!skipRequest_ && p.attribute_i64("cgSvrId", 0) == 0) {
      QZ_LOG_LEVEL_ERR(3, playTaskLine(), name(), requestSeq);
      rqxAnswered = 0;
      sendRequestInfoToPlay(0);
      fallbackTimeout.reset();
      switchTimeout.reset();
    }
    m_cdnMode = p.attribute_u32("cdn", 0) != 0 ? 1 : 0;
    const uint8_t combine = static_cast<uint8_t>(p.attribute_u32("cdnucb", 0) & 0xFF);
    QZ_LOG_LEVEL_ERR(3, "[%s] start play, vod chan task, type:%d, cdn:%d, combine:%d", name(), int(resourceType),
                     int(m_cdnMode), int(combine));
    if (m_cdnMode) {
      // Both must start as null: getCdnAddr leaves the header pointer untouched when none is
      // stored, and the check below relies on that.
      char* address = nullptr;
      char* header = nullptr;
      const char* chan = p.attribute("chan");
      // The stored address names the item by its 40 hex digits; the cache refuses others.
      if (chan != nullptr) CVodFileStorage::instance()->getCdnAddr(chan, &address, &header);
      if (address == nullptr || header == nullptr) {
        QZ_LOG_LEVEL_ERR(1, "[%s] start play, vod chan task, cdn addr or header is null, %s,%s", name(),
                         address != nullptr ? "addr set" : "addr null",
                         header != nullptr ? "header set" : "header null");
        free_ex(address);
        free_ex(header);
        return 0;
      }
      // Both texts are freed right after this call.
      if (IVodP2PEngine* engine = vodP2PEngine()) engine->startFromCdnAddr(m_chanHash, address, header, combine);
      free_ex(address);
      free_ex(header);
    } else if (initNetStorageAndResInfo(params)) {
      if (auto* link = dynamic_cast<IVodKindPeerLink*>(vodP2PEngine())) link->start_from_seeder(params);
    }
  }
  // Runs even when no source was started above, for example while the server address is still
  // awaited; addrNotify then supplies the source later.
  startTail(p);
  return 1;
}

// Resets the request counters, copies the item's figures for the play metric and writes the server
// parameters into the cache record, then switches the task to playing. The record pointer is used
// between lock and unlock only; setPlayMetric works on the copy.
void CVodKindChanTask::startTail(url_parser& p) {
  curRequestId = 0;
  requestCounter = 0;
  requestDiff = 2147483647;
  newArea = 0;
  PlayMetric named;
  named.hash = hex_text(m_chanHash, 20, true);
  CVodFileStorage* storage = CVodFileStorage::instance();
  storage->lock();
  MFileResNode* r = storage->get_resource(m_chanHash);
  if (r != nullptr) {
    // strnlen bounds the copy by the field's size, so a text that fills its field completely needs
    // no terminator.
    named.ttNum.assign(r->resTtNum, strnlen(r->resTtNum, MFileResNode::kTtNumChars));
    named.netDisk.assign(r->resNetDisk, strnlen(r->resNetDisk, MFileResNode::kNetDiskChars));
    named.length = r->totalLen;
    named.solution = r->solution;
  }
  // A play-information task makes no record of its own: one under its hash is the cached item's,
  // which keeps its kind (announced to the tracker as an item) and its play server.
  if (r != nullptr && resourceType != 4) {
    r->resVodType = recordVodType();
    r->cgSvrId = static_cast<uint64_t>(p.attribute_i64("cgSvrId", 0));
    // Cleared first, so that a check sum from an earlier server does not survive when this start
    // brings none or a shorter one.
    std::memset(r->cgCkSum, 0, sizeof(r->cgCkSum));
    const char* ck = p.attribute("cgCkSum");
    // A short check sum fills what it has; the rest stays zero.
    if (r->cgSvrId != 0 && ck != nullptr) std::memcpy(r->cgCkSum, ck, strnlen(ck, sizeof(r->cgCkSum)));
    if (const char* desc = p.attribute("cgSvrDesc")) r->cgSvrDesc = desc;
  }
  storage->unlock();
  setPlayMetric(named);
  downEngine.setToNotDownloading();
  m_playing = 1;
  m_active = 1;
  if (publisher() != nullptr) publisher()->resume();
  useMap = static_cast<uint8_t>(p.attribute_u32("useBlockIdMap", 0) != 0 ? 1 : 0);
  check_next_conn_requirement(true);
  if (resourceType != 4) sendStartLine();
}

void CVodKindChanTask::sendStartLine() {
  uint32_t size = 0;
  char* buf = reinterpret_cast<char*>(getMsgSendBuf(size));
  uint32_t off = 0;
  // Without a record nothing is printed below, and the second part then starts at offset 0 of a
  // valid empty text.
  buf[0] = '\0';
  CVodFileStorage* storage = CVodFileStorage::instance();
  storage->lock();
  if (MFileResNode* r = storage->get_resource(m_chanHash)) {
    const int n =
        std::snprintf(buf, size, "start tt=%s#%s,st=%d,ct=%d,tl=%lld,bc=%d,ds=%d,bp=%d,catchUp=%d;", r->resTtNum,
                      r->resNetDisk, int(r->solution), int(r->cacheType), static_cast<long long>(r->totalLen),
                      int(r->blockCount), int(downState), int(m_playing.load()), int(r->resVodType));
    // snprintf returns the length it wanted, not what it wrote. With a size of 100 and a result of
    // 130, off becomes 99, and the second snprintf gets one byte, enough for its terminator;
    // unclamped, size - off would wrap to a huge value.
    if (n > 0) off = std::min<uint32_t>(static_cast<uint32_t>(n), size - 1);
  }
  storage->unlock();
  int len = 0;
  const char* ei = getEngineCompileInfo(len);
  uint16_t psnLen = 0;
  const char* psn = getUserAccountId(&psnLen);
  // Cut to the buffer: the host's "psn" has no bound of its own.
  std::snprintf(buf + off, size - off, "ei=%s;psn=%.*s;", ei != nullptr ? ei : "", int(psnLen),
                psn != nullptr ? psn : "");
  CSysLogSync::static_syslog_to_server(2, "[%s] %s", name(), buf);
}

// ---------------------------------------------------------------- request

void CVodKindChanTask::sendRequestInfoToPlay(int flag) {
  // After the fall-back to the default server a play-information task asks no more; addrNotify
  // would drop the answer anyway.
  if (resourceType == 4 && fromDefaultPm) {
    QZ_LOG_LEVEL_ERR(3, defaultServerLine(), name());
    return;
  }
  // Negative: send nothing and leave rqxAnswered as it is. Positive: nothing needs asking, which
  // counts as answered. Zero: go on with the request.
  const int checks = kindRequestChecks();
  if (checks < 0) return;
  if (checks > 0) {
    rqxAnswered = 1;
    return;
  }
  keyPoint(kFetchUrl, "event_play_fetch_play_stream_url_for_new");
  rqxAnswered = 0;
  CVodTracker* tracker = kindTracker();
  const int sent = tracker != nullptr ? sendKindRequest(tracker) : 0;
  // Not connected yet: the base's request tick comes again after 100 ms instead of a second.
  if (sent == 0 && flag == 1)
    requestInfoTimer().start = static_cast<int64_t>(qz_clock()) + kRequestRetryMs - int64_t(getRequestInfoTimeout());
}

// ---------------------------------------------------------------- address notice

void CVodKindChanTask::addrNotify(ChannelGroupNode* node, const char* attributes) {
  // Takes over the node: each refusal below frees it, and an accepted one ends up in addrList. The
  // caller's own pointer must not be used after this call.
  if (node == nullptr || node->group == nullptr || attributes == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] parser or channel group is null", name());
    dropNode(node);
    return;
  }
  channel_group* g = node->group;
  if (fromDefaultPm) {
    QZ_LOG_LEVEL_ERR(3, "[%s] %s,addr notify, use default pm addr", name(), noticeName());
    // The task already runs from the default server, so a late answer is marked as received but
    // does not switch the source.
    rqxAnswered = 1;
    dropNode(node);
    return;
  }
  // The 16-byte tail serves as the check sum of the address list. An equal one means the held list
  // is still current, so the engine is not started again.
  if (addrList != nullptr && addrList->group != nullptr && std::memcmp(addrList->group->tail, g->tail, 16) == 0) {
    QZ_LOG_LEVEL_ERR(3, "[%s] %s,addr notify addr not changed!!!, type:%d->%d", name(), noticeName(), int(g->type),
                     int(addrList->group->type));
    rqxAnswered = 1;
    dropNode(node);
    return;
  }
  std::unique_ptr<char[]> pool(new (std::nothrow) char[kParamPool]);
  if (pool == nullptr) {
    dropNode(node);
    return;
  }
  url_parser attrs(pool.get(), kParamPool);
  attrs.parse(attributes, '&', '=', 0);
  const char* media = attrs.attribute("mediaId");
  if (media == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] get media id failed", name());
    dropNode(node);
    return;
  }
  // The terminator is not a hex digit, so a short text ends the loop without reading past it. The
  // log gives the length in bytes: 39 digits show as 19.
  int digits = 0;
  while (digits < 40 && is_hex(media[digits])) ++digits;
  if (digits < 40) {
    QZ_LOG_LEVEL_ERR(1, "[%s] error media id, len:%d", name(), digits / 2);
    dropNode(node);
    return;
  }
  // Only the 20 parsed bytes name the item: what follows the 40 digits never reaches a path.
  unsigned char mediaBytes[20];
  CDataUtils::hexStringToBytes(std::string(media, 40).c_str(), mediaBytes, sizeof(mediaBytes));
  const std::string mediaId = hex_text(mediaBytes, 20, true);
  setPlayHashBytes(mediaBytes);
  const uint64_t svrId = g->info != nullptr ? g->info->groupId : 0;
  const char* desc = g->info != nullptr && g->info->desc != nullptr ? g->info->desc : "";
  CVodFileStorage::instance()->setServerInfo(m_chanHash, mediaBytes, svrId, g->tail, 0, 0, desc);
  answeredServer_.taken = true;
  answeredServer_.svrId = svrId;
  std::memcpy(answeredServer_.ckSum, g->tail, sizeof(answeredServer_.ckSum));
  answeredServer_.desc = desc;
  // Time from the task's creation to its first notice, capped to fit 16 bits: 70000 ms is stored
  // as 65535. A notice within the first millisecond leaves 0, and the next one measures again.
  if (firstNoticeMs == 0) {
    const uint64_t now = qz_clock();
    const uint64_t ms = now > m_created ? now - m_created : 0;
    firstNoticeMs = static_cast<uint16_t>(std::min<uint64_t>(ms, 65535));
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] %s, svrId:%llu, ckSum:%s, type:%d", name(), noticeAddrName(),
                   static_cast<unsigned long long>(svrId), hex_text(g->tail, 16, false).c_str(), int(g->type));
  CSysLogSync::static_syslog_to_server(2, "[%s] vod addr notify, type:%d, firt addr ms:%u, desc:%s", name(),
                                       int(g->type), unsigned(firstNoticeMs), desc);
  std::string hls;
  if (g->type == 3) {
    const char* index = attrs.attribute("hlsIndex");
    if (index == nullptr || !acceptable_name(index, static_cast<uint32_t>(std::strlen(index)))) {
      QZ_LOG_LEVEL_ERR(1, "[%s] vod addr notify, get hls index, out of memory", name());
      dropNode(node);
      return;
    }
    // Kept aside until kindNotice has accepted the notice, so that a refused one does not change
    // indexName.
    hls = index;
  }
  if (!kindNotice(g, attrs, mediaId)) {
    dropNode(node);
    return;
  }
  if (g->type == 3) indexName = hls;
  if (g->type == 4) {
    const char* server = g->cdn != nullptr ? g->cdn->server : nullptr;
    const char* header = g->cdn != nullptr ? g->cdn->header : nullptr;
    if (server == nullptr || *server == '\0' || header == nullptr || *header == '\0') {
      // Which one is missing; the values carry the CDN token.
      QZ_LOG_LEVEL_ERR(1, "[%s] cdn addr or header is null, %s, %s", name(),
                       server != nullptr && *server ? "addr set" : "addr null",
                       header != nullptr && *header ? "header set" : "header null");
      dropNode(node);
      return;
    }
    // Stored under the media id, so that a later startPlay with "cdn" set can start from this
    // address without asking a server.
    if (cache() != nullptr) cache()->saveCdnAddr(mediaId.c_str(), server, header);
  }
  // Reached when every check has passed: a notice refused above leaves rqxAnswered and the
  // previously held address as they were.
  rqxAnswered = 1;
  if (resourceType == 4) keyPoint(kFetchUrlEnd, "event_play_fetch_play_stream_url_for_new_end");
  fromDefaultPm = 0;
  // The old list is freed before the new node takes its place. The node has to be in addrList
  // before handOver, which can lead on into further calls on this task.
  dropNode(addrList);
  addrList = node;
  handOver(node, attrs);
}

void CVodKindChanTask::handOver(ChannelGroupNode* node, url_parser& attrs) {
  channel_group* g = node->group;
  // A kind link receives the whole node, whatever its type. A plain engine can be started from a
  // CDN address only, so other types go no further there.
  if (auto* link = dynamic_cast<IVodKindPeerLink*>(vodP2PEngine())) {
    link->addrNotify(node);
  } else if (g->type == 4 && vodP2PEngine() != nullptr) {
    // cdn and both texts are present here, since addrNotify refused a type 4 notice without them.
    vodP2PEngine()->startFromCdnAddr(m_chanHash, g->cdn->server, g->cdn->header, combineOf(g));
  }
  if (g->type != 4 || resourceType != 4) return;
  // A request task on a CDN has no server peer to name its index: the notice names it, or
  // the address's last part when the blocks' names replace it.
  std::string index;
  if (const char* named = attrs.attribute("hlsIndex")) index = named;
  if (index.empty() && combineOf(g)) index = last_segment(g->cdn->server);
  if (index.empty()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod addr notify, cdn index name is null", name());
    return;
  }
  // Passes just the name: the play hash was already set from the media id in addrNotify.
  requestIndexContent(nullptr, 0, index.c_str(), static_cast<uint32_t>(index.size()), nullptr, 0);
}

// ---------------------------------------------------------------- fall-back

void CVodKindChanTask::startFromDefaultPmAddr() {
  if (playHost.empty()) {
    CSysLogSync::static_syslog_to_server(2, "[%s] get info from tracker:%s failed, default pm is not config", name(),
                                         trackerAddr());
    return;
  }
  // Nothing has been changed up to here, so a refused fall-back leaves the task still waiting for
  // its answer.
  if (!fallbackChecks()) return;
  // A play-information task makes no record of its own; the check is for the others.
  if (resourceType != 4 && !readRecord().present) {
    CSysLogSync::static_syslog_to_server(2, "[%s] get info from tracker:%s failed, res node is null", name(),
                                         trackerAddr());
    return;
  }
  CSysLogSync::static_syslog_to_server(2, "[%s] vod task, get info from tracker:%s failed, start from default:%s",
                                       name(), trackerAddr(), playHost.c_str());
  rqxAnswered = 0;
  // From now on addrNotify drops each notice it gets, so the default server stays the source.
  fromDefaultPm = 1;
  fallbackSolution();
  std::string login, net;
  fallbackTexts(login, net);
  setSealedTexts(&login, &net);
  // The plain texts are needed only for sealing and are wiped before the strings are released.
  CVodLoginText::wipe(login);
  CVodLoginText::wipe(net);
  const std::string seeder = "ph=" + playHost;
  if (auto* link = dynamic_cast<IVodKindPeerLink*>(vodP2PEngine())) link->start_from_seeder(seeder.c_str());
}

// ---------------------------------------------------------------- index

void CVodKindChanTask::requestIndexContent(const unsigned char* hash, uint32_t hashLen, const char* name_,
                                           uint32_t nameLen, const char* key, uint32_t keyLen) {
  if (resourceType != 4) return;
  if (name_ != nullptr && nameLen != 0) {
    // A refused name keeps the earlier one, and the download below goes on with that.
    if (acceptable_name(name_, nameLen))
      indexName.assign(name_, nameLen);
    else
      QZ_LOG_LEVEL_ERR(1, "[%s] vod task, index name refused", name());
  }
  // The first play hash stays; a later one is ignored. It is accepted as 20 raw bytes or as 40
  // characters of text, which is not terminated and is therefore copied by length.
  if (hash != nullptr && hashLen != 0 && !hasPlayHash()) {
    bool taken = false;
    if (hashLen == 20) {
      setPlayHashBytes(hash);
      taken = true;
    } else if (hashLen == 40) {
      taken = setPlayHash(std::string(reinterpret_cast<const char*>(hash), 40).c_str());
    }
    if (!taken) QZ_LOG_LEVEL_ERR(1, "[%s] vod task, hash from server refused, len:%u", name(), hashLen);
  }
  takeIndexKey(key, keyLen);
  // Repeated calls still update the name and key above, but the download starts once: keyPoint
  // sets this stamp just before it.
  if (keyPointMs[kIndexFile] != 0) return;
  keyPoint(kIndexFile, "event_play_request_play_index_file");
  downEngine.downloadFile(0, indexFileType(), indexName.c_str());
}
