// The thin HTTP client without its own thread: passes run on the caller's thread through
// http_client_timercheck, against the scripted server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/thin_http_client.h"
#include "tests/runtime/support/http_servers.h"

namespace {

// Fetches three paths while the test itself drives the client: each turn of the loop runs
// http_client_timercheck, and the callbacks fill a Recorder until "finished" appears. The recorder
// closes its own task from onFinished, so its task pointer must be set before the request starts.
// Each recorder is released before it goes out of scope, because the client was given its address.
struct Recorder final : httpRecieve {
  std::string events, body;
  void* task = nullptr;
  bool released = false;
  int onFinished(uint32_t, uint16_t status, void*) override {
    events += "finished:" + std::to_string(status) + " ";
    http_client_close_task(task);
    return 0;
  }
  int onRecieve(uint32_t, const char* data, uint32_t, uint32_t len, uint32_t, void*) override {
    // The size test must come first: on a shorter string, size() - 5 would wrap and compare would
    // throw.
    if (events.size() < 5 || events.compare(events.size() - 5, 5, "body ") != 0) events += "body ";
    body.append(data, len);
    return static_cast<int>(len);
  }
  int onSended(uint32_t, const void*, void*) override { return 0; }
  void onReciverReleased() override { released = true; }
  int onRedirect(uint32_t, void*, const char* location) override {
    events += std::string("redirect:") + location + " ";
    return 0;
  }
};

TEST(ThinHttpTimerMode, PassesOnTheCallersThread) {
  qztest::TempDir dir;
  qztest::ScriptServer server(std::string(QZ_TEST_DATA_DIR) + "/http_script_server.py", dir.path());
  ASSERT_TRUE(server.ok());
  http_client_initialze(0);
  // The loop below reads rec.events without a lock, which needs the callbacks to run on this
  // thread.
  ASSERT_FALSE(CThinHttpClient::getInstance()->hasOwnThread());
  struct Case {
    const char* path;
    const char* events;
    const char* file;
  } cases[] = {
      {"/chunked/medium.bin", "body finished:200 ", "medium.bin"},
      {"/r302/small.bin", "redirect:/len/small.bin finished:302 ", nullptr},
      {"/gzip/text.txt", "body finished:200 ", "text.txt"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.task = http_client_create_task(&rec, nullptr, server.url(c.path).c_str(), 1, 0);
    ASSERT_NE(rec.task, nullptr);
    http_client_set_timeout(rec.task, 30);
    ASSERT_EQ(http_client_do_task(rec.task, 3), 0);
    // A response that never ends then fails the comparison below and doesn't hang the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rec.events.find("finished") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      http_client_timercheck();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rec.events, c.events) << c.path;
    if (c.file) {
      // Comparing digests keeps a mismatch from printing the whole body. For the gzip path the
      // file is the plain text, so the body must arrive decoded.
      EXPECT_EQ(qztest::sha256_bytes(rec.body), qztest::sha256_file(dir.path() + "/" + c.file)) << c.path;
    }
    // Without a client thread the release completes within the call.
    http_client_release_recver(&rec);
    EXPECT_TRUE(rec.released) << c.path;
  }
}

}  // namespace
