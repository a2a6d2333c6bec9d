#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/front_receiver.h"
#include "engine/reciever_data.h"
#include "tests/engine/support/metric_fixture.h"

namespace {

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
  EXPECT_EQ("75", h.metrics[0].at("m_Period_Rate"));
  ASSERT_EQ(1u, h.codes.size());
  EXPECT_EQ(8196, h.codes[0]);
  EXPECT_EQ(nullptr, h.names[0]);  // a null name stays null, not ""
  EXPECT_STREQ("x", h.values[0]);
}

}  // namespace
