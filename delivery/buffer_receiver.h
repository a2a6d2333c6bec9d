// The receivers of a channel run by a C++ host in proxy mode: media, playlists and DRM
// updates go into the channel's buffer in the buffer manager (served to the player by
// the local HTTP server), while metric and state maps, events and the external address
// go to the host's CFrontReceiver. The live and VOD forms differ only in the maps.
//
// The publisher calls a receiver on the monitor thread; getPlayerCacheTimeMs may also
// come from the main thread (the VOD piece client), so a host's front must answer that
// call on either thread. The front is reached through its link: once the host destroyed
// it, or the receiver was closed, it is not called.
#pragma once

#include <atomic>
#include <memory>

#include "engine/chan_reciever.h"
#include "engine/reciever_data.h"

class CFrontReceiver;
class CFrontReceiverLink;

class CBufferReceiverBase : public ChanReciever {
 public:
  explicit CBufferReceiverBase(CFrontReceiver* front);
  ~CBufferReceiverBase() override;

  int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset, unsigned hintMs,
                  unsigned total, unsigned extra, int requestId, unsigned char type, unsigned char& ready) override;
  int onPublishM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) override;
  int onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& changed) override;
  int onUpdateDrmIndex(int chanId, vs_vector& failedBlocks) override;
  void onUpdateInternetIP(int chanId, const char* hostText, unsigned short port) override;
  void onEvent(int chanId, int code, const char* name, const char* value) override;
  void close() override;
  bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned a, int b, unsigned char type) override;
  int onSwitchStream(int chanId) override;
  int onNewRequest(int chanId, int requestId) override;
  int getPlayerCacheTimeMs(int chanId) override;
  int procHttpProxyEvent(int chanId) override;
  virtual void createMetricDataMap(QzStrMap& map, CChanMetric& metric) = 0;
  virtual void createStateDataMap(QzStrMap& map, CChanMetric& metric) = 0;

 private:
  // Runs fn(front) while the receiver is open and the host's front lives; false otherwise
  // (logged).
  template <class Fn>
  bool toFront(Fn&& fn);

  const std::shared_ptr<CFrontReceiverLink> link_;  // null without a front
  std::atomic<bool> open_{true};
};

class CLiveBufferReceiver : public CBufferReceiverBase {
 public:
  explicit CLiveBufferReceiver(CFrontReceiver* front);
  ~CLiveBufferReceiver() override;
  void createMetricDataMap(QzStrMap& map, CChanMetric& metric) override;
  void createStateDataMap(QzStrMap& map, CChanMetric& metric) override;
};

class CVodBufferReceiver : public CBufferReceiverBase {
 public:
  explicit CVodBufferReceiver(CFrontReceiver* front);
  ~CVodBufferReceiver() override;
  void createMetricDataMap(QzStrMap& map, CChanMetric& metric) override;
  void createStateDataMap(QzStrMap& map, CChanMetric& metric) override;
};
