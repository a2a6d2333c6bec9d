// A VOD task's face of its publisher (CVodChanPublisher): the publisher is made here and
// handed to the monitor thread by its initialize; close() hands it over for good (the
// monitor thread deletes it), so the link only deletes one that never started.
#pragma once

#include <cstdint>

#include "vod/i_vod_task_publisher.h"

class CVodChanPublisher;

class CVodTaskPublisherLink : public IVodTaskPublisher {
 public:
  CVodTaskPublisherLink();
  ~CVodTaskPublisherLink() override;
  CVodTaskPublisherLink(const CVodTaskPublisherLink&) = delete;
  CVodTaskPublisherLink& operator=(const CVodTaskPublisherLink&) = delete;

  int initialize(IChanTask* task, uint32_t blockCount, uint32_t blockSize, uint64_t fileSize,
                 uint8_t solution) override;
  int register_reader(ChanReciever* reader) override;
  void release_reader(chan_reader_releaser releaser) override;
  void pushTs(StorageObject* object, int requestId) override;
  void onNewRequest(uint32_t block, int requestId, int diff) override;
  void onContinuousRequest(int requestId) override;
  void setPlayRange(int range) override;
  int pushRpdPlaylist(RPDPlaylistBase* playlist) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  bool canStartNewRound() override;
  uint32_t playerCachedMs() override;
  bool hasPendingRequest() override;
  int nextBlock() override;
  void pause() override;
  void resume() override;
  void close() override;
  uint32_t genQelLog(char* buf, uint32_t size) override;
  uint32_t build_logsrv_log(char* buf, uint32_t size) override;
  void onExternIPChange(const qz_sock_addr& addr, uint16_t port) override;

 private:
  CVodChanPublisher* pub_;
  bool started_ = false;
};
