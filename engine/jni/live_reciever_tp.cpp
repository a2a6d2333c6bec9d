/*
 * Decides whether a live segment can be delivered now. In proxy mode the shared buffer manager
 * answers, otherwise only the static Java callback is asked. Metric and state maps are filled
 * natively first, then converted for Java.
 */
#include "engine/jni/live_reciever_tp.h"

#include "engine/i_buffer_mgr.h"
#include "runtime/log.h"

CLiveRecieverTP::CLiveRecieverTP(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type)
    : CRecieverBase(env, callbackClazz, metricClazz, type) {}

CLiveRecieverTP::CLiveRecieverTP(JNIEnv* env, jobject listener, jclass metricClazz, uint8_t type)
    : CRecieverBase(env, listener, metricClazz, type) {}

CLiveRecieverTP::~CLiveRecieverTP() {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()~LiveRecieverTP", __LINE__, __FUNCTION__);
}

bool CLiveRecieverTP::tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                                   unsigned char dataType) {
  if (isProxy()) {
    IBufferMgr* mgr = qz_get_buffer_mgr();
    // With no buffer manager the answer is true, so nothing is held back for want of one.
    return mgr == nullptr || mgr->enoughBuffer(chanId, dataType, tsIdx, len, totalLen, requestId);
  }
  // A listener takes whatever it is given.
  if (m_listener != nullptr || m_callbackClazz == nullptr) return true;
  // Java is not told dataType; only the buffer manager sees it.
  return javaCheckRecvBuffer(chanId, tsIdx, len, totalLen, requestId);
}

int CLiveRecieverTP::onSwitchStream(int chanId) {
  // Without the proxy no engine buffer follows the stream, so 0 is returned, as with no manager.
  if (!isProxy()) return 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->procSwitchStream(chanId) : 0;
}

int CLiveRecieverTP::onNewRequest(int, int) { return 0; }

int CLiveRecieverTP::getPlayerCacheTimeMs(int) { return 0; }

int CLiveRecieverTP::procHttpProxyEvent(int) { return 0; }

jobject CLiveRecieverTP::createMetricDataMap(JNIEnv* env, CChanMetric& metric) {
  QzStrMap map;
  CRecieverData::getLiveMetricData(map, metric);
  return toHashMap(env, map);
}

jobject CLiveRecieverTP::createStateDataMap(JNIEnv* env, CChanMetric& metric) {
  QzStrMap map;
  // Unlike the metric map, this one also depends on m_stateOption.
  CRecieverData::getLiveStateData(map, metric, m_stateOption);
  return toHashMap(env, map);
}
