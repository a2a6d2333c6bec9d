/*
 * Sends a GET over a loopback connection and gathers the reply in one growing buffer until its end
 * is known. Head and body share that buffer and one deadline, so time spent waiting for the head
 * is taken from the body's. The end of the body comes from the chunk framing, else from the length
 * header, else from the close. The reply's status is set only when that end was reached; the
 * head's status and the byte count are kept even for a body cut short.
 */
#include "demo/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// Header names may come in any case, so they are searched in lower case. The unsigned char cast is
// needed because tolower is undefined for negative values.
std::string lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads more into `buf` before the deadline; false when the peer closed (`closed` set)
// or time ran out.
bool read_more(int fd, std::string& buf, Clock::time_point deadline, bool* closed = nullptr) {
  long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
  if (n <= 0) {
    if (closed != nullptr) *closed = true;
    return false;
  }
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// The body of a chunked reply from `pos`, once its last chunk is in `buf`; false while
// more is needed or when the framing is broken (`broken` set).
bool unchunk(const std::string& buf, size_t pos, std::string& body, bool& broken) {
  // Each call decodes again from the first chunk, so what an earlier, incomplete try left has to
  // go.
  body.clear();
  for (;;) {
    size_t eol = buf.find("\r\n", pos);
    // The size line must be whole before it is read: a lone "1" could be the start of "1a".
    if (eol == std::string::npos) return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(buf.c_str() + pos, &end, 16);
    if (end == buf.c_str() + pos || n > (1ul << 30)) {
      broken = true;
      return false;
    }
    if (n == 0) return true;
    // For "5\r\nhello\r\n" eol is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there before the chunk is
    // taken.
    if (buf.size() < eol + 2 + n + 2) return false;
    body.append(buf, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

}  // namespace

int send_request(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A send that takes only part of the request counts as a failure. MSG_NOSIGNAL turns a closed
  // peer into an error instead of a SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpReply http_get(uint16_t port, const std::string& path, int timeoutMs) {
  HttpReply reply;
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point deadline = t0 + std::chrono::milliseconds(timeoutMs);
  const int fd = send_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (fd < 0) return reply;
  std::string buf;
  size_t head = std::string::npos;
  while ((head = buf.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buf, deadline)) {
      close(fd);
      reply.received = buf.size();
      return reply;
    }
  reply.headMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::string headers = lower(buf.substr(0, head));
  const size_t bodyAt = head + 4;
  int status = headers.compare(0, 9, "http/1.1 ") == 0 ? std::atoi(headers.c_str() + 9) : 0;
  bool done = false;
  if (headers.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    bool broken = false;
    while (!(done = unchunk(buf, bodyAt, reply.body, broken)) && !broken && read_more(fd, buf, deadline)) {
    }
  } else {
    size_t cl = headers.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the blank after it.
      const size_t want = std::strtoul(headers.c_str() + cl + 17, nullptr, 10);
      while (buf.size() - bodyAt < want && read_more(fd, buf, deadline)) {
      }
      done = buf.size() - bodyAt >= want;
      if (done) reply.body = buf.substr(bodyAt, want);
    } else {
      // No length: the body runs to the close.
      bool closed = false;
      while (read_more(fd, buf, deadline, &closed)) {
      }
      // Kept even when time ran out, but then status stays 0.
      reply.body = buf.substr(bodyAt);
      done = closed;
    }
  }
  close(fd);
  reply.headStatus = status;
  reply.received = buf.size();
  if (done) reply.status = status;
  return reply;
}

}  // namespace demo
