// The local HTTP server's request reader, fed as a stream in pieces whose sizes (1 to 69)
// the input's first bytes choose, the way a client's bytes reach it: heads are taken
// from the same input buffer the server uses and their paths split as the server does.
// Pieces never change what is read while nothing had to be dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/thin_http_request.h"

namespace {

struct Taken {
  std::vector<std::string> paths;
  bool dropped = false;
};

void check_head(const ThinHttpInput& in, const ThinHttpRequest& req, uint32_t headLen) {
  if (headLen > in.len || headLen > ThinHttpRequest::kMaxHead) std::abort();
  if (req.pathOffset + req.pathLen > headLen || req.pathLen == 0 || in.bytes[req.pathOffset] != '/') std::abort();
  if (req.headers >= ThinHttpRequest::kMaxHeaders) std::abort();
  if (req.rangeMode > 2 || (req.rangeHasLast && req.rangeMode != 1)) std::abort();
}

void split_path(std::string path, Taken& out) {
  ThinHttpPath parts;
  std::vector<char> text(path.begin(), path.end());
  text.push_back(0);
  const char* begin = text.data();
  const char* end = begin + std::strlen(begin);
  if (splitThinHttpPath(text.data(), parts)) {
    for (const char* p : {parts.name, parts.ext, parts.blockIdText})
      if (p != nullptr && (p < begin || p > end)) std::abort();
    if (parts.ext < parts.name - 1 && std::strchr(parts.ext, '/') == nullptr) std::abort();
  }
  out.paths.push_back(path);
}

Taken feed(const uint8_t* data, size_t size, const std::vector<size_t>& sizes) {
  Taken out;
  ThinHttpInput in;
  size_t at = 0, turn = 0;
  while (at < size) {
    size_t piece = sizes.empty() ? size - at : sizes[turn++ % sizes.size()];
    if (piece > size - at) piece = size - at;
    // What does not fit waits, as unread bytes wait in the socket.
    if (piece > in.room()) piece = in.room();
    std::memcpy(in.bytes + in.len, data + at, piece);
    in.received(static_cast<uint32_t>(piece));
    at += piece;
    for (;;) {
      ThinHttpRequest req;
      const int r = in.next(req);
      if (r == kThinHttpNeedMore) break;
      if (r == kThinHttpNotRequest) {
        out.dropped = true;
        break;
      }
      check_head(in, req, static_cast<uint32_t>(r));
      split_path(std::string(in.bytes + req.pathOffset, req.pathLen), out);
      in.consume(static_cast<uint32_t>(r));
    }
    if (in.room() == 0) out.dropped = true;
    if (in.room() == 0) in.len = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t count = 1 + data[0] % 4;
  if (size < 1 + count) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(1 + data[1 + i] % 69);
  data += 1 + count;
  size -= 1 + count;
  const Taken whole = feed(data, size, {});
  const Taken pieces = feed(data, size, sizes);
  if (!whole.dropped && !pieces.dropped && whole.paths != pieces.paths) std::abort();
  return 0;
}
