// A VOD kind run against the loopback tracker: the kind with the recording publisher (its
// events are what the host's receivers get) and a memory storage that loads nothing, and a
// tracker host that does the manager's part for that one task: the first node of a notice
// goes to it with the group's texts, its peer and piece datagrams reach it, and a server's
// lost link asks it to request again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_task_rig.h"
#include "tests/vod/support/vod_tracker_host.h"
#include "vod/vod_kind_chan_task.h"
#include "vod/vod_tracker.h"

namespace qztest {

template <class Kind>
class RigKind : public Kind {
 public:
  using Kind::Kind;
  RigPublisher* pub = nullptr;

 protected:
  IVodTaskPublisher* createPublisher() override {
    pub = new RigPublisher();
    return pub;
  }
  IVodTaskMStore* createMemStorage() override { return new RigMStore(); }
};

class KindRoutingHost : public RecordingVodHost {
 public:
  void addrNotify(Qz_List<ChannelGroupNode>& list) override;
  void proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void requestInfoToPlay(const unsigned char* hash) override;

  CVodKindChanTask* task = nullptr;
};

// Polls `done` under main's lock until it holds or `limit` passes; with a fake clock each
// poll also moves it on by stepMs.
bool wait_locked(ReactorThread& main, const std::function<bool()>& done, std::chrono::milliseconds limit,
                 FakeMonoClock* clock = nullptr, uint64_t stepMs = 50);

// The tracker of `kind` on main's reactor, its transport on a free port, started towards
// `address` and logged in; null (with a gtest failure) when it did not. `where` runs the
// opening of its sockets (a namespace's enter); empty: here.
std::unique_ptr<CVodTracker> login_kind_tracker(ReactorThread& main, uint8_t kind, const std::string& address,
                                                IVodTrackerHost* host, IVodTrackerRecords* records,
                                                const std::function<bool(const std::function<void()>&)>& where = {});

// Closes the task and the tracker under main's lock, lets the reactor's next pass drop them,
// then frees both.
void close_kind_run(ReactorThread& main, std::unique_ptr<CVodKindChanTask>& task, std::unique_ptr<CVodTracker>& tracker,
                    KindRoutingHost& host);

}  // namespace qztest
