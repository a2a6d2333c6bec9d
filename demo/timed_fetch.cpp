/*
 * Sends one GET, then reads the reply in a single loop with two phases: bytes gather in a text
 * buffer until a blank line ends the head, after which each chunk goes through the hash and the
 * byte counter and is dropped. One deadline, fixed before the request goes out, bounds the waits
 * for the reply as a whole. Failure is reported only through the result, which keeps the figures
 * reached so far with whole left false.
 */
#include "demo/timed_fetch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "demo/http_get.h"
#include "runtime/sha1.h"

namespace demo {

TimedFetch timed_fetch(uint16_t port, const std::string& path, const std::string& range, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  TimedFetch out;
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point deadline = t0 + std::chrono::milliseconds(timeoutMs);
  auto since = [&t0] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: bytes=" + range + "\r\n";
  const int fd = send_request(port, req + "\r\n");
  if (fd < 0) return out;
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  std::string head;
  bool inBody = false;
  uint64_t want = UINT64_MAX;  // no Content-Length: the body runs to the close
  char chunk[65536];
  auto take = [&](const char* p, size_t n) {
    if (n == 0) return;
    if (out.firstByteMs < 0) out.firstByteMs = since();
    // Bytes beyond Content-Length are neither hashed nor counted: with want 100 and 90 counted, a
    // chunk of 20 adds 10.
    if (out.bytes + n > want) n = static_cast<size_t>(want - out.bytes);
    qz_sha1_update(&ctx, reinterpret_cast<const uint8_t*>(p), static_cast<uint32_t>(n));
    out.bytes += n;
  };
  for (;;) {
    // Leaves as soon as the length is reached, without waiting for the close; a Content-Length of
    // 0 ends here right after the head.
    if (inBody && out.bytes >= want) break;
    // Recomputed on each pass, so a slow trickle cannot stretch the limit. The cast drops
    // fractions, so less than 1 ms left counts as expired.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      if (inBody && want == UINT64_MAX) want = out.bytes;  // closed: that was all of it
      break;
    }
    if (inBody) {
      take(chunk, static_cast<size_t>(n));
      continue;
    }
    head.append(chunk, static_cast<size_t>(n));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) break;  // no head this long is a reply
      continue;
    }
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, 9, "http/1.1 ") == 0 || lower.compare(0, 9, "http/1.0 ") == 0)
      out.status = std::atoi(lower.c_str() + 9);
    const size_t cl = lower.find("\r\ncontent-length:");
    // 17 is the length of the searched text, line break included; strtoull skips the blanks before
    // the number.
    if (cl != std::string::npos) want = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    inBody = true;
    // The read that completes the head may already carry body bytes, which start after the 4-byte
    // blank line.
    take(head.data() + end + 4, head.size() - end - 4);
  }
  close(fd);
  if (out.firstByteMs >= 0) out.totalMs = since();
  // An empty body with Content-Length 0 is whole too, though both times stay -1.
  out.whole = inBody && out.bytes == want;
  uint8_t digest[20];
  qz_sha1_final(&ctx, digest);
  char hex[41];
  // Size 3 is two digits and a terminator; the next pair overwrites that terminator, and the last
  // one lands in hex[40].
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  out.sha1 = hex;
  return out;
}

}  // namespace demo
