/*
 * Builds the item a CDN test downloads and runs the reactor its task lives on. Random bytes go to
 * one file, `split` cuts that file into slices, and the index text lists the same names in the
 * same order. The names come from slice_name, which has to match what `split` writes.
 */
#include "tests/vod/support/vod_cdn_item.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace qztest {

std::string slice_name(uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "slice_%04u", n);
  return b;
}

SlicedItem make_sliced_item(const std::string& file, const std::string& dir, uint32_t blockSize, uint64_t size,
                            uint32_t seed) {
  SlicedItem item;
  item.file = file;
  item.dir = dir;
  item.blockSize = blockSize;
  item.size = size;
  // Rounds up so a short tail gets its own slice: 10 bytes in blocks of 4 make (10 + 3) / 4 = 3.
  item.blocks = static_cast<uint32_t>((size + blockSize - 1) / blockSize);
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  // The temporary stream closes at the end of this statement, so `split` reads a complete file.
  std::ofstream(file, std::ios::binary) << data;
  item.ok = std::system(("mkdir -p '" + dir + "' && cd '" + dir + "' && split -b " + std::to_string(blockSize) +
                         " -d -a 4 '" + file + "' slice_")
                            .c_str()) == 0;
  item.mpt = "#EXTMPT\n#EXT-X-SIZE:" + std::to_string(size) + "\n#EXTINF:" + std::to_string(blockSize) + "\n";
  for (uint32_t i = 0; i < item.blocks; ++i) item.mpt += slice_name(i) + "\n";
  return item;
}

ReactorThread::ReactorThread(const char* name) { reactor.open(64, 8, name, &lock); }

ReactorThread::~ReactorThread() {
  stop();
  reactor.close();
}

void ReactorThread::start() {
  loop_ = std::thread([this] { reactor.run_reactor_event_loop(); });
}

void ReactorThread::stop() {
  if (!loop_.joinable()) return;
  // Call without holding `lock`: the loop needs it for a pass, and the join would wait forever.
  reactor.end_reactor_event_loop();
  loop_.join();
}

}  // namespace qztest
