// One HTTP/1.1 GET on 127.0.0.1, as a player makes it: the reply ends where its
// Content-Length or its last chunk says, not when the server closes (the engine's local
// server keeps connections open). Shared by the live viewer and the live benchmark.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

struct HttpReply {
  int status = 0;  // 0: no complete reply within the time limit
  std::string body;
  int headStatus = 0;   // the status line's, even when the body did not come whole
  size_t received = 0;  // bytes read, head included
  double headMs = -1;   // from the connect to the end of the head (the body may be paced)
};

HttpReply http_get(uint16_t port, const std::string& path, int timeoutMs = 5000);

// A TCP connection to 127.0.0.1:port with `request` sent whole: its descriptor, or -1.
int send_request(uint16_t port, const std::string& request);

// 200 or 206: a whole body (the local server answers segments as a range from 0).
inline bool got_body(const HttpReply& r) { return r.status == 200 || r.status == 206; }

}  // namespace demo
