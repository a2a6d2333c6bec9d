/*
 * Gives publisher tests a clock they can step, a task whose metric they can fill and a receiver
 * that remembers its calls. The publisher borrows the metric through a lock and sequence pair, and
 * hands blocks, states and events to the receiver, which copies what it needs under its own mutex.
 * Tests read the results through getters that return copies, so they can look while other threads
 * still record. The block helpers make and free the storage objects that go in.
 */
#include "tests/vod/support/vod_pub_rig.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>

#include "delivery/rpd_playlist_base.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "vod/vod_chan_publisher.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes count what their allocators hand out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define QZ_TEST_SANITIZER_ALLOC 1
#endif

namespace qztest {
namespace vodpub {

namespace {

std::string text_or_null(const char* t) { return t != nullptr ? t : "(null)"; }

// Copies values and text out of the metric, so a snapshot stays as it was when the task refills
// the metric later. Missing parts become zero or empty text.
VodSnapshot snap(const CChanMetric& m) {
  VodSnapshot s{};
  if (m.vodBlock != nullptr) s.block = *m.vodBlock;
  s.pubTsList = m.pubTsList != nullptr ? m.pubTsList : "";
  s.flowTsMs = m.flowTsMs;
  s.selfIp0 = m.selfAddr != nullptr ? m.selfAddr[0].ip : 0;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- monitor

void VodMonitorRig::advance(CVodChanPublisher* publisher, uint64_t ms, uint64_t step,
                            const std::function<void()>& between) {
  // Stays empty for a null publisher, which tells the rig that there are no ticks to wait for.
  std::function<uint32_t()> ticks;
  if (publisher != nullptr) ticks = [publisher] { return publisher->tickCount(); };
  MonitorRig::advance(ticks, ms, step, between);
}

// ---------------------------------------------------------------- task

TestVodTask::TestVodTask(uint32_t chanId, uint8_t solution, uint16_t taskType)
    : StubChanTask(nullptr, chanId), metric(10) {
  std::snprintf(m_shortName, sizeof(m_shortName), "%u", chanId);
  m_solutionType = solution;
  m_taskType = taskType;
  // Zeroed and owned by this task; the destructor frees it.
  metric.vodBlock = static_cast<VodMetricBlock*>(QZ_ZALLOC(sizeof(VodMetricBlock)));
  selfAddrs[0] = qz_sock_addr{2, 41000, 0x7F000001};
}

TestVodTask::~TestVodTask() { free_ex(metric.vodBlock); }

// Gives up at once with null when the metric is locked, leaving both outputs untouched. On success
// the lock stays held until releaseMetric gets the sequence handed out here.
CChanMetric* TestVodTask::getLockChanMetric(uint32_t& sequence, uint32_t& count) {
  if (!tryLockMetric()) return nullptr;
  sequence = seq_.fetch_add(1) + 1;
  count = passes_.load();
  return &metric;
}

void TestVodTask::releaseMetric(uint32_t sequence) {
  // Only the latest sequence unlocks. If 5 was handed out last, releasing 4 changes nothing and
  // the metric stays locked.
  if (sequence == seq_.load()) unlockMetric();
}

// Unlike the publisher's side, this waits for the lock, trying again each millisecond, so a holder
// that never releases would hang the test.
void TestVodTask::fillMetric(bool tracked) {
  while (!tryLockMetric()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  metric.selfAddr = tracked ? selfAddrs : nullptr;
  // Counted back from now on each pass, so the login looks 42 seconds old whenever the metric is
  // filled.
  metric.LoginTime = uint32_t(qz_time_sec() - 42);
  metric.recv_ts_ok_t = 7;
  metric.vodBlock->playRequestId = 77;
  // Raised while the lock is held, so whoever sees the new count also sees the fields of that
  // pass.
  passes_.fetch_add(1);
  unlockMetric();
}

// The atomics give the current state and the number of calls without a lock; the log keeps the
// order of the switches.
void TestVodTask::blockDownTs(bool on) {
  blocked.store(on);
  blockCalls.fetch_add(1);
  std::lock_guard<std::mutex> hold(mu_);
  blockLog_.push_back(on);
}

void TestVodTask::asy_play_want_ts(uint32_t block) {
  std::lock_guard<std::mutex> hold(mu_);
  wants_.push_back(block);
}

std::vector<bool> TestVodTask::blockLog() const {
  std::lock_guard<std::mutex> hold(mu_);
  return blockLog_;
}

std::vector<uint32_t> TestVodTask::wants() const {
  std::lock_guard<std::mutex> hold(mu_);
  return wants_;
}

// ---------------------------------------------------------------- receiver

void RecordingVodReceiver::note(const char* call) {
  log_.push_back(call);
  threads_.push_back(std::this_thread::get_id());
}

int RecordingVodReceiver::onPublishMetric(int, unsigned long, CChanMetric& metric) {
  std::lock_guard<std::mutex> hold(mu_);
  note("metric");
  metrics_.push_back(snap(metric));
  return 0;
}

int RecordingVodReceiver::onPublishState(int, unsigned long, CChanMetric& metric) {
  std::lock_guard<std::mutex> hold(mu_);
  note("state");
  states_.push_back(snap(metric));
  return 0;
}

int RecordingVodReceiver::onPublishTs(int, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned,
                                      unsigned pace, unsigned totalLen, unsigned, int requestId,
                                      unsigned char dataType, unsigned char&) {
  std::lock_guard<std::mutex> hold(mu_);
  note("ts");
  unsigned taken = len;
  if (answer.load() == Answer::Nothing) taken = 0;
  if (answer.load() == Answer::Half) taken = len / 2;
  // A block refused or taken in part leaves its "ts" entry in the log but is not stored. With
  // Half, 1000 bytes answer 500 and a single byte answers 0. An empty block counts as taken under
  // every setting, since nothing is left over.
  if (taken != len) return int(taken);
  blocks_.push_back(TakenBlock{tsIdx, dataType, requestId, len, totalLen, pace, FakeClock::now()});
  // Replaces earlier bytes of the same index, while blocks_ keeps an entry for each time it was
  // taken.
  bytes_[tsIdx].assign(data, data + len);
  // Opened and closed for each block, so the file is complete up to this block whenever the call
  // returns. Writing under the mutex keeps the file in the same order as blocks_.
  if (!appendTo.empty()) {
    FILE* f = std::fopen(appendTo.c_str(), "ab");
    if (f != nullptr) {
      std::fwrite(data, 1, len, f);
      std::fclose(f);
    }
  }
  return int(len);
}

int RecordingVodReceiver::onPublishRPDPlaylist(int, RPDPlaylistBase* playlist, unsigned char& trackChanged) {
  std::lock_guard<std::mutex> hold(mu_);
  note("rpd");
  // Sequence 99 is the tests' signal to report a track change; a null playlist reports none. It
  // has to be read before the delete below, as the receiver owns the playlist it is given.
  trackChanged = playlist != nullptr && playlist->sequence == 99 ? 1 : 0;
  delete playlist;
  return 0;
}

void RecordingVodReceiver::onEvent(int, int code, const char* name, const char* value) {
  std::lock_guard<std::mutex> hold(mu_);
  note("event");
  events_.push_back(VodEvent{code, text_or_null(name), text_or_null(value)});
}

void RecordingVodReceiver::close() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    note("close");
  }
  // Counted after the log entry is written, so a test that sees the count rise also finds "close"
  // in the log.
  closed_.fetch_add(1);
}

bool RecordingVodReceiver::tryPublishTs(int, unsigned, unsigned, unsigned, int, unsigned char) {
  std::lock_guard<std::mutex> hold(mu_);
  note("try");
  return room.load();
}

int RecordingVodReceiver::onNewRequest(int, int requestId) {
  std::lock_guard<std::mutex> hold(mu_);
  note("newRequest");
  requests_.push_back(requestId);
  return 0;
}

// Takes no lock and leaves no log entry, so it does not disturb the order of recorded calls.
int RecordingVodReceiver::getPlayerCacheTimeMs(int) { return cacheMs.load(); }

int RecordingVodReceiver::procHttpProxyEvent(int) {
  std::lock_guard<std::mutex> hold(mu_);
  note("proxyEvent");
  return 0;
}

std::vector<TakenBlock> RecordingVodReceiver::blocks() const {
  std::lock_guard<std::mutex> hold(mu_);
  return blocks_;
}

std::vector<uint32_t> RecordingVodReceiver::order() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<uint32_t> out;
  for (const TakenBlock& b : blocks_) out.push_back(b.tsIdx);
  return out;
}

// An index never taken gives an empty result, just as a block taken with no bytes does.
std::vector<uint8_t> RecordingVodReceiver::bytes(uint32_t tsIdx) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bytes_.find(tsIdx);
  return it != bytes_.end() ? it->second : std::vector<uint8_t>();
}

std::vector<int> RecordingVodReceiver::newRequests() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_;
}

std::vector<VodEvent> RecordingVodReceiver::events() const {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::vector<VodSnapshot> RecordingVodReceiver::metrics() const {
  std::lock_guard<std::mutex> hold(mu_);
  return metrics_;
}

std::vector<VodSnapshot> RecordingVodReceiver::states() const {
  std::lock_guard<std::mutex> hold(mu_);
  return states_;
}

std::vector<std::string> RecordingVodReceiver::log() const {
  std::lock_guard<std::mutex> hold(mu_);
  return log_;
}

int RecordingVodReceiver::count(const std::string& call) const {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const std::string& l : log_) n += l == call;
  return n;
}

std::vector<std::thread::id> RecordingVodReceiver::threads() const {
  std::lock_guard<std::mutex> hold(mu_);
  return threads_;
}

// ---------------------------------------------------------------- blocks

StorageObject* make_block(uint32_t tsIdx, const std::vector<uint8_t>& bytes, uint8_t type) {
  static const uint8_t kHash[20] = {9};
  StorageObject* o = create_storage_object(kHash, kHash, kStorageOwnerCreator, 10);
  o->tsIdx = tsIdx;
  o->resType = type;
  // Asks for at least one byte, since an allocation of size zero may return null.
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.size() != 0 ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  o->data = new CObjectValue(data, uint32_t(bytes.size()));
  return o;
}

// Names the same owner as make_block did when it created the object.
void free_block(StorageObject* object) { free_storage_object(object, object->hashV, kStorageOwnerCreator, true); }

std::vector<uint8_t> block_bytes(uint32_t tsIdx, uint32_t len) {
  std::vector<uint8_t> v(len);
  // The sum is cut to 8 bits. Block 0 begins 0, 7, 14 and block 1 begins 31, 38, 45, so mixed-up
  // blocks show at the first byte; indexes 256 apart give the same bytes.
  for (uint32_t i = 0; i < len; ++i) v[i] = uint8_t(i * 7 + tsIdx * 31);
  return v;
}

size_t allocated_bytes() {
#ifdef QZ_TEST_SANITIZER_ALLOC
  return __sanitizer_get_current_allocated_bytes();
#else
  // Counts the bytes in use in the malloc arenas, without blocks mapped on their own. Compare
  // readings only within one build, as the sanitizer branch counts differently.
  return mallinfo2().uordblks;
#endif
}

}  // namespace vodpub
}  // namespace qztest
