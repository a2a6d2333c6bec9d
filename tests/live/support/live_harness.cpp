/*
 * Supplies the surroundings of a live channel publisher: a P2P engine that passes data to whoever
 * subscribed, a task that describes the channel, and a receiver that records the callbacks it
 * gets. A test pushes data in with deliver, sets how the receiver answers, and reads the records
 * back as copies. The engine and the receiver each guard their state with a mutex, and both
 * release it before they call out to a callback or a hook. Recorded times come from FakeClock.
 */
#include "live_harness.h"

#include <chrono>
#include <cstring>

#include "delivery/rpd_playlist_base.h"
#include "live/live_chan_publisher.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/thread_police.h"
#include "runtime/vs_vector.h"
#include "tests/runtime/support/loopback_udp.h"

namespace qztest {

void MonitorHarness::advance(CLiveChanPublisher* publisher, uint64_t ms, uint64_t step) {
  std::function<uint32_t()> ticks;
  // Without a publisher, ticks stays an empty function and is passed on as such.
  if (publisher != nullptr) ticks = [publisher] { return publisher->tickCount(); };
  MonitorRig::advance(ticks, ms, step);
}

// ---------------------------------------------------------------- P2P side

bool TestP2PEngine::subscribe_data_from_proto(uint32_t, live_play_sub_fn fn, void* context) {
  std::lock_guard<std::mutex> hold(mu_);
  // One subscription is held at a time: a new one replaces the old, and a null function leaves
  // none.
  fn_ = fn;
  context_ = context;
  // A null context does not clear this, so lastContext still gives the last real one afterwards.
  if (context != nullptr) lastContext_ = context;
  subscriptions_.fetch_add(1);
  return true;
}

void* TestP2PEngine::lastContext() const {
  std::lock_guard<std::mutex> hold(mu_);
  return lastContext_;
}

// Returns -1 when nobody is subscribed, else the callback's own answer. The callback runs on a
// copy with the mutex free, so it can subscribe again from inside without a deadlock.
int TestP2PEngine::deliver(uint32_t tsIdx, const unsigned char* data, uint32_t len, uint32_t totalLen, uint8_t type) {
  live_play_sub_fn fn;
  void* context;
  {
    std::lock_guard<std::mutex> hold(mu_);
    fn = fn_;
    context = context_;
  }
  if (fn == nullptr) return -1;
  int r = fn(tsIdx, data, len, totalLen, type, context);
  // An answer of 0 ends the subscription. The pair is compared first, because a different one may
  // have been set during the call and must stay.
  if (r == 0) {
    std::lock_guard<std::mutex> hold(mu_);
    if (fn_ == fn && context_ == context) fn_ = nullptr;
  }
  return r;
}

bool TestP2PEngine::subscribed() const {
  std::lock_guard<std::mutex> hold(mu_);
  return fn_ != nullptr;
}

// ---------------------------------------------------------------- task

TestLiveTask::TestLiveTask(uint32_t chanId, uint8_t solution) : StubChanTask(nullptr, chanId) {
  std::snprintf(m_shortName, sizeof(m_shortName), "chan-%u", chanId);
  m_solutionType = solution;
  m_taskType = 1;
  selfAddrs[0] = qz_sock_addr{2, 41000, 0x7F000001};
}

// The length covers the bytes alone, and the pointer leads into the member string, so it holds
// only until that string changes.
unsigned char* TestLiveTask::getAccountId(uint16_t* length) {
  if (length != nullptr) *length = uint16_t(account.size());
  return reinterpret_cast<unsigned char*>(&account[0]);
}

const char* TestLiveTask::getUserAccountId(uint16_t* length) {
  // The closing zero byte is counted here, unlike in getAccountId: a user of 3 characters gives 4.
  if (length != nullptr) *length = uint16_t(user.size() + 1);
  return user.c_str();
}

bool TestLiveTask::fillMetric(CLiveChanPublisher& publisher, bool tracked, uint16_t firstSegmentMs,
                              uint32_t cdnBlocks) {
  // The fields are written between the begin and end calls. A null record means there is nothing
  // to fill or to end, and the caller gets false.
  CChanMetric* m = publisher.beginMetricRecord();
  if (m == nullptr) return false;
  m->selfAddr = tracked ? selfAddrs : nullptr;
  m->tsUseMs = firstSegmentMs;
  m->cdnBlockRequestOk = cdnBlocks;
  m->recv_ts_ok_t = 7;
  publisher.endMetricRecord();
  return true;
}

// ---------------------------------------------------------------- receiver

namespace {
// The block and the first address are copied out of what the metric points to, so later changes to
// the metric do not reach the snapshot. Both pointers may be null; a missing address is recorded
// as 0.
Snapshot snap(CChanMetric& m) {
  Snapshot s{};
  s.at = FakeClock::now();
  s.metricState = m.metricState;
  if (m.liveBlock != nullptr) s.block = *m.liveBlock;
  s.flowTsMs = m.flowTsMs;
  s.flowGopMs = m.flowGopMs;
  s.pubStt = m.pubStt;
  s.selfIp0 = m.selfAddr != nullptr ? m.selfAddr[0].ip : 0;
  return s;
}
std::string text_or_null(const char* t) { return t != nullptr ? t : "(null)"; }
}  // namespace

int RecordingReceiver::onPublishMetric(int, unsigned long, CChanMetric& metric) {
  std::lock_guard<std::mutex> hold(mu_);
  metrics_.push_back(snap(metric));
  log_.push_back("metric");
  return 0;
}

int RecordingReceiver::onPublishState(int, unsigned long, CChanMetric& metric) {
  std::lock_guard<std::mutex> hold(mu_);
  states_.push_back(snap(metric));
  log_.push_back("state");
  return 0;
}

int RecordingReceiver::onPublishTs(int, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset,
                                   unsigned pace, unsigned totalLen, unsigned, int, unsigned char dataType,
                                   unsigned char& startPlayer) {
  std::lock_guard<std::mutex> hold(mu_);
  log_.push_back("ts");
  // The return value tells the caller how much was taken, and just that part is recorded. With
  // Half, 1,000 bytes offered at offset 0 give 500, and the caller has to offer the rest again
  // from offset 500.
  unsigned taken = len;
  switch (answer.load()) {
    case Answer::All:
      break;
    case Answer::Nothing:
      taken = 0;
      break;
    case Answer::Half:
      taken = len / 2;
      break;
    case Answer::ClearOnce:
      // The -2 is given a single time and only past the start of a segment. That call leaves a log
      // entry but no piece; later ones take everything.
      if (!clearedOnce_ && offset > 0) {
        clearedOnce_ = true;
        return -2;
      }
      break;
  }
  // Half of a single byte is 0 as well. Such a call records no piece and cannot set startPlayer.
  if (taken == 0) return 0;
  pieces_.push_back(Piece{tsIdx, offset, taken, totalLen, pace, dataType, FakeClock::now()});
  std::vector<uint8_t>& seg = bytes_[tsIdx];
  // The buffer grows but never shrinks: 500 bytes at offset 1,000 need a size of 1,500, and a gap
  // before them stays zero. A piece sent again overwrites its own range.
  if (seg.size() < offset + taken) seg.resize(offset + taken);
  std::memcpy(seg.data() + offset, data, taken);
  if (readyOnFirst.load() && offset == 0) startPlayer = 1;
  return int(taken);
}

int RecordingReceiver::onPublishM3u8(int, unsigned char*& text, unsigned short len, unsigned) {
  std::lock_guard<std::mutex> hold(mu_);
  // The text is copied by its length, so it needs no closing zero.
  texts_.emplace_back(reinterpret_cast<const char*>(text), len);
  log_.push_back("m3u8");
  return 0;
}

int RecordingReceiver::onPublishRPDPlaylist(int, RPDPlaylistBase* playlist, unsigned char& trackChanged) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    log_.push_back("rpd");
    // Sequence 99 is how a test asks for a track change; other playlists, and null, report none.
    trackChanged = playlist != nullptr && playlist->sequence == 99 ? 1 : 0;
  }
  // The receiver owns the playlist from here on, so the caller must not touch it again. It is
  // deleted after its sequence was read, and deleting null does nothing.
  delete playlist;
  // The hook runs with the mutex free, so it may call the getters, which take the same lock.
  if (hostHook) hostHook("rpd");
  return 0;
}

int RecordingReceiver::onUpdateDrmIndex(int, vs_vector& index) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    log_.push_back("drm");
    // With consumeDrmIndex off, the caller's vector keeps its entries and the call is merely
    // logged; with it on, they are copied out as 32-bit numbers before the clear.
    if (consumeDrmIndex.load()) {
      for (uint32_t i = 0; i < index.count; ++i) drm_.push_back(*static_cast<uint32_t*>(index.at(i)));
      index.clear(-1);
    }
  }
  if (hostHook) hostHook("drm");
  return 0;
}

void RecordingReceiver::onUpdateInternetIP(int, const char* ip, unsigned short localPort) {
  std::lock_guard<std::mutex> hold(mu_);
  // The record has the form ip/port; a null ip leaves the part before the slash empty.
  address_ = std::string(ip != nullptr ? ip : "") + "/" + std::to_string(localPort);
  log_.push_back("ip");
}

void RecordingReceiver::onEvent(int, int code, const char* name, const char* value) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(Event{code, text_or_null(name), text_or_null(value), FakeClock::now()});
    log_.push_back("event:" + std::to_string(code));
  }
  if (hostHook) hostHook("event");
}

void RecordingReceiver::close() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    log_.push_back("close");
  }
  // The scope above has released the mutex by now, so no lock is still held on a receiver that is
  // being deleted.
  closed_.fetch_add(1);  // last: a test may delete the receiver once it sees this
}

// The answer comes from room alone, whatever segment is offered, and no data is recorded.
bool RecordingReceiver::tryPublishTs(int, unsigned, unsigned, unsigned, int, unsigned char) {
  std::lock_guard<std::mutex> hold(mu_);
  log_.push_back("try");
  return room.load();
}

int RecordingReceiver::onSwitchStream(int) {
  // The count rises before the hook runs, so a hook already sees this switch.
  switches_.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(mu_);
    log_.push_back("switch");
  }
  if (hostHook) hostHook("switch");
  return 0;
}

// This and the getters below return copies made under the lock, so a test can go through them
// while callbacks still arrive.
std::vector<Piece> RecordingReceiver::pieces() const {
  std::lock_guard<std::mutex> hold(mu_);
  return pieces_;
}
std::vector<Event> RecordingReceiver::events() const {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}
std::vector<Snapshot> RecordingReceiver::metrics() const {
  std::lock_guard<std::mutex> hold(mu_);
  return metrics_;
}
std::vector<Snapshot> RecordingReceiver::states() const {
  std::lock_guard<std::mutex> hold(mu_);
  return states_;
}
std::vector<uint32_t> RecordingReceiver::drmIndexes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return drm_;
}
std::vector<std::string> RecordingReceiver::texts() const {
  std::lock_guard<std::mutex> hold(mu_);
  return texts_;
}
std::vector<std::string> RecordingReceiver::log() const {
  std::lock_guard<std::mutex> hold(mu_);
  return log_;
}
std::string RecordingReceiver::address() const {
  std::lock_guard<std::mutex> hold(mu_);
  return address_;
}

// A segment that was never received gives an empty vector.
std::vector<uint8_t> RecordingReceiver::segment(uint32_t tsIdx) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bytes_.find(tsIdx);
  return it != bytes_.end() ? it->second : std::vector<uint8_t>();
}

// A segment is listed when a piece at offset 0 was taken. Pieces of segments 5, 5 and 6 at offsets
// 0, 500 and 0 give 5, 6; a segment started again is listed twice.
std::vector<uint32_t> RecordingReceiver::order() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<uint32_t> out;
  for (const Piece& p : pieces_)
    if (p.offset == 0) out.push_back(p.tsIdx);
  return out;
}

// The whole entry must match, so events are counted by code, as in "event:3", and not by "event"
// alone.
int RecordingReceiver::count(const std::string& call) const {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  for (const auto& l : log_) n += l == call;
  return n;
}

}  // namespace qztest
