// The Java receivers: hand a channel's output to the application through JNI,
// either to a listener object or to the static methods of QelCallBack, or, for
// the proxy types, push the data into the channel's player-side buffer.
#pragma once

#include <jni.h>

#include <cstdint>

#include "engine/chan_reciever.h"
#include "engine/reciever_data.h"

class CRecieverBase : public ChanReciever {
 public:
  // Receiver types: 0 Java receiver; 1 or 2 proxy receiver.
  static constexpr uint8_t kRecvJava = 0;
  static constexpr uint8_t kRecvProxy = 2;

  // Static form: calls go to the static methods of callbackClazz (QelCallBack).
  CRecieverBase(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type);
  // Listener form: calls go to the listener object.
  CRecieverBase(JNIEnv* env, jobject listener, jclass metricClazz, uint8_t type);
  ~CRecieverBase() override;

  int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset,
                  unsigned pace, unsigned totalLen, unsigned extra, int requestId, unsigned char dataType,
                  unsigned char& startPlayer) override;
  int onPublishM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) override;
  int onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& trackChanged) override;
  int onUpdateDrmIndex(int chanId, vs_vector& index) override;
  void onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort) override;
  void onEvent(int chanId, int code, const char* name, const char* value) override;
  void close() override;

  // The record as a java/util/HashMap (a local reference), or null.
  virtual jobject createMetricDataMap(JNIEnv* env, CChanMetric& metric) = 0;
  virtual jobject createStateDataMap(JNIEnv* env, CChanMetric& metric) = 0;

  uint8_t recvType() const { return m_recvType; }
  bool isProxy() const { return m_recvType == 1 || m_recvType == 2; }
  bool isListenerForm() const { return m_listener != nullptr; }
  unsigned lastTsIdx() const { return m_lastTsIdx; }
  unsigned lastOffset() const { return m_lastOffset; }
  unsigned lastTotalLen() const { return m_lastTotalLen; }

 protected:
  // The Java data check of the static form ("onCheckRecvDataBuffer").
  bool javaCheckRecvBuffer(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId);
  // A HashMap holding the pairs of map, or null.
  static jobject toHashMap(JNIEnv* env, const QzStrMap& map);
  // Deletes the global references (attaching when the thread is not attached).
  void clean();

  jobject m_listener;
  jclass m_callbackClazz;
  jclass m_metricClazz;
  int32_t m_hashCode;
  uint32_t m_lastTsIdx;
  uint32_t m_lastOffset;
  uint32_t m_lastTotalLen;
  uint32_t m_reserved;
  uint32_t m_stateOption;
  uint8_t m_recvType;

 private:
  int publishRecord(int chanId, CChanMetric& metric, bool state);
};
