// The Java receiver of a VOD channel: always the static form (QelCallBack).
#pragma once

#include "engine/jni/reciever_base.h"

class CVodRecieverTP : public CRecieverBase {
 public:
  CVodRecieverTP(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type);
  ~CVodRecieverTP() override;

  bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                    unsigned char dataType) override;
  int onSwitchStream(int chanId) override;
  int onNewRequest(int chanId, int requestId) override;
  // The proxy buffer's milliseconds plus 1000 x the seconds QelCallBack.getPlayerCacheTime answers.
  int getPlayerCacheTimeMs(int chanId) override;
  int procHttpProxyEvent(int chanId) override;
  jobject createMetricDataMap(JNIEnv* env, CChanMetric& metric) override;
  jobject createStateDataMap(JNIEnv* env, CChanMetric& metric) override;
};
