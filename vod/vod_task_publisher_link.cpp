/*
 * Passes the task's calls on to its publisher and gives a neutral answer when there is none, which
 * is so after a failed allocation or after close(). started_ records whether initialize succeeded
 * and so decides how the publisher ends. A task can therefore keep calling the link after close()
 * without checking first.
 */
#include "vod/vod_task_publisher_link.h"

#include <new>

#include "vod/vod_chan_publisher.h"

// A failed allocation leaves pub_ null instead of throwing; the task learns of it when initialize
// returns -1.
CVodTaskPublisherLink::CVodTaskPublisherLink() : pub_(new (std::nothrow) CVodChanPublisher()) {}

CVodTaskPublisherLink::~CVodTaskPublisherLink() {
  if (pub_ == nullptr) return;
  // Once started, the monitor thread may still be using the publisher, so a delete here would pull
  // it away from under that thread.
  if (started_)
    pub_->close();  // the monitor thread deletes it
  else
    delete pub_;
}

int CVodTaskPublisherLink::initialize(IChanTask* task, uint32_t blockCount, uint32_t blockSize, uint64_t fileSize,
                                      uint8_t solution) {
  if (pub_ == nullptr) return -1;
  if (pub_->initialize(task, blockCount, blockSize, fileSize, solution) != 0) return -1;
  // Set only after success: a publisher whose initialize failed was not handed over and is still
  // deleted by the link.
  started_ = true;
  return 0;
}

int CVodTaskPublisherLink::register_reader(ChanReciever* reader) { return pub_ ? pub_->register_reader(reader) : 0; }

void CVodTaskPublisherLink::release_reader(chan_reader_releaser releaser) {
  if (pub_) pub_->release_reader(releaser);
}

void CVodTaskPublisherLink::pushTs(StorageObject* object, int requestId) {
  if (pub_) pub_->pushTs(object, requestId);
}

void CVodTaskPublisherLink::onNewRequest(uint32_t block, int requestId, int diff) {
  if (pub_) pub_->onNewRequest(block, requestId, diff);
}

void CVodTaskPublisherLink::onContinuousRequest(int requestId) {
  if (pub_) pub_->onContinuousRequest(requestId);
}

void CVodTaskPublisherLink::setPlayRange(int range) {
  if (pub_) pub_->setPlayRange(range);
}

int CVodTaskPublisherLink::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  return pub_ ? pub_->pushRpdPlaylist(playlist) : 0;
}

void CVodTaskPublisherLink::notifyReceverEvent(int code, const char* name, const char* value) {
  if (pub_) pub_->notifyReceverEvent(code, name, value);
}

uint32_t CVodTaskPublisherLink::playerCachedMs() { return pub_ != nullptr ? pub_->getPlayerCachedMs() : 0; }

bool CVodTaskPublisherLink::canStartNewRound() { return pub_ != nullptr && pub_->canStartNewRound(); }

// The publisher reports -1 for no pending request, so id 0 counts as pending.
bool CVodTaskPublisherLink::hasPendingRequest() { return pub_ != nullptr && pub_->getPendingRequestId() != -1; }

// -1 stands for no publisher, since 0 could be taken for a block number.
int CVodTaskPublisherLink::nextBlock() { return pub_ ? pub_->getWantBlock() : -1; }

void CVodTaskPublisherLink::pause() {
  if (pub_) pub_->pause();
}

void CVodTaskPublisherLink::resume() {
  if (pub_) pub_->resume();
}

void CVodTaskPublisherLink::close() {
  if (pub_ == nullptr) return;
  if (started_)
    pub_->close();
  else
    delete pub_;
  // Cleared in both cases, so a second close() or the destructor finds nothing left to end.
  pub_ = nullptr;
}

uint32_t CVodTaskPublisherLink::genQelLog(char* buf, uint32_t size) { return pub_ ? pub_->genQelLog(buf, size) : 0; }

uint32_t CVodTaskPublisherLink::build_logsrv_log(char* buf, uint32_t size) {
  return pub_ ? pub_->build_logsrv_log(buf, size) : 0;
}

void CVodTaskPublisherLink::onExternIPChange(const qz_sock_addr& addr, uint16_t port) {
  if (pub_) pub_->onExternIPChange(addr, port);
}
