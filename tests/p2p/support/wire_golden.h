// The golden datagrams written by tests/p2p/data/gen_golden.py, an encoder of
// the three protocols written from their layout tables with Python's struct.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qztest {

struct GoldenField {
  int width;        // 1, 2 or 4 bytes
  uint32_t offset;  // of a length or count field
};

struct GoldenDatagram {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> masked;  // the same with the fixed word kGoldenWord
  std::vector<GoldenField> lengths;
};

constexpr uint32_t kGoldenWord = 0x1A2B3C4D;
constexpr uint32_t kGoldenStamp = 12345678;

// Loads the golden file once; aborts the test binary when it is missing.
const std::map<std::string, GoldenDatagram>& load_golden(const std::string& path);
#ifdef QZ_TEST_DATA_DIR
inline const std::map<std::string, GoldenDatagram>& golden() { return load_golden(QZ_TEST_DATA_DIR "/golden.txt"); }
#endif

// What a reader must make of a cut datagram (tails.txt): the first `length`
// bytes of a golden datagram, its header's body length made to agree.
struct GoldenCut {
  std::string name;
  uint32_t length;
  bool refused;
  std::vector<std::string> fields;  // "name=value" of each optional tail field, in order
};
const std::vector<GoldenCut>& load_golden_cuts(const std::string& path);
#ifdef QZ_TEST_DATA_DIR
inline const std::vector<GoldenCut>& golden_cuts() { return load_golden_cuts(QZ_TEST_DATA_DIR "/tails.txt"); }
#endif

// Fixes the wall clock (UTC) so that qz_get_time_stamp() gives kGoldenStamp.
void fix_golden_clock();
void release_golden_clock();

}  // namespace qztest
