// A metric record with every field set to a distinct, known value, for the map
// tests (C++ and JVM). The expected maps are written out in the tests.
#pragma once

#include "engine/chan_metric.h"

namespace qztest {

struct MetricFixture {
  enum Kind { kLive, kVod };
  explicit MetricFixture(Kind kind);

  CChanMetric metric{10};
  LiveMetricBlock live{};
  VodMetricBlock vod{};
  qz_sock_addr self[kChanMetricSelfAddrs]{};
  qz_sock_addr tracker[kChanMetricTrAddrs]{};
};

// A peer entry whose fields count up from base.
PMData fixturePeer(uint64_t peerId, uint32_t base);

}  // namespace qztest
