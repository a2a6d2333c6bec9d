// Whole files read by the tests of every folder (one definition: the test support
// libraries of several folders link into one binary).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// The same bytes as a text.
inline std::string read_text(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

}  // namespace qztest
