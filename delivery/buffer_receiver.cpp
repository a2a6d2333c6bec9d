/*
 * Passes a channel's published data on by two routes. Buffer traffic goes straight to the shared
 * CBufferMgr, with arguments reordered where the manager's order differs. Host traffic goes
 * through toFront, which tests the open flag and the link on every call. Metric and state reports
 * use both routes: the manager fills the metric, the live or VOD subclass turns it into a string
 * map, and the front receives the map. Closing the receiver stops the host route alone; pushes
 * still reach the manager.
 */
#include "delivery/buffer_receiver.h"

#include "delivery/buffer_mgr.h"
#include "delivery/rpd_playlist_base.h"
#include "engine/front_receiver.h"
#include "engine/front_receiver_link.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/vs_vector.h"

namespace {

CBufferMgr* mgr() { return CBufferMgr::instance(); }

void not_configured() { QZ_LOG_LEVEL_ERR(1, "front receiver is not configed"); }

}  // namespace

// The link is kept instead of the raw pointer, so that a front destroyed first is noticed and not
// called. A null front leaves link_ null, and toFront then answers false each time.
CBufferReceiverBase::CBufferReceiverBase(CFrontReceiver* front)
    : link_(front != nullptr ? front->frontLink() : nullptr) {}

CBufferReceiverBase::~CBufferReceiverBase() {
  QZ_LOG_LEVEL_RECORD(3, "~CBufferReceiverBase");
  open_.store(false);
}

// The return value says only whether fn ran. Callers bring the front's own answer out through a
// captured variable, preset to the value that stands when the front is not reached.
template <class Fn>
bool CBufferReceiverBase::toFront(Fn&& fn) {
  if (open_.load() && link_ && link_->call(fn)) return true;
  not_configured();
  return false;
}

// The test at the top spares the manager call and the map when nobody would receive them. The
// front may still go away after it, so toFront tests again and -1 remains the answer in that case.
int CBufferReceiverBase::onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) {
  if (!open_.load() || !link_ || !link_->alive()) {
    not_configured();
    return -1;
  }
  mgr()->getChanMetric(chanId, startClock, metric);
  QzStrMap map;
  createMetricDataMap(map, metric);
  int result = -1;
  toFront([&](CFrontReceiver& f) { result = f.onPublishMetric(chanId, map); });
  return result;
}

int CBufferReceiverBase::onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) {
  if (!open_.load() || !link_ || !link_->alive()) {
    not_configured();
    return -1;
  }
  mgr()->getChanMetric(chanId, startClock, metric);
  QzStrMap map;
  createStateDataMap(map, metric);
  int result = -1;
  toFront([&](CFrontReceiver& f) { result = f.onPublishState(chanId, map); });
  return result;
}

// The segment index becomes the manager's block id and hintMs its duration; type moves ahead of
// the index.
int CBufferReceiverBase::onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len,
                                     unsigned offset, unsigned hintMs, unsigned total, unsigned extra, int requestId,
                                     unsigned char type, unsigned char& ready) {
  return mgr()->push(chanId, type, tsIdx, data, len, offset, hintMs, total, extra, requestId, ready);
}

int CBufferReceiverBase::onPublishM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) {
  if (text == nullptr || len == 0) return 0;
  return mgr()->pushTirnM3u8(chanId, text, len, value);
}

int CBufferReceiverBase::onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& changed) {
  if (playlist == nullptr) return 0;
  return mgr()->pushRPDPlaylist(chanId, playlist, changed);
}

int CBufferReceiverBase::onUpdateDrmIndex(int chanId, vs_vector& failedBlocks) {
  if (failedBlocks.count == 0) return 0;
  return mgr()->updateDrmIndex(chanId, failedBlocks);
}

void CBufferReceiverBase::onUpdateInternetIP(int chanId, const char* hostText, unsigned short port) {
  toFront([&](CFrontReceiver& f) { f.onUpdateInternetIP(chanId, hostText, port); });
}

void CBufferReceiverBase::onEvent(int chanId, int code, const char* name, const char* value) {
  toFront([&](CFrontReceiver& f) { f.onEvent(chanId, code, name, value); });
}

// Nothing sets the flag back to true, so a closed receiver stays closed.
void CBufferReceiverBase::close() {
  QZ_LOG_LEVEL_RECORD(3, "ChanReciever,close!");
  open_.store(false);
}

// Mind the shift in positions: len lands in the manager's parameter a, a in its b, and b in its
// requestId.
bool CBufferReceiverBase::tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned a, int b,
                                       unsigned char type) {
  return mgr()->enoughBuffer(chanId, type, tsIdx, len, a, b);
}

int CBufferReceiverBase::onSwitchStream(int chanId) { return mgr()->procSwitchStream(chanId); }

int CBufferReceiverBase::onNewRequest(int chanId, int requestId) { return mgr()->procNewRequest(chanId, requestId); }

// Adds what the proxy buffer holds to what the front reports: 4000 and 2500 give 6500. An
// unreachable front counts as 0.
int CBufferReceiverBase::getPlayerCacheTimeMs(int chanId) {
  const unsigned buffered = mgr()->getProxyCachedMs(chanId);
  int held = 0;
  toFront([&](CFrontReceiver& f) { held = f.getPlayerCacheTimeMs(chanId); });
  return static_cast<int>(buffered) + held;
}

int CBufferReceiverBase::procHttpProxyEvent(int chanId) { return mgr()->procHttpProxyEvent(chanId); }

CLiveBufferReceiver::CLiveBufferReceiver(CFrontReceiver* front) : CBufferReceiverBase(front) {
  QZ_LOG_LEVEL_RECORD(3, "LiveBufferReceiver");
}

CLiveBufferReceiver::~CLiveBufferReceiver() { QZ_LOG_LEVEL_RECORD(3, "~LiveBufferReceiver"); }

void CLiveBufferReceiver::createMetricDataMap(QzStrMap& map, CChanMetric& metric) {
  CRecieverData::getLiveMetricData(map, metric);
}

void CLiveBufferReceiver::createStateDataMap(QzStrMap& map, CChanMetric& metric) {
  CRecieverData::getLiveStateData(map, metric, 0);
}

CVodBufferReceiver::CVodBufferReceiver(CFrontReceiver* front) : CBufferReceiverBase(front) {
  QZ_LOG_LEVEL_RECORD(3, "VodBufferReceiver");
}

CVodBufferReceiver::~CVodBufferReceiver() { QZ_LOG_LEVEL_RECORD(3, "~VodBufferReceiver"); }

void CVodBufferReceiver::createMetricDataMap(QzStrMap& map, CChanMetric& metric) {
  CRecieverData::getVodMetricData(map, metric);
}

void CVodBufferReceiver::createStateDataMap(QzStrMap& map, CChanMetric& metric) {
  CRecieverData::getVodStateData(map, metric);
}
