// One VOD tracker against the loopback test tracker (tests/origin/test_tracker.py):
// its own transport on a free port range of 127.0.0.1, a recording host and a
// disk cache of test records, its sends recorded, its one-second tick and the
// arrival of datagrams driven by the test (the engine's clock is the test's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/test_tracker_kind.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/vod/support/vod_tracker_host.h"
#include "vod/vod_tracker.h"

namespace qztest {

// The tracker with its sends recorded on their way to the real transport.
class TestVodTracker : public CVodTracker {
 public:
  explicit TestVodTracker(uint8_t kind) : CVodTracker(kind), rec(&transport()) {}
  ICommBase* getCommCtrl() override { return &rec; }
  RecordingComm rec;
};

struct VodTrackerRig {
  VodTrackerRig(FakeMonoClock& clock, TestTrackerProc& origin, uint8_t kind = TrackerBase::KIND_VOD);
  ~VodTrackerRig();

  // Host and records installed, then initialize with the address text.
  int init(const std::string& th);
  // Datagrams that reached the transport, handed on; their number.
  int drain();
  // Until the tracker has answered everything and nothing more arrived.
  void settle();
  void tick();
  void ticks(int n);
  // start, then connected.
  void login();
  // The sent datagrams of `type`.
  std::vector<RecordingComm::Sent> sent(uint32_t type) const;
  std::string to() const;  // "to=<cid>" for the tracker's send command

  FakeMonoClock& clock;
  TestTrackerProc& origin;
  qz_select_reactor reactor;
  RecordingVodHost host;
  FakeVodRecords records;
  TestVodTracker tracker;
};

}  // namespace qztest
