// The request heads of the local HTTP server: one parse over the bytes a client has sent
// so far, which finds a whole head or says that more bytes are needed. Clients may send
// a head in several pieces, and a head may be followed by the next request.
#pragma once

#include <cstdint>

struct ThinHttpRequest {
  // Largest head taken, request line to the empty line.
  static constexpr uint32_t kMaxHead = 4095;
  // Known header lines taken; a head with this many or more is refused.
  static constexpr uint32_t kMaxHeaders = 64;

  uint8_t method;        // 1 GET, 2 POST or DELETE, 4 PUT
  uint8_t connection;    // 0 none, 1 "keep-alive", 2 "close"
  uint8_t rangeMode;     // 0 no Range, 1 bytes=a- or bytes=a-b, 2 the suffix form bytes=-n
  uint8_t rangeHasLast;  // mode 1: a last byte was given
  uint8_t rangeBad;      // a Range header of bytes that could not be read
  uint64_t rangeFirst;   // mode 1: first byte; mode 2: n, the bytes wanted from the end
  uint64_t rangeLast;    // mode 1 with a last byte: that byte
  uint32_t pathOffset;   // the path in the head text
  uint32_t pathLen;
  uint32_t headers;  // known header lines read
};

// Results of parseThinHttpRequest besides a head's length.
constexpr int kThinHttpNeedMore = 0;
constexpr int kThinHttpNotRequest = -1;

// Reads the head at the start of `text` (`len` bytes). The head's length when it is whole,
// kThinHttpNeedMore while it may still complete, kThinHttpNotRequest when the bytes are no
// request head or the head passes kMaxHead or holds kMaxHeaders known lines.
int parseThinHttpRequest(const char* text, uint32_t len, ThinHttpRequest& out);

// The bytes a client sent and the server has not yet taken as requests.
struct ThinHttpInput {
  uint32_t len = 0;
  char bytes[ThinHttpRequest::kMaxHead + 1];

  uint32_t room() const { return ThinHttpRequest::kMaxHead - len; }
  // Counts `n` more bytes received at bytes + len.
  void received(uint32_t n);
  // Reads the head at the front: its length with `req` filled (the head stays at `bytes`
  // until consume), kThinHttpNeedMore, or kThinHttpNotRequest, which drops every byte held.
  int next(ThinHttpRequest& req);
  // Drops the head taken by next.
  void consume(uint32_t headLen);
};

// The parts of a request path that name a resource: /<channel id>/<name> where the name's
// extension starts at the path's last '.' and its block-id text after the last '-' or '_'
// of the name. The query ('?' on) is no part of it.
struct ThinHttpPath {
  uint32_t chanId;          // the number after the first '/' (decimal, or hexadecimal after "0x")
  const char* name;         // after the last '/'
  const char* ext;          // from the last '.'
  const char* blockIdText;  // after the last '-' or '_' when that lies in the name, else null
};

// Cuts `path` at its query (in place) and splits it; false when it has no '/' or no '.',
// which names nothing. The parts point into `path`.
bool splitThinHttpPath(char* path, ThinHttpPath& out);
