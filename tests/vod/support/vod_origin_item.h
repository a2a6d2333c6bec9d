// A VOD item of the loopback origin (tests/origin/vod_items.py) for the end-to-end tests:
// ffmpeg's output cut into the blocks and index a CDN serves, in the item's directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qztest {

struct VodOriginItem {
  std::string kind;   // mpt, mpq, rpd, drm
  std::string dir;    // blocks and index
  std::string index;  // the index file's name in dir
  std::string source; // what the item was cut from (a file ffprobe and ffmpeg read)
  int solution = 0;
  uint32_t blocks = 0;
  uint32_t blockSize = 0;  // MPT and MPQ
  uint64_t size = 0;       // MPT: the file's size
  double duration = 0;
  std::vector<std::string> segments;   // MPQ and RPD: the TS files, in order
  std::vector<uint32_t> firstBlocks;   // MPQ: each segment's first block
  std::string error;                   // empty when made
  bool ok() const { return error.empty(); }
  std::string indexText() const;
};

// Makes an item of `kind` into `dir` (ffmpeg's files into `work`); for an RPD item
// `segmentsDir` may name a live channel's kept segments instead (a catch-up item).
VodOriginItem make_vod_origin_item(const std::string& kind, const std::string& dir, const std::string& work,
                                   int seconds, const std::string& segmentsDir = "");

}  // namespace qztest
