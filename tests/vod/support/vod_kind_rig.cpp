/*
 * Connects one VOD task to a real tracker login and gives the test safe points to look at it. The
 * host records what the tracker reports through its base class and passes notices, datagrams and
 * play requests to the task while one is set. The helpers share the reactor's lock: log the
 * tracker in, set the host's task, poll with wait_locked, then finish with close_kind_run. Sleeps
 * happen with the lock released, otherwise the reactor could make no progress.
 */
#include "tests/vod/support/vod_kind_rig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "p2p/channel_group.h"
#include "tests/runtime/support/loopback_ports.h"

namespace qztest {

void KindRoutingHost::addrNotify(Qz_List<ChannelGroupNode>& list) {
  RecordingVodHost::addrNotify(list);
  if (task == nullptr || list.count == 0) return;
  ChannelGroupNode* first = list.front();
  // Taken off the list before the task gets it, so the two never both hold the node. It is still
  // read afterwards, so erase must only unlink it.
  list.erase(first);
  const channel_group* g = first->group;
  // Copied by length and passed on as a terminated string. A type 4 group supplies its CDN token,
  // type 3 its extra text, and other types leave this empty.
  std::string attrs;
  if (g->type == 4 && g->cdn != nullptr && g->cdn->token != nullptr) attrs.assign(g->cdn->token, g->cdn->tokenLen);
  if (g->type == 3 && g->info != nullptr && g->info->extra != nullptr) attrs.assign(g->info->extra, g->info->extraLen);
  task->addrNotify(first, attrs.c_str());
}

void KindRoutingHost::proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  // Without a task the datagram goes to the base class; with one, the task gets it instead. The
  // two handlers below do the same.
  if (task == nullptr) return RecordingVodHost::proc_msg_p2p_manage(data, length, from, kind);
  task->proc_msg_p2p_manage(data, length, from);
}

void KindRoutingHost::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  if (task == nullptr) return RecordingVodHost::proc_msg_ptp_client(data, length, from, kind);
  task->proc_msg_ptp_client(data, length, from);
}

void KindRoutingHost::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  if (task == nullptr) return RecordingVodHost::proc_msg_ptp_server(data, length, from, kind);
  task->proc_msg_ptp_server(data, length, from);
}

void KindRoutingHost::requestInfoToPlay(const unsigned char* hash) {
  RecordingVodHost::requestInfoToPlay(hash);
  if (task != nullptr) task->sendRequestInfoToPlay(1);
}

bool wait_locked(ReactorThread& main, const std::function<bool()>& done, std::chrono::milliseconds limit,
                 FakeMonoClock* clock, uint64_t stepMs) {
  // The limit is real time even with a fake clock. At the defaults each poll sleeps 5 ms and adds
  // 50 ms of fake time, so the fake clock runs up to about ten times faster.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<critical_section> g(main.lock);
      if (done()) return true;
      // Moved while the lock is held, so time does not jump in the middle of a reactor pass.
      if (clock != nullptr) clock->advance(stepMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(clock != nullptr ? 5 : 20));
  }
  // One last look catches a condition met during the final sleep, and gives a zero limit its
  // single check.
  std::lock_guard<critical_section> g(main.lock);
  return done();
}

std::unique_ptr<CVodTracker> login_kind_tracker(ReactorThread& main, uint8_t kind, const std::string& address,
                                                IVodTrackerHost* host, IVodTrackerRecords* records,
                                                const std::function<bool(const std::function<void()>&)>& where) {
  std::unique_ptr<CVodTracker> tracker;
  {
    std::lock_guard<critical_section> g(main.lock);
    tracker.reset(new CVodTracker(kind));
    tracker->transport().set_local_port((std::to_string(free_port()) + ":100").c_str());
    tracker->set_host(host);
    tracker->set_records(records);
    // Starts as a failure, so a `where` that never runs `open` also ends in the null return.
    int r = -1;
    auto open = [&] { r = tracker->initialize(&main.reactor, nullptr, address.c_str()); };
    if (where) {
      EXPECT_TRUE(where(open));
    } else {
      open();
    }
    EXPECT_EQ(r, 0) << "the tracker did not start";
    if (r != 0) return nullptr;
    tracker->start();
  }
  // The lock has been released by now; the login needs reactor passes to complete.
  CVodTracker* t = tracker.get();
  const bool in = wait_locked(main, [t] { return t->state() == TrackerBase::STATE_CONNECTED; },
                              std::chrono::seconds(10));
  EXPECT_TRUE(in) << "no login to " << address;
  if (!in) {
    std::lock_guard<critical_section> g(main.lock);
    tracker->close(false);
  }
  return tracker;
}

void close_kind_run(ReactorThread& main, std::unique_ptr<CVodKindChanTask>& task, std::unique_ptr<CVodTracker>& tracker,
                    KindRoutingHost& host) {
  {
    std::lock_guard<critical_section> g(main.lock);
    if (task) task->force_close();
    if (tracker) tracker->close(false);
    // Cleared under the same lock as the closing, so anything arriving later falls back to the
    // recording base instead of a task about to be freed.
    host.task = nullptr;
  }
  // Unlocked, so the reactor can pass and let go of the closed objects before they are freed
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<critical_section> g(main.lock);
  task.reset();
  tracker.reset();
}

}  // namespace qztest
