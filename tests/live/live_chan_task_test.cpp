// ctest-labels: tsan
// The live channel task on a reactor of the test's own, with the real monitor thread for
// its publisher: a start that fails at any step closes at once and leaves no socket,
// timer or allocation behind; the init attributes and start parameters as the task takes
// them; events and results routed to the publisher; the stream switch, the UPnP notice,
// pre-close and force-close.
#include "live/live_chan_task.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/client_context.h"
#include "engine/object_value.h"
#include "live/live_chan_publisher.h"
#include "p2p/peer.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_server.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "runtime/sha1.h"
#include "runtime/thread_police.h"
#include "tests/live/support/live_harness.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using qztest::wait_until;
using qztest::RecordingReceiver;

using qztest::RealMonitor;

void sha1_of(const std::string& key, unsigned char out[20]) {
  qz_sha1_context c;
  qz_sha1_init(&c);
  qz_sha1_update(&c, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
  qz_sha1_final(&c, out);
}

std::string start_params(uint16_t portBase, const std::string& more = "") {
  return "chan=c1&chid=c1&th=127.0.0.1:9&port-b=" + std::to_string(portBase) + "&port-r=100" + more;
}

const char* const kInit = "cid=1122&aid=ab12&tkn=T0K&rid=r1&cgid=7";

// A segment put into the task's storage, as a download result would leave it.
StorageObject* put_segment(CLiveChanTask& task, uint32_t tsIdx, uint32_t& hashV) {
  StorageObject* seg = create_storage_object(task.m_chanHash, task.m_chanHash, kStorageOwnerCreator, 9);
  seg->resType = 2;
  seg->tsIdx = tsIdx;
  seg->hashV = hashV = P2PUtils::calHaskV(seg->resHash, 20, 0);
  task.storage().putAndUpdate(seg);
  return seg;
}

class LiveChanTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { CLiveChanTask::resetSharedValues(); }
  void TearDown() override { CLiveChanTask::resetSharedValues(); }

  void open(uint32_t timerSlots = 64) { ASSERT_EQ(reactor.open(timerSlots, 20, "livetask", nullptr), 0); }
  CLiveChanTask* make(const std::string& name = "live/c1", uint32_t id = 3) {
    unsigned char hash[20];
    sha1_of("c1", hash);
    return new CLiveChanTask(hash, name.c_str(), id);
  }

  qztest::LogCapture log;
  RealMonitor monitor;
  qz_select_reactor reactor;
};

// ---------------------------------------------------------------- start failures

TEST_F(LiveChanTaskTest, AStartThatFailsAtAnyStepClosesAtOnceAndLeavesNothing) {
  struct Case {
    const char* what;
    uint32_t timerSlots;  // the reactor refuses the timer after these
    const char* init;
    bool badStart;
    int code;
  };
  const Case cases[] = {
      {"init attributes", 64, "no-attributes-here", false, CLiveChanTask::kBadInitAttrs},
      {"start parameters", 64, kInit, true, CLiveChanTask::kBadStartParams},
      {"transport", 0, kInit, false, CLiveChanTask::kTransportFailed},
      {"tracker", 1, kInit, false, CLiveChanTask::kTrackerFailed},
      {"storage", 2, kInit, false, CLiveChanTask::kStorageFailed},
      {"download engine", 3, kInit, false, CLiveChanTask::kDownEngineFailed},
      {"P2P engine", 4, kInit, false, CLiveChanTask::kP2PEngineFailed},
      {"channel timer", 8, kInit, false, CLiveChanTask::kTimerFailed},  // the P2P engine takes four
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_select_reactor r;
    ASSERT_EQ(r.open(c.timerSlots, 20, "livetask", nullptr), 0);
    CLiveChanTask* task = make();
    std::string params = c.badStart ? "no-parameters-here" : start_params(qztest::free_port());
    EXPECT_EQ(task->start(&r, c.init, params.c_str()), c.code);
    auto t0 = std::chrono::steady_clock::now();
    task->force_close();
    task->force_close();  // twice is once
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A publisher the monitor never drove is deleted at once; one it drives closes on
    // its next 50 ms tick. Nothing waits the 3 s of a publisher that never closes.
    EXPECT_LT(ms, 1000);
    EXPECT_TRUE(task->closed());
    EXPECT_EQ(task->publisher(), nullptr);
    EXPECT_EQ(r.get_handler_count(), 0u) << "sockets left registered";
    EXPECT_EQ(r.timer_queue().size(), 0u) << "timers left scheduled";
    delete task;
    r.close();
  }
}

TEST_F(LiveChanTaskTest, ABusyPortRangeFailsTheTransport) {
  open();
  // Both ports of a two-port range taken: the transport finds no socket.
  uint16_t base = 0;
  int fds[2] = {-1, -1};
  for (int tries = 0; tries < 50 && fds[1] < 0; ++tries) {
    base = qztest::free_port();
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(base + i));
      if (bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        for (int& fd : fds)
          if (fd >= 0) ::close(fd), fd = -1;
        break;
      }
    }
  }
  ASSERT_GE(fds[1], 0);
  CLiveChanTask* task = make();
  std::string params = "chan=c1&th=127.0.0.1:9&port-b=" + std::to_string(base) + "&port-r=2";
  EXPECT_EQ(task->start(&reactor, kInit, params.c_str()), CLiveChanTask::kTransportFailed);
  task->force_close();
  delete task;
  EXPECT_EQ(reactor.get_handler_count(), 0u);
  for (int fd : fds) ::close(fd);
}

// ---------------------------------------------------------------- attributes and parameters

TEST_F(LiveChanTaskTest, InitAttributesAndStartParametersAsTheTaskTakesThem) {
  open();
  CLiveChanTask* task = make("groups/news/c1-with-a-very-long-channel-name-beyond-31");
  std::string init = std::string(kInit) + "&psn=viewer-7&msid=ms9&qel=2&dcp=1&appver=5.1&rname=rel&soluty=5";
  uint16_t base = qztest::free_port();
  std::string params = "chan=c1&chid=c1&th=127.0.0.1:9&ph=127.0.0.1:7&soluba=4&port-b=" + std::to_string(base) +
                       "&port-r=100";
  ASSERT_EQ(task->start(&reactor, init.c_str(), params.c_str()), 0);
  EXPECT_STREQ(task->m_shortName, "c1-with-a-very-long-channel-nam");
  EXPECT_EQ(task->m_connectId, 1122u);
  EXPECT_EQ(CLiveChanTask::sharedConnectId(), 1122u);
  uint16_t len = 0;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(task->getAccountId(&len))), "ab12");
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(task->getUserAccountId(&len), "viewer-7");
  EXPECT_EQ(len, 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(task->get_system_attr(&len))), "T0K");
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(task->getReleaseId(&len))), "r1");
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(task->getMsId(&len))), "ms9");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(task->getChannelGroupId(), 7u);
  EXPECT_STREQ(task->getUrlChannelId(), "c1");
  EXPECT_STREQ(task->defaultQelAddr(), "127.0.0.1:7");
  EXPECT_EQ(task->m_attribute, 2);
  EXPECT_EQ(task->m_dcp, 1);
  // The init attribute "soluty" has no effect: the start parameter's default (3) counts.
  EXPECT_EQ(task->m_solutionType, 3);
  EXPECT_EQ(task->solutionBrand(), 4);
  EXPECT_EQ(task->m_downloadKind, 1);
  EXPECT_EQ(task->m_taskType, 1);
  EXPECT_EQ(task->m_playing.load(), 1);
  EXPECT_GE(task->getSelfAddr().port, base);
  EXPECT_LT(task->getSelfAddr().port, base + 100);
  EXPECT_EQ(task->getSelfAddr().port, task->comm().get_socket_port());
  // An empty "psn" keeps the account; an empty "msid" clears the ms id.
  task->update_config(3, "");
  EXPECT_STREQ(task->getUserAccountId(&len), "viewer-7");
  task->update_config(24, "");
  EXPECT_EQ(task->getMsId(&len), nullptr);
  EXPECT_EQ(len, 0);
  task->force_close();
  delete task;
}

TEST_F(LiveChanTaskTest, StartParameterDefaults) {
  open();
  CLiveChanTask* task = make();
  // Without "port-b" and "port-r" the transport takes 41000 and up; a busy machine may
  // hold some of them, so only the range is checked.
  ASSERT_EQ(task->start(&reactor, kInit, "chan=c1&th=127.0.0.1:9"), 0);
  EXPECT_EQ(task->m_solutionType, 3);
  EXPECT_EQ(task->solutionBrand(), 0);
  EXPECT_GE(task->getSelfAddr().port, 41000);
  EXPECT_LT(task->getSelfAddr().port, 41100);
  EXPECT_EQ(task->getUrlChannelId(), nullptr);
  task->force_close();
  delete task;
}

TEST_F(LiveChanTaskTest, FailedTextsReachTheLogRedacted) {
  open();
  CLiveChanTask* task = make();
  EXPECT_EQ(task->start(&reactor, "tkn", "chan=c1"), CLiveChanTask::kBadInitAttrs);
  task->force_close();
  delete task;
  task = make();
  // Start parameters that hold no item cannot be parsed; the token never shows.
  EXPECT_EQ(task->loadInitParams("tkn=S3CRET-TOKEN&aid=1"), 1);
  task->force_close();
  delete task;
  CLiveChanTask* other = make();
  EXPECT_NE(other->start(&reactor, "x", "tkn"), 0);
  other->force_close();
  delete other;
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("S3CRET"), std::string::npos) << l.text;
  EXPECT_TRUE(log.contains("live task, parse init:"));
}

// ---------------------------------------------------------------- routing

TEST_F(LiveChanTaskTest, EventsOfTheServerPeerCommandRangeNeverReachTheReceiver) {
  open();
  CLiveChanTask* task = make();
  ASSERT_EQ(task->start(&reactor, kInit, start_params(qztest::free_port()).c_str()), 0);
  auto* receiver = new RecordingReceiver();
  ASSERT_EQ(task->register_reader(receiver), 1);
  for (int code : {16384, 16385, 20000, 24576, 24577}) task->notifyReceverEvent(code, "n", nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return receiver->events().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> codes;
  for (const auto& e : receiver->events()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<int>{16384, 24577}));
  task->release_reader([](ChanReciever* r) { delete r; });
  task->force_close();
  delete task;
}

TEST_F(LiveChanTaskTest, StreamSwitchOnlyReportedByDefaultElseEverythingReset) {
  open();
  CLiveChanTask* task = make();
  ASSERT_EQ(task->start(&reactor, kInit, start_params(qztest::free_port()).c_str()), 0);
  auto* receiver = new RecordingReceiver();
  ASSERT_EQ(task->register_reader(receiver), 1);
  // A stored segment shows whether the storage was reset.
  uint32_t segHash = 0;
  StorageObject* seg = put_segment(*task, 5, segHash);
  ASSERT_EQ(task->storage().getResNums(), 1u);

  EXPECT_EQ(get_swichStreamProcType(), 1);
  EXPECT_EQ(task->ProcSwitchStream(0), 0);
  EXPECT_EQ(task->switchState(), 3);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : receiver->events())
      if (e.code == 4099) return true;
    return false;
  }));
  EXPECT_EQ(task->storage().getResNums(), 1u);

  // The setting goes through the client context.
  qz_singleton<CClientContext>::instance()->update_config(CClientContext::kSwitchStreamType, "2");
  EXPECT_EQ(get_swichStreamProcType(), 2);
  EXPECT_EQ(task->ProcSwitchStream(0), 1);
  EXPECT_EQ(task->storage().getResNums(), 0u);
  task->release_reader([](ChanReciever* r) { delete r; });
  task->force_close();
  delete task;
  free_storage_object(seg, segHash, kStorageOwnerCreator, true);
}

TEST_F(LiveChanTaskTest, UpnpNoticesTable) {
  open();
  CLiveChanTask* task = make();
  ASSERT_EQ(task->start(&reactor, kInit, start_params(qztest::free_port()).c_str()), 0);
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", false}, {"0.0.0.0:5000", false}, {"255.255.255.255:5000", false},
      {"1.2.3.4", false},        {"  log:1.2.3.4:5", false}, {"1.2.3.4:5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    task->liveTracker()->update_upnp_addr(qz_sock_addr{0, 0, 0});
    task->notify_upnp_result(c.text);
    const qz_sock_addr& upnp = task->liveTracker()->selfAddr(TrackerBase::SELF_UPNP);
    if (c.taken) {
      EXPECT_EQ(upnp.ip, 0x01020304u);
      EXPECT_EQ(upnp.port, 5);
    } else {
      EXPECT_EQ(upnp.ip, 0u);
      EXPECT_EQ(upnp.port, 0);
    }
  }
  EXPECT_TRUE(log.contains("upnp   log:1.2.3.4:5"));
  task->force_close();
  delete task;
}

// ---------------------------------------------------------------- closing

TEST_F(LiveChanTaskTest, PreCloseWaitsWhileTheStorageHoldsSegmentsAndAPeerIsServed) {
  open();
  CLiveChanTask* task = make();
  ASSERT_EQ(task->start(&reactor, kInit, start_params(qztest::free_port()).c_str()), 0);
  EXPECT_NE(task->publisher(), nullptr);
  uint32_t segHash = 0;
  StorageObject* seg = put_segment(*task, 5, segHash);
  // A peer is being sent segment 5: the P2P side has something in flight.
  CPTPServer* server = task->p2pEngine().trans()->getServer();
  ASSERT_NE(server, nullptr);
  StorageObject* stored = task->storage().object_get(nullptr, 2, 5);
  ASSERT_NE(stored, nullptr);
  auto* bytes = static_cast<unsigned char*>(QZ_MALLOC(3000));
  std::memset(bytes, 0x47, 3000);
  stored->data = new CObjectValue(bytes, 3000);
  qz_sock_addr addr{2, 9, 0x7F000001};
  Peer peer(0xABCD, &addr, 1, Peer::kKindCommon, "p", 0);
  ASSERT_TRUE(server->ProcMsg_DownRequest(&peer, 5, 77, 0, 1, 0));
  EXPECT_EQ(task->pre_close(), 1);
  EXPECT_EQ(task->publisher(), nullptr) << "the publisher is closed on the first pre-close";
  EXPECT_EQ(task->pre_close(), 1);
  // Nothing in flight any more: done, whatever the storage still holds.
  server->ProcMsg_TaskFinish(0xABCD, 5, 77, 0, 0);
  EXPECT_EQ(task->pre_close(), 9);
  EXPECT_EQ(task->m_closeTicks, 9);
  task->force_close();
  delete task;
  free_storage_object(seg, segHash, kStorageOwnerCreator, true);
}

TEST_F(LiveChanTaskTest, PreCloseIsDoneAtOnceWithNothingStoredNorInFlight) {
  open();
  CLiveChanTask* task = make();
  ASSERT_EQ(task->start(&reactor, kInit, start_params(qztest::free_port()).c_str()), 0);
  // Nothing stored, nothing in flight: done at once.
  EXPECT_EQ(task->pre_close(), 9);
  task->force_close();
  delete task;
}

}  // namespace
