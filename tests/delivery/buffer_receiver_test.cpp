// ctest-labels: tsan
// The buffer receivers between a publisher and the buffer manager, with a C++ host's
// front receiver: where each call goes, a closed receiver, a front the host destroyed
// before stopping its channels, the playlist hand-over, the cache time, and a close racing
// the main thread's cache-time question.
#include "delivery/buffer_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "delivery/buffer_mgr.h"
#include "delivery/plain_rpd_playlist.h"
#include "engine/chan_metric.h"
#include "engine/front_receiver.h"
#include "runtime/alloc.h"
#include "runtime/vs_vector.h"
#include "tests/delivery/support/local_server.h"
#include "tests/runtime/support/log_capture.h"

namespace {

struct Front : CFrontReceiver {
  std::atomic<int> metrics{0}, states{0}, events{0}, ips{0};
  int lastCode = 0;
  int onPublishMetric(int, const std::map<std::string, std::string>&) override {
    ++metrics;
    return 7;
  }
  int onPublishState(int, const std::map<std::string, std::string>&) override {
    ++states;
    return 8;
  }
  void onUpdateInternetIP(int, const char*, unsigned short) override { ++ips; }
  void onEvent(int, int code, const char*, const char*) override {
    lastCode = code;
    ++events;
  }
  int getPlayerCacheTimeMs(int) override { return 250; }
};

TEST(BufferReceiver, CallsGoToTheManagerAndTheFront) {
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Front front;
  CLiveBufferReceiver r(&front);
  CChanMetric metric(10);
  EXPECT_EQ(r.onPublishMetric(chan, 0, metric), 7);
  EXPECT_EQ(r.onPublishState(chan, 0, metric), 8);
  r.onEvent(chan, 8196, nullptr, nullptr);
  EXPECT_EQ(front.lastCode, 8196);
  r.onUpdateInternetIP(chan, "1.2.3.4", 5);
  EXPECT_EQ(front.ips, 1);

  const unsigned char data[10] = {0};
  unsigned char ready = 0;
  EXPECT_TRUE(r.tryPublishTs(chan, 1, 10, 10, 0, 2));
  EXPECT_EQ(r.onPublishTs(chan, 1, data, 10, 0, 2000, 10, 0, 0, 2, ready), 10);
  EXPECT_EQ(r.getPlayerCacheTimeMs(chan), 1000 + 250) << "the buffer's figure plus the front's";
  unsigned char* text = static_cast<unsigned char*>(QZ_MALLOC(8));
  std::memcpy(text, "#EXTM3U\n", 8);
  EXPECT_EQ(r.onPublishM3u8(chan, text, 0, 0), 0);
  EXPECT_NE(text, nullptr) << "a text of length 0 is not passed on";
  EXPECT_EQ(r.onPublishM3u8(chan, text, 8, 0), 1);
  EXPECT_EQ(text, nullptr) << "taken by the buffer";
  vs_vector none(4, 0, 0);
  EXPECT_EQ(r.onUpdateDrmIndex(chan, none), 0);
  EXPECT_EQ(r.onPublishRPDPlaylist(chan, nullptr, ready), 0);
  EXPECT_EQ(r.onPublishRPDPlaylist(chan, new PlainRPDPlaylist(2), ready), 1) << "the base deletes it";
  EXPECT_EQ(r.onNewRequest(chan, 3), 0);
  EXPECT_EQ(r.onSwitchStream(chan), 0);
  EXPECT_EQ(r.procHttpProxyEvent(chan), 0);
  mgr->close(chan);
}

TEST(BufferReceiver, ClosedReceiver) {
  qztest::LogCapture log;
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Front front;
  CVodBufferReceiver r(&front);
  r.close();
  EXPECT_TRUE(log.contains("ChanReciever,close!"));
  CChanMetric metric(10);
  log.clear();
  EXPECT_EQ(r.onPublishMetric(chan, 0, metric), -1);
  EXPECT_EQ(r.onPublishState(chan, 0, metric), -1);
  r.onEvent(chan, 1, "a", "b");
  int lines = 0;
  for (const auto& l : log.lines()) lines += l.text.find("front receiver is not configed") != std::string::npos;
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(front.events, 0);
  // Media still goes to the buffer; the cache time is the buffer's alone.
  const unsigned char data[4] = {1, 2, 3, 4};
  unsigned char ready = 0;
  EXPECT_EQ(r.onPublishTs(chan, 2, data, 4, 0, 0, 4, 0, 0, 2, ready), 4);
  EXPECT_EQ(r.getPlayerCacheTimeMs(chan), 1000);
  mgr->close(chan);
}

// A host may destroy its front before it stops the channels that report to it: the
// receivers then never call into the freed object (ASan tells), for any of the front's
// calls and for every channel that shared it; a host may even delete it from a callback.
TEST(BufferReceiver, AFrontTheHostDestroyedIsNeverCalled) {
  qztest::LogCapture log;
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Front* front = new Front();
  CVodBufferReceiver first(front);
  CLiveBufferReceiver second(front);
  first.onEvent(chan, 8197, "a", "b");
  EXPECT_EQ(front->events, 1);
  delete front;
  log.clear();
  CChanMetric metric(10);
  for (ChanReciever* r : {static_cast<ChanReciever*>(&first), static_cast<ChanReciever*>(&second)}) {
    EXPECT_EQ(r->onPublishMetric(chan, 0, metric), -1);
    EXPECT_EQ(r->onPublishState(chan, 0, metric), -1);
    r->onEvent(chan, 4097, nullptr, nullptr);
    r->onUpdateInternetIP(chan, "1.2.3.4", 5);
    EXPECT_EQ(r->getPlayerCacheTimeMs(chan), 0) << "the buffer's figure alone";
  }
  int lines = 0;
  for (const auto& l : log.lines()) lines += l.text.find("front receiver is not configed") != std::string::npos;
  EXPECT_EQ(lines, 10);

  // Deleted from inside its own callback: the call ends, later ones find no front.
  struct SelfDeleting : Front {
    void onEvent(int, int, const char*, const char*) override { delete this; }
  };
  CVodBufferReceiver third(new SelfDeleting());
  third.onEvent(chan, 4097, nullptr, nullptr);
  third.onEvent(chan, 4097, nullptr, nullptr);
  mgr->close(chan);
}

TEST(BufferReceiver, CloseRacesTheCacheTimeQuestion) {
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  for (int round = 0; round < 50; ++round) {
    Front front;
    CLiveBufferReceiver r(&front);
    std::atomic<bool> go{false};
    std::thread main([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) r.getPlayerCacheTimeMs(chan);
    });
    go = true;
    r.close();
    main.join();
  }
  mgr->close(chan);
}

}  // namespace
