// The segment the namespace tests of live sharing serve: three seconds of ffmpeg TS (about
// 750 pieces), made once per build tree, and the index that names it as segment 7.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// Empty when ffmpeg could not make it.
const std::vector<uint8_t>& live_test_segment();
// The index of the server-peer stand-in's folder: stream 5, time stamp 1000, name_7.ts.
extern const char kLiveTestIndex[];
// A dotted IPv4 text of a host-order address.
std::string ip_text(uint32_t hostOrder);

}  // namespace qztest
