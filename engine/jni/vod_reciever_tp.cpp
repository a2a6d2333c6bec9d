/*
 * Specialises the base receiver for VOD channels, using only the static callback form. For proxy
 * types the buffer check and request hooks go to the buffer manager; otherwise the check goes to
 * Java and the hooks answer 0. The map builders run inside the base's publishing calls and use the
 * env opened there.
 */
#include "engine/jni/vod_reciever_tp.h"

#include <climits>

#include "engine/i_buffer_mgr.h"
#include "engine/jni/java_call.h"
#include "runtime/log.h"

CVodRecieverTP::CVodRecieverTP(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type)
    : CRecieverBase(env, callbackClazz, metricClazz, type) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()VodRecieverTP", __LINE__, __FUNCTION__);
}

CVodRecieverTP::~CVodRecieverTP() {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()~VodRecieverTP", __LINE__, __FUNCTION__);
}

// A proxy without a manager answers true, so the caller goes ahead and onPublishTs then returns 0.
// A failed Java check answers false instead.
bool CVodRecieverTP::tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                                  unsigned char dataType) {
  if (isProxy()) {
    IBufferMgr* mgr = qz_get_buffer_mgr();
    return mgr == nullptr || mgr->enoughBuffer(chanId, dataType, tsIdx, len, totalLen, requestId);
  }
  return javaCheckRecvBuffer(chanId, tsIdx, len, totalLen, requestId);
}

int CVodRecieverTP::onSwitchStream(int) { return 0; }

int CVodRecieverTP::onNewRequest(int chanId, int requestId) {
  if (!isProxy()) return 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->procNewRequest(chanId, requestId) : 0;
}

// The manager's share is read first and serves as the result whenever Java cannot be asked or
// throws. With 1500 ms buffered and an answer of 4 seconds the result is 5500.
int CVodRecieverTP::getPlayerCacheTimeMs(int chanId) {
  IBufferMgr* mgr = qz_get_buffer_mgr();
  int64_t ms = mgr != nullptr ? mgr->getProxyCachedMs(chanId) : 0;
  // Limits the 64-bit sum to int: 3000000 seconds would be 3000000000 ms and comes back as
  // INT_MAX.
  auto clamp = [](int64_t v) { return static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v)); };
  if (m_callbackClazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()vod cache time, qel call back is null.", __LINE__, __FUNCTION__);
    return clamp(ms);
  }
  JavaCall call(20);
  if (!call.attached()) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()vod cache time, attached failed.", __LINE__, __FUNCTION__);
    return clamp(ms);
  }
  if (!call.framed()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()vod cache time, PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return clamp(ms);
  }
  JNIEnv* env = call.env();
  JavaMethod method = call.method(nullptr, m_callbackClazz, "getPlayerCacheTime", "(I)I");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()vod cache time GetMethodID failed.", __LINE__, __FUNCTION__);
    return clamp(ms);
  }
  jint seconds = method.callInt(env, chanId);
  if (qz_jni_clear_exception(env, "getPlayerCacheTime")) return clamp(ms);
  // The host's seconds are widened first: a large answer cannot wrap the sum.
  return clamp(ms + static_cast<int64_t>(seconds) * 1000);
}

int CVodRecieverTP::procHttpProxyEvent(int chanId) {
  if (!isProxy()) return 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->procHttpProxyEvent(chanId) : 0;
}

// The pairs are collected as C++ text first, so JNI work is confined to toHashMap(), whose null
// result makes the publish answer -1.
jobject CVodRecieverTP::createMetricDataMap(JNIEnv* env, CChanMetric& metric) {
  QzStrMap map;
  CRecieverData::getVodMetricData(map, metric);
  return toHashMap(env, map);
}

jobject CVodRecieverTP::createStateDataMap(JNIEnv* env, CChanMetric& metric) {
  QzStrMap map;
  CRecieverData::getVodStateData(map, metric);
  return toHashMap(env, map);
}
