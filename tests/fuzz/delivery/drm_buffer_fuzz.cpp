// The DRM buffers fed hostile playlists and pieces: the input is an RPD text (up to the
// first NUL) followed by pieces, each a 9-byte head (resource type, block id, offset, a
// length byte) and its bytes; ranges, block ids and piece places come from the input.
// Every pop afterwards must stay inside what the buffer holds (ASan watches the reads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/live_drm_buffers.h"
#include "delivery/rpd_playlist.h"
#include "delivery/vod_drm_buffers.h"

namespace {

uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void drive(CDrmBufferBase& b, const std::string& text, const uint8_t* data, size_t size) {
  RPDPlaylist* p = new RPDPlaylist(RPDPlaylistBase::kKindDrm);
  p->parse(text.c_str(), 0);
  uint8_t changed = 0;
  b.pushRPDPlaylist(p, changed);
  std::vector<uint32_t> ids;
  size_t at = 0;
  while (at + 9 <= size) {
    const uint8_t type = (data[at] & 1) ? 4 : 2;
    const uint32_t block = u32(data + at + 1) % 8;
    const uint32_t offset = u32(data + at + 5) % 4096;
    const uint32_t len = data[at + 8];
    at += 9;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, size - at));
    uint8_t ready = 0;
    b.push(type, block, data + at, n, offset, 0, offset + n + (data[at - 9] >> 1), 0, 0, ready);
    ids.push_back(block);
    at += n;
  }
  volatile uint8_t sink = 0;
  for (uint32_t id : ids) {
    for (uint16_t track = 0; track < 4; ++track) {
      for (uint8_t type : {uint8_t(2), uint8_t(3)}) {
        uint32_t blockId = id, len = 0, cap = 0, ts = id, tsLen = 0;
        uint64_t total = 0;
        int rid = 0;
        const uint8_t* d = b.pop(type, 0, track, blockId, 0, len, cap, ts, tsLen, total, rid, nullptr);
        for (uint32_t i = 0; d != nullptr && i < len; ++i) sink = sink + d[i];
      }
    }
  }
  for (uint8_t kind = 0; kind < 3; ++kind) {
    uint32_t blockId = 0, len = 0, cap = 0, ts = 0, tsLen = 0;
    uint64_t total = 0;
    int rid = 0;
    const uint8_t* d = b.pop(1, kind, 1, blockId, 0, len, cap, ts, tsLen, total, rid, nullptr);
    for (uint32_t i = 0; d != nullptr && i < len; ++i) sink = sink + d[i];
  }
  b.enoughBuffer(2, 1, 0, 0, 0);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setenv("QZ_LOG_QUIET", "1", 0);
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t textLen = nul != nullptr ? size_t(nul - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), textLen);
  const uint8_t* pieces = data + std::min(size, textLen + 1);
  const size_t rest = size - std::min(size, textLen + 1);
  CLiveDrmHlsBuffer live(1, 4, 1, 1, "", 0);
  drive(live, text, pieces, rest);
  CVodDrmDashBuffer vod(2, 8, 1, 2, "", 0);
  drive(vod, text, pieces, rest);
  return 0;
}
