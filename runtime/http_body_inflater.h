// Streaming decoder of a gzip- or deflate-coded HTTP body (the client offers both codings).
// Unlike the one-shot index inflater, each body gets its own zlib stream, so it can be
// decoded piece by piece on the HTTP client thread.
#pragma once

#include <cstdint>
#include <memory>

#include <zlib.h>

class CHttpBodyInflater {
 public:
  // Receives each decoded piece; valid only during the call.
  typedef void (*sink_fn)(void* ctx, const char* data, uint32_t len);

  CHttpBodyInflater() = default;
  ~CHttpBodyInflater();
  CHttpBodyInflater(const CHttpBodyInflater&) = delete;
  CHttpBodyInflater& operator=(const CHttpBodyInflater&) = delete;

  // Sets up a stream that recognises both the gzip and the zlib header; false on failure.
  bool init();
  // Decodes `n` coded bytes, handing every decoded piece to `sink`. Returns -1 on corrupt
  // data, 1 once the coded stream has ended (later bytes are ignored), else 0.
  int feed(const char* in, uint32_t n, sink_fn sink, void* ctx);
  bool finished() const { return ended_; }

 private:
  static constexpr uint32_t kOutSize = 16384;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  std::unique_ptr<char[]> out_;
};
