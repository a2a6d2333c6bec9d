#include "runtime/http_body_inflater.h"

#include <new>

CHttpBodyInflater::~CHttpBodyInflater() {
  if (ready_) inflateEnd(&zs_);
}

bool CHttpBodyInflater::init() {
  if (ready_) return true;
  out_.reset(new (std::nothrow) char[kOutSize]);
  if (!out_) return false;
  // 15 + 32: the largest window, with automatic gzip or zlib header detection.
  if (inflateInit2(&zs_, 15 + 32) != Z_OK) return false;
  ready_ = true;
  return true;
}

int CHttpBodyInflater::feed(const char* in, uint32_t n, sink_fn sink, void* ctx) {
  if (!ready_) return -1;
  if (ended_) return 1;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  zs_.avail_in = n;
  // inflate takes all input unless the output fills up, so go on while it does.
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
    zs_.avail_out = kOutSize;
    const int r = inflate(&zs_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return -1;
    const uint32_t produced = kOutSize - zs_.avail_out;
    if (produced > 0) sink(ctx, out_.get(), produced);
    if (r == Z_STREAM_END) {
      ended_ = true;
      return 1;
    }
    if (r == Z_BUF_ERROR) return 0;  // no progress possible: more input is needed
  } while (zs_.avail_out == 0);
  return 0;
}
