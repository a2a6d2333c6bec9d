// Reading the committed fixture files of the runtime tests. Header-only: it needs the test
// binary's QZ_TEST_DATA_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qztest {

// Whole file under tests/runtime/data/; fails the test (empty result) when missing.
inline std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(QZ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Non-empty, non-comment lines split at blanks; a lone "-" stands for an empty field.
inline std::vector<std::vector<std::string>> read_fixture_table(const std::string& name) {
  std::vector<uint8_t> raw = read_fixture(name);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string f;
    while (fields >> f) row.push_back(f == "-" ? std::string() : f);
    rows.push_back(row);
  }
  return rows;
}

// Hex text to bytes (the test's own decoder, independent of the engine's).
inline std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace qztest
