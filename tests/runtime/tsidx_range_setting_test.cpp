// The "idR" setting: the segment-index window changes only for three numbers
// in range, separated by two commas.
#include <gtest/gtest.h>

#include "runtime/p2p_utils.h"

namespace {

TEST(TsIdxRangeSetting, OnlyAWholeValidTripleChangesTheWindow) {
  P2PUtils::setTsIdxRange(20, 500, 50);
  struct Case {
    const char* text;
    uint32_t back, ahead, restart;
  } cases[] = {
      {"30,600,40", 30, 600, 40},
      {"4,600,40", 30, 600, 40},      // back below 5
      {"30,600", 30, 600, 40},        // no second comma
      {"30,10001,40", 30, 600, 40},   // ahead above 10,000
      {"30,600,2", 30, 600, 40},      // restart below 3
      {"5,5,3", 5, 5, 3},             // the lower bounds
      {"10000,10000,10000", 10000, 10000, 10000},
      {"0x10,0x20,", 16, 32, 50},     // hexadecimal; an empty last part is its default
      {"", 16, 32, 50},
  };
  for (const Case& c : cases) {
    set_tsidxrange_param(c.text);
    uint32_t back = 0, ahead = 0, restart = 0;
    P2PUtils::getTsIdxRange(&back, &ahead, &restart);
    EXPECT_EQ(back, c.back) << c.text;
    EXPECT_EQ(ahead, c.ahead) << c.text;
    EXPECT_EQ(restart, c.restart) << c.text;
  }
  set_tsidxrange_param(nullptr);
  P2PUtils::setTsIdxRange(20, 500, 50);
}

}  // namespace
