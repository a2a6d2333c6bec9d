/*
 * Slurps a whole file in binary mode through stream iterators, so no byte is translated.
 */
#include "tests/runtime/support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace qztest {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace qztest
