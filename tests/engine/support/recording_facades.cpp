/*
 * Implements facades that do no real work but write each call into a CallLog and give a fixed
 * answer. Before an entry is stored, the log probes the engine lock from a second thread, so each
 * entry also tells whether the lock was held during the call. Both facades keep only a reference
 * to their log, so they can share one to get a common order of calls, and the log must outlive
 * them.
 */
#include "tests/engine/support/recording_facades.h"

#include <thread>

#include "engine/engine_os.h"
#include "runtime/alloc.h"

#include <cstring>

namespace qztest {

// Without an engine instance there is no lock, and the answer is false. Otherwise a helper thread
// tries for 20 ms: a result of 0 means it got the lock, which it gives back at once. A try from
// the calling thread would not answer the question if the lock lets its owner enter again.
bool engine_lock_held() {
  CEngineOS* engine = CEngineOS::peekInstance();
  if (!engine) return false;
  bool held = false;
  std::thread probe([&] {
    if (engine->engine_lock().try_lock(20) == 0)
      engine->engine_lock().unlock();
    else
      held = true;
  });
  // The join must come before held is read, since the helper writes it through a reference to this
  // stack frame.
  probe.join();
  return held;
}

void CallLog::add(const std::string& op) {
  // Probed before mu_ is taken, so the wait of up to 20 ms does not block readers of the log.
  bool locked = engine_lock_held();
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back({op, locked});
}

std::vector<FacadeCall> CallLog::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy made under the mutex, so the caller can walk it while other threads add calls.
  return calls_;
}

std::vector<std::string> CallLog::ops() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
}

namespace {
// Gives each caller its own writable block from the runtime allocator, with one byte added for the
// NUL.
char* text_copy(const char* s) {
  auto* p = static_cast<char*>(QZ_MALLOC(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}
}  // namespace

int RecordingLive::open(qz_select_reactor* reactor) {
  // Kept so that a test can check which reactor was passed in.
  opened_on = reactor;
  log_.add("live.open");
  return 1;
}
void RecordingLive::close() { log_.add("live.close"); }
int RecordingLive::start_chan(const char*, const char*) { log_.add("live.start_chan"); return 101; }
// Has no number of its own, so 102 is skipped. The channel id is ignored, and the answer is null
// until the test sets task.
IChanTask* RecordingLive::get_chan_byid(int) { log_.add("live.get_chan_byid"); return task; }
int RecordingLive::stop_chan(int, chan_reader_releaser) { log_.add("live.stop_chan"); return 103; }
int RecordingLive::update_chan(int, const char*) { log_.add("live.update_chan"); return 104; }
int RecordingLive::onUpdateLocalIP() { log_.add("live.onUpdateLocalIP"); return 105; }
int RecordingLive::notify_chan_buffering(int, int, int) { log_.add("live.notify_chan_buffering"); return 106; }
int RecordingLive::notify_upnp_result(int, const char*) { log_.add("live.notify_upnp_result"); return 107; }
int RecordingLive::sendFrontLog(int, const char*) { log_.add("live.sendFrontLog"); return 108; }
int RecordingLive::getDownSpeed(int) { log_.add("live.getDownSpeed"); return 109; }

int RecordingVod::open(qz_select_reactor* reactor) {
  opened_on = reactor;
  log_.add("vod.open");
  return 1;
}
void RecordingVod::close() { log_.add("vod.close"); }
int RecordingVod::start_chan(const char*, const char*) { log_.add("vod.start_chan"); return 201; }
IChanTask* RecordingVod::get_chan_byid(int) { log_.add("vod.get_chan_byid"); return task; }
int RecordingVod::stop_chan(int, chan_reader_releaser) { log_.add("vod.stop_chan"); return 203; }
int RecordingVod::update_chan(int, const char*) { log_.add("vod.update_chan"); return 204; }
int RecordingVod::change_chan_state(const char*, int, int) { log_.add("vod.change_chan_state"); return 210; }
int RecordingVod::onUpdateLocalIP() { log_.add("vod.onUpdateLocalIP"); return 205; }
int RecordingVod::notify_chan_buffering(int, int, int) { log_.add("vod.notify_chan_buffering"); return 206; }
int RecordingVod::request_data(int, uint64_t) { log_.add("vod.request_data"); return 211; }
int RecordingVod::request_block(int, uint32_t, int) { log_.add("vod.request_block"); return 212; }
int RecordingVod::request_isolated_block(int, uint32_t, unsigned char) {
  log_.add("vod.request_isolated_block");
  return 213;
}
// Text takes the place of 214 here and of 216 in get_m3u8.
char* RecordingVod::getLocalChannels() { log_.add("vod.getLocalChannels"); return text_copy("[vod-list]"); }
int RecordingVod::save_m3u8(const char*, const char*, int) { log_.add("vod.save_m3u8"); return 215; }
char* RecordingVod::get_m3u8(const char*) { log_.add("vod.get_m3u8"); return text_copy("#EXTM3U vod"); }
int RecordingVod::isBlockCached(int, uint32_t) { log_.add("vod.isBlockCached"); return 217; }
int RecordingVod::sendFrontLog(int, const char*) { log_.add("vod.sendFrontLog"); return 208; }
int RecordingVod::getDownSpeed(int) { log_.add("vod.getDownSpeed"); return 209; }

}  // namespace qztest
