// The Java receiver of a live channel, in listener or static form.
#pragma once

#include "engine/jni/reciever_base.h"

// Live-channel receiver built on CRecieverBase, which publishes into Java or the proxy buffer.
// This class supplies the buffer check, the request and stream hooks, and the two map builders
// that the base calls while it publishes metrics and state.
class CLiveRecieverTP : public CRecieverBase {
 public:
  CLiveRecieverTP(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type);
  CLiveRecieverTP(JNIEnv* env, jobject listener, jclass metricClazz, uint8_t type);
  ~CLiveRecieverTP() override;

  bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                    unsigned char dataType) override;
  int onSwitchStream(int chanId) override;
  int onNewRequest(int chanId, int requestId) override;
  int getPlayerCacheTimeMs(int chanId) override;
  int procHttpProxyEvent(int chanId) override;
  jobject createMetricDataMap(JNIEnv* env, CChanMetric& metric) override;
  jobject createStateDataMap(JNIEnv* env, CChanMetric& metric) override;
};
