// The engine's local HTTP server as the delivery tests reach it: started once per test
// process on a free port, read with curl (and raw sockets where a test needs to misbehave).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CBufferMgr;

namespace qztest {

// The buffer manager, created on first use with the server listening on a free port.
CBufferMgr* local_mgr();
// The port the server listens on now (it changes after a reset).
uint16_t local_port();
std::string local_url(int chan, const std::string& name);
// A channel id no other test of the process used.
int fresh_chan();

struct HttpReply {
  int status = 0;                              // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int curlExit = -1;
  std::string log;  // curl's -v output
};

// curl -s -v with the extra arguments (quoted by the caller), at most `seconds`.
HttpReply curl_get(const std::string& url, const std::string& extra = "", int seconds = 10);

// A TCP connection to the local server.
int connect_local(uint16_t port);
// Reads what arrives within `ms` (until the peer closes or `limit` bytes).
std::string read_for(int fd, int ms, size_t limit = 1u << 30);

// Segments of an HLS stream made by ffmpeg (kept in the build tree between runs).
struct HlsFixture {
  std::string dir;
  std::vector<std::string> files;
  std::vector<double> durations;
  int target = 0;
  std::vector<uint8_t> segment(size_t i) const;
};
// `seconds` of a 25 fps H.264 + AAC test picture in segments of about 2 s, in `dir` (made
// once and kept); empty on failure.
HlsFixture make_hls(const std::string& dir, int seconds, const std::string& size = "320x240");

// A live playlist naming the fixture's segments "<prefix>_<first + i>.ts".
std::string live_playlist(const HlsFixture& f, const std::string& prefix, uint32_t first, bool endList);

}  // namespace qztest
