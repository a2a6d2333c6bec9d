// The committed fixture files of the delivery tests as text. Header-only: it needs the test
// binary's QZ_TEST_DATA_DIR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/zlib_utils.h"
#include "tests/delivery/support/media_fixtures.h"

namespace qztest {

// Whole file under tests/delivery/data/.
inline std::string data_file(const std::string& name) {
  std::vector<uint8_t> b = read_file(std::string(QZ_TEST_DATA_DIR) + "/" + name);
  return std::string(b.begin(), b.end());
}

// The text of a compressed fixture, inflated by the runtime's zlib wrapper.
inline std::string inflated(const std::string& name) {
  ZlibUtils::initZlib();
  std::string packed = data_file(name);
  uint32_t n = 0;
  char* text = ZlibUtils::uncompress(reinterpret_cast<const uint8_t*>(packed.data()), uint32_t(packed.size()), n);
  std::string out = text ? std::string(text, n) : std::string();
  free_ex(text);
  return out;
}

}  // namespace qztest
