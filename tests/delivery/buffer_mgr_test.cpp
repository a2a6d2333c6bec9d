// The buffer manager: creation by solution type, the answers without a buffer, close, the
// host's pops, the events delivered outside its lock, and the flat API in front of it.
#include "delivery/buffer_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/plain_rpd_playlist.h"
#include "delivery/thin_http_server.h"
#include "engine/chan_api.h"
#include "engine/engine_os.h"
#include "engine/qel_callback_refs.h"
#include "runtime/alloc.h"
#include "runtime/vs_vector.h"
#include "tests/delivery/support/local_server.h"
#include "tests/runtime/support/log_capture.h"

namespace {

struct Event {
  int chan, code;
  std::string name;
  bool valueNull;
};
std::mutex g_events_mutex;
std::vector<Event> g_events;
std::thread::id g_events_thread;

void record_event(int chan, int code, const char* name, const char* value) {
  // The host may call the API back from here, from any thread: the manager's lock must
  // not be held meanwhile.
  std::thread other([] {
    EXPECT_EQ(qztest::local_mgr()->lock_try("event sink", 100), 1);
    qztest::local_mgr()->unlock();
  });
  other.join();
  std::lock_guard<std::mutex> g(g_events_mutex);
  g_events.push_back({chan, code, name != nullptr ? name : "", value == nullptr});
}

TEST(BufferMgr, FirstUseStartsTheServer) {
  qztest::local_mgr();
  CThinHttpServer* server = CThinHttpServer::peekServer();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->running());
  EXPECT_NE(server->waitListening(5000), 0);
  // The port the host reads back is the one listened on, and a later call changes nothing.
  EXPECT_EQ(apiSetGetHttpPort(0), server->listenPort());
  EXPECT_EQ(apiSetGetHttpPort(1234), server->listenPort());
}

TEST(BufferMgr, InitBySolutionType) {
  qztest::LogCapture log;
  CBufferMgr* mgr = qztest::local_mgr();
  struct Row {
    uint8_t solution, brand;
    int created;
    const char* line;
  } rows[] = {
      {0, 1, 0, nullptr},
      {4, 0, 0, nullptr},  // a live DRM solution needs a brand (remote-log line only)
      {5, 0, 0, nullptr},
      {9, 1, 0, "buffer mgr, init, out of memory, size:"},
      {3, 0, 1, "buffer mgr, init chan, bkLen:0,0, soluType:3, soluBrand:0, bkIdMap:0"},
      {4, 1, 1, "soluType:4, soluBrand:1"},
      {5, 2, 1, "soluType:5, soluBrand:2"},
      {7, 0, 1, "soluType:7, soluBrand:0"},
      {8, 0, 1, "soluType:8, soluBrand:0"},
  };
  for (const Row& r : rows) {
    const int chan = qztest::fresh_chan();
    log.clear();
    EXPECT_EQ(mgr->init(chan, 0, 0, r.solution, r.brand, "", 0), r.created) << int(r.solution);
    EXPECT_EQ(mgr->getSolutionType(chan), r.created ? r.solution : 0);
    if (r.line != nullptr) {
      EXPECT_TRUE(log.contains(r.line)) << r.line;
    }
    if (r.created) {
      EXPECT_EQ(mgr->getDownloadTsType(chan), r.solution >= 6 ? 2 : 1);
      // A second buffer for the channel is refused; the first stays.
      EXPECT_EQ(mgr->init(chan, 0, 0, 6, 0, "", 0), 0);
      EXPECT_TRUE(log.contains("chan buffer already exists"));
      EXPECT_EQ(mgr->getSolutionType(chan), r.solution);
      mgr->close(chan);
    }
  }
}

TEST(BufferMgr, AnswersWithoutABuffer) {
  qztest::LogCapture log;
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  unsigned char ready = 0;
  const unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(mgr->enoughBuffer(chan, 2, 1, 4, 4, 0));  // room: the publisher goes on into nothing
  EXPECT_EQ(mgr->push(chan, 2, 1, data, 4, 0, 0, 4, 0, 0, ready), 0);
  // A playlist for a channel without a buffer is deleted (LSan would see a leak).
  EXPECT_EQ(mgr->pushRPDPlaylist(chan, new PlainRPDPlaylist(2), ready), 0);
  unsigned char* text = static_cast<unsigned char*>(QZ_MALLOC(4));
  EXPECT_EQ(mgr->pushTirnM3u8(chan, text, 4, 0), 0);
  EXPECT_NE(text, nullptr) << "not taken: the caller frees it";
  free_ex(text);
  uint32_t id = 1, len = 9, cap = 0, ts = 0, tsLen = 0;
  uint64_t total = 0;
  int rid = 0;
  EXPECT_EQ(mgr->pop(chan, 2, 0, 0, id, 0, len, cap, ts, tsLen, total, rid, nullptr), nullptr);
  EXPECT_EQ(mgr->getDownloadTsType(chan), 0);
  EXPECT_EQ(mgr->getProxyCachedMs(chan), 0u);
  EXPECT_EQ(mgr->needDrag(chan, 0, 1), 0);
  EXPECT_EQ(mgr->isBlockExists(chan, 0, 1, 4), 0);
  EXPECT_EQ(mgr->getResTotalLen(chan), 0u);
  log.clear();
  mgr->close(chan);
  EXPECT_TRUE(log.contains("buffer mgr, to close chan:" + std::to_string(chan)));
  EXPECT_TRUE(log.contains("buffer mgr, close chan:" + std::to_string(chan) + " OK!"));
  log.clear();
  mgr->procNewRequest(chan, 77);
  EXPECT_TRUE(log.contains("[" + std::to_string(chan) + "] buffer mgr, new request, requestId:77"));
  vs_vector empty(4, 0, 0);
  EXPECT_EQ(mgr->updateDrmIndex(chan, empty), 0);
}

TEST(BufferMgr, EventsAreDeliveredOutsideTheLock) {
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  unsigned char* text = static_cast<unsigned char*>(QZ_MALLOC(8));
  std::memcpy(text, "#EXTM3U\n", 8);
  mgr->pushTirnM3u8(chan, text, 8, 0);
  mgr->setEventSink(record_event);
  g_events.clear();
  qztest::HttpReply r = qztest::curl_get(qztest::local_url(chan, "index.m3u8"));
  EXPECT_EQ(r.status, 200);
  mgr->procHttpProxyEvent(chan);
  mgr->setEventSink(notify_event_to_player);
  std::lock_guard<std::mutex> g(g_events_mutex);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].chan, chan);
  EXPECT_EQ(g_events[0].code, 8198);
  EXPECT_EQ(g_events[0].name.rfind("event_play_request_m3u8_for_player=", 0), 0u);
  EXPECT_EQ(g_events[1].name.rfind("event_play_push_m3u8_end_for_player=", 0), 0u);
  EXPECT_TRUE(g_events[1].valueNull);
  mgr->close(chan);
}

TEST(BufferMgr, HostPopsStayValidUntilTheNextPop) {
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(apiBufferInitChan(chan, 0, 0, 3, 0, nullptr, 0), 1);
  std::vector<unsigned char> seg(5000);
  for (size_t i = 0; i < seg.size(); ++i) seg[i] = static_cast<unsigned char>(i);
  unsigned char ready = 0;
  mgr->push(chan, 2, 3, seg.data(), 5000, 0, 0, 5000, 0, 0, ready);
  uint32_t id = 3, offset = 100, len = 0, cap = 0, ts = 0, tsLen = 0;
  uint64_t total = 0;
  int rid = 0;
  const unsigned char* got = apiBufferPop(chan, 2, 0, 0, id, &offset, len, cap, ts, tsLen, total, rid);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(len, 4900u);
  EXPECT_EQ(total, 5000u);
  // Retired and dropped by later blocks, the data stays valid until the host pops again.
  for (uint32_t b = 4; b < 9; ++b) {
    mgr->push(chan, 2, b, seg.data(), 10, 0, 0, 10, 0, 0, ready);
    uint32_t bb = b, l = 0;
    mgr->pop(chan, 2, 0, 0, bb, 0, l, cap, ts, tsLen, total, rid, nullptr);
  }
  EXPECT_EQ(std::memcmp(got, seg.data() + 100, 4900), 0);
  EXPECT_EQ(apiIsBlockExists(chan, 0, 3, 4), 0);
  apiBufferClearChan(chan, 5);
  EXPECT_EQ(apiBufferCloseChan(chan), 0);
  EXPECT_EQ(mgr->getSolutionType(chan), 0);
  EXPECT_EQ(apiBufferCloseChan(0), 0);
  qztest::LogCapture log;
  setApiBufferAesKey(chan, "");
  setApiBufferAesKey(chan, nullptr);
  EXPECT_TRUE(log.contains("key is invalid"));
}

}  // namespace
