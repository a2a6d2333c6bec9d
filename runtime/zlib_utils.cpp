#include "runtime/zlib_utils.h"

#include <mutex>

#include "runtime/alloc.h"
#include "runtime/log.h"

namespace {

z_stream* g_stream = nullptr;
std::once_flag g_init_once;
// The one stream is reset per use; overlapping calls from two threads would corrupt it.
std::mutex g_stream_mutex;

void init_stream() {
  auto* s = static_cast<z_stream*>(QZ_ZALLOC(sizeof(z_stream)));
  if (s == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "init zlib, out of memory");
    return;
  }
  int rc = inflateInit2_(s, 32, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (rc != Z_OK) {
    QZ_LOG_LEVEL_ERR(1, "init zlib, inflateInit2 failed:%d", rc);
    free_ex(s);
    return;
  }
  g_stream = s;
}

}  // namespace

void ZlibUtils::initZlib() { std::call_once(g_init_once, init_stream); }

z_stream* ZlibUtils::stream() { return g_stream; }

uint32_t ZlibUtils::uncompress(z_stream* stream, const uint8_t* in, uint32_t n, uint8_t* out,
                               uint32_t cap, bool* complete) {
  if (complete) *complete = false;
  if (n == 0 || cap == 0 || stream == nullptr || in == nullptr || out == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "uncompress, zlib, in or out data need init");
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_stream_mutex);
  // inflateReset alone keeps the window size of the first header it read, so a
  // small-window stream would refuse every ordinary one after it: each stream's
  // own header decides.
  int rc = inflateReset2(stream, 32);
  if (rc != Z_OK) {
    QZ_LOG_LEVEL_ERR(1, "uncompress, inflate reset zlib failed:%d", rc);
    return 0;
  }
  stream->next_in = const_cast<Bytef*>(in);
  stream->avail_in = n;
  stream->next_out = out;
  stream->avail_out = cap;
  stream->total_out = 0;
  rc = Z_OK;
  while (stream->avail_in > 0 && stream->avail_out > 0) {
    rc = inflate(stream, Z_FINISH);
    if (rc != Z_OK) break;
  }
  uint32_t produced = cap - stream->avail_out;
  if (rc == Z_STREAM_END) {
    if (complete) *complete = true;
    return produced;
  }
  // Output full with the stream still going: the part that fits, marked incomplete.
  if (stream->avail_out == 0 && (rc == Z_OK || rc == Z_BUF_ERROR)) return produced;
  if (rc != Z_OK) return 0;
  // Input used up without the stream's end: truncated.
  return 0;
}

char* ZlibUtils::uncompress(const uint8_t* in, uint32_t n, uint32_t& outLen) {
  outLen = 0;
  const uint64_t limit = kQzMaxAlloc - 1;  // one byte for the terminator
  uint64_t cap = static_cast<uint64_t>(n) * 100;
  if (cap > limit) cap = limit;
  if (cap == 0) cap = 1;
  for (;;) {
    auto* buf = static_cast<char*>(QZ_MALLOC(cap + 1));
    if (buf == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "zlib uncompress, out of memory");
      return nullptr;
    }
    bool complete = false;
    uint32_t got = uncompress(g_stream, in, n, reinterpret_cast<uint8_t*>(buf),
                              static_cast<uint32_t>(cap), &complete);
    if (got > 0 && complete) {
      buf[got] = '\0';
      outLen = got;
      return buf;
    }
    free_ex(buf);
    if (got == 0 || cap >= limit) break;
    cap = cap * 4 > limit ? limit : cap * 4;
  }
  QZ_LOG_LEVEL_ERR(1, "uncompress failed, len:%u,%u", n, 0u);
  return nullptr;
}
