/*
 * Stores what components report to their task and tracker as value copies, so tests can inspect
 * them later from any thread. Each recorder appends under its object's mutex, and the readers
 * return copies taken under the same lock. The identity getters give fixed or empty answers.
 */
#include "tests/p2p/support/fake_chan_task.h"

#include <cstring>

#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/qz_os.h"

namespace qztest {

void FakeTracker::updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) {
  std::lock_guard<std::mutex> g(mu_);
  // A hash must have 20 readable bytes, which may include zeros; a null one is recorded as an
  // empty string.
  statuses_.push_back({groupId, hash ? std::string(reinterpret_cast<const char*>(hash), 20) : std::string(), status});
}

std::vector<FakeTracker::Status> FakeTracker::statuses() const {
  std::lock_guard<std::mutex> g(mu_);
  return statuses_;
}

FakeChanTask::FakeChanTask(const unsigned char* hash, uint32_t chanId) : IChanTask(hash, chanId) {}

// The copy is built before locking and keeps no pointer into obj. A null obj still adds a result,
// with just ok and code filled in.
void FakeChanTask::notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t, uint32_t, uint32_t) {
  Result r{};
  if (obj) {
    r.block = obj->tsIdx;
    r.resType = obj->resType;
    r.source = obj->source;
    r.flag = obj->flag;
    r.duration = obj->duration;
    r.resHash.assign(reinterpret_cast<const char*>(obj->resHash), 20);
    if (obj->data) {
      const uint32_t n = obj->data->getLength();
      const unsigned char* p = obj->data->getValueBuf(0, n);
      if (p) r.data.assign(reinterpret_cast<const char*>(p), n);
    }
  }
  r.ok = failed == 0;
  r.code = failed;
  std::lock_guard<std::mutex> g(mu_);
  results_.push_back(std::move(r));
}

// Shares the results list with notifyRecvResult, so both kinds appear in arrival order. The entry
// counts as failed even when arg is 0.
void FakeChanTask::notifyFailed(uint32_t id, uint32_t arg, uint32_t resType) {
  Result r{};
  r.block = id;
  r.ok = false;
  r.code = arg;
  r.resType = static_cast<uint8_t>(resType);
  std::lock_guard<std::mutex> g(mu_);
  results_.push_back(std::move(r));
}

void FakeChanTask::notify_have_data() {
  std::lock_guard<std::mutex> g(mu_);
  ++haveData_;
}

std::vector<FakeChanTask::Result> FakeChanTask::results() const {
  std::lock_guard<std::mutex> g(mu_);
  return results_;
}

void FakeChanTask::clearResults() {
  std::lock_guard<std::mutex> g(mu_);
  // The have-data count is left alone and keeps growing across clears.
  results_.clear();
}

uint32_t FakeChanTask::haveDataCalls() const {
  std::lock_guard<std::mutex> g(mu_);
  return haveData_;
}

qz_sock_addr FakeChanTask::getSelfAddr() { return qz_sock_addr{}; }

unsigned char* FakeChanTask::getAccountId(uint16_t* length) {
  if (length) *length = 0;
  return nullptr;
}

const char* FakeChanTask::getUserAccountId(uint16_t* length) {
  if (length) *length = 0;
  return "";
}

unsigned char* FakeChanTask::get_system_attr(uint16_t* length) {
  if (length) *length = 0;
  return nullptr;
}

unsigned char* FakeChanTask::getReleaseId(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(releaseId.size());
  // Points into the public string itself, so changing releaseId can invalidate a pointer handed
  // out earlier.
  return reinterpret_cast<unsigned char*>(&releaseId[0]);
}

unsigned char* FakeChanTask::getMsId(uint16_t* length) {
  if (length) *length = 0;
  return nullptr;
}

}  // namespace qztest
