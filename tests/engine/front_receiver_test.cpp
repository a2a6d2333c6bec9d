// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/front_receiver.h"
#include "engine/reciever_data.h"
#include "runtime/event_handler.h"
#include "runtime/thread_police.h"
#include "tests/engine/support/metric_fixture.h"

namespace {

// Checks the host interface CFrontReceiver in three ways: the base class called directly, a
// subclass that records its arguments, and a subclass fed by a timer on a monitor thread. Calls go
// through a base reference, so overrides are reached by virtual dispatch. In the threaded test the
// publisher builds both maps, calls the host four times and then sets done under its mutex. The
// test waits for done, closes the loop, joins the thread and only then reads what the host kept.
TEST(FrontReceiverTest, DefaultAcceptsEverythingAndHoldsNothing) {
  CFrontReceiver front;
  CFrontReceiver& host = front;
  std::map<std::string, std::string> map{{"k", "v"}};
  EXPECT_EQ(0, host.onPublishMetric(1, map));
  EXPECT_EQ(0, host.onPublishState(1, map));
  host.onUpdateInternetIP(1, "1.2.3.4", 41000);
  host.onUpdateInternetIP(1, nullptr, 0);
  host.onEvent(1, 4097, nullptr, nullptr);
  EXPECT_EQ(0, host.getPlayerCacheTimeMs(1));
}

// A host that keeps what it is given, as a C++ player would.
class RecordingHost : public CFrontReceiver {
 public:
  // Returning chanId shows the caller that the override's result comes back through the base
  // reference.
  int onPublishMetric(int chanId, const std::map<std::string, std::string>& metric) override {
    metrics.push_back(metric);
    return chanId;
  }
  void onEvent(int, int code, const char* name, const char* value) override {
    codes.push_back(code);
    names.push_back(name);
    values.push_back(value);
  }
  int getPlayerCacheTimeMs(int) override { return 1500; }
  std::vector<std::map<std::string, std::string>> metrics;
  std::vector<int> codes;
  // Raw pointers, since a std::string could not hold null; the text must outlive this object, as
  // the test's literal does.
  std::vector<const char*> names, values;
};

TEST(FrontReceiverTest, DerivedHostGetsMapsAndNullTextsAsGiven) {
  RecordingHost h;
  CFrontReceiver& host = h;
  qztest::MetricFixture f(qztest::MetricFixture::kLive);
  QzStrMap map;
  CRecieverData::getLiveMetricData(map, f.metric);
  EXPECT_EQ(3, host.onPublishMetric(3, map));
  host.onEvent(3, 8196, nullptr, "x");
  EXPECT_EQ(1500, host.getPlayerCacheTimeMs(3));
  ASSERT_EQ(1u, h.metrics.size());
  // The record has 3 ok and 1 failed: 3 * 100 / 4 = 75.
  EXPECT_EQ("75", h.metrics[0].at("m_Period_Rate"));
  ASSERT_EQ(1u, h.codes.size());
  EXPECT_EQ(8196, h.codes[0]);
  EXPECT_EQ(nullptr, h.names[0]);  // a null name stays null, not ""
  EXPECT_STREQ("x", h.values[0]);
}

}  // namespace

namespace {

// Stands in for a channel's publisher: on a monitor-thread timer it builds the maps
// from the record and hands them to the host, as the buffer receivers do.
class PublisherStandIn : public call_handler {
 public:
  PublisherStandIn(CFrontReceiver& host, CChanMetric& metric) : m_host(host), m_metric(metric) {}
  // The four host calls come before done is set, so a waiter that sees done knows the host has had
  // everything.
  int handle_timeout(void*) override {
    QzStrMap metric, state;
    CRecieverData::getLiveMetricData(metric, m_metric);
    CRecieverData::getLiveStateData(state, m_metric, 0);
    m_host.onPublishMetric(4, metric);
    m_host.onPublishState(4, state);
    m_host.onUpdateInternetIP(4, "203.0.113.9", 41007);
    m_host.onEvent(4, 4102, "cdn", nullptr);
    // Changing done under the mutex keeps the waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
    return 1;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

 private:
  // Held by reference, so the host and the metric must outlive the publisher; the test declares
  // both before it.
  CFrontReceiver& m_host;
  CChanMetric& m_metric;
};

class ThreadRecordingHost : public CFrontReceiver {
 public:
  int onPublishMetric(int, const std::map<std::string, std::string>& m) override {
    threads.push_back(std::this_thread::get_id());
    metric = m;
    return 0;
  }
  int onPublishState(int, const std::map<std::string, std::string>& s) override {
    threads.push_back(std::this_thread::get_id());
    state = s;
    return 0;
  }
  void onUpdateInternetIP(int, const char* ip, unsigned short port) override {
    threads.push_back(std::this_thread::get_id());
    // Needs a non-null ip, because a std::string cannot be built from null.
    address = std::string(ip) + ":" + std::to_string(port);
  }
  void onEvent(int, int code, const char* name, const char* value) override {
    threads.push_back(std::this_thread::get_id());
    event = code;
    eventName = name;
    valueWasNull = value == nullptr;
  }
  // No lock guards these fields: the monitor thread writes them and the test reads them after
  // joining it.
  std::vector<std::thread::id> threads;
  std::map<std::string, std::string> metric, state;
  std::string address, eventName;
  int event = 0;
  bool valueWasNull = false;
};

TEST(FrontReceiverTest, HostReceivesMapsEventsAndAddressOnTheMonitorThread) {
  // LoginTime is printed as local time, so the zone is fixed before any map is built.
  setenv("TZ", "UTC", 1);
  tzset();
  qztest::MetricFixture f(qztest::MetricFixture::kLive);
  ThreadRecordingHost host;
  PublisherStandIn publisher(host, f.metric);
  CThreadPolice police;
  police.open();
  std::thread::id monitorId;
  std::thread monitor([&] { police.run_loop(); });
  monitorId = monitor.get_id();
  police.async_schedule_timer(&publisher, "metric", 50);
  {
    std::unique_lock<std::mutex> lock(publisher.mutex);
    // The predicate also covers a timer that fired before this wait began, and spurious wake-ups.
    ASSERT_TRUE(publisher.cv.wait_for(lock, std::chrono::seconds(30), [&] { return publisher.done; }));
  }
  police.close();
  // The join orders the host's writes before the reads below.
  monitor.join();
  ASSERT_EQ(4u, host.threads.size());
  for (const std::thread::id& id : host.threads) EXPECT_EQ(monitorId, id);
  EXPECT_EQ("75", host.metric.at("m_Period_Rate"));
  EXPECT_EQ("2023-11-14 22:13:20", host.metric.at("LoginTime"));
  EXPECT_EQ("4", host.state.at("TsNums"));
  // Both maps use the key LoginTime with different texts, so a host must keep them apart.
  EXPECT_EQ("| STT:53,BFS:54", host.state.at("LoginTime"));
  EXPECT_EQ("203.0.113.9:41007", host.address);
  EXPECT_EQ(4102, host.event);
  EXPECT_EQ("cdn", host.eventName);
  EXPECT_TRUE(host.valueWasNull);
}

}  // namespace
