/*
 * Starts the engine's HTTP server on first use and gives tests three ways to read from it: curl
 * with parsed headers, a raw socket, and playlists over ffmpeg-made segments. The port functions
 * go through local_mgr, so a test may call them in any order. Channel ids come from one
 * process-wide counter, which keeps tests in the same binary apart. The HLS fixture is built once
 * in its directory and later calls only parse its playlist.
 */
#include "tests/delivery/support/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_server.h"
#include "engine/engine_os.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace qztest {

CBufferMgr* local_mgr() {
  // The static initializer runs once even when several threads call first; the others wait until
  // it has finished.
  static CBufferMgr* mgr = [] {
    // The port is fixed before the server first asks for it.
    qz_set_and_get_http_port(free_port(), 0);
    CBufferMgr* m = CBufferMgr::instance();
    CThinHttpServer* s = CThinHttpServer::peekServer();
    if (s != nullptr) s->waitListening(5000);
    return m;
  }();
  return mgr;
}

uint16_t local_port() {
  local_mgr();
  // The server is looked up again on each call instead of being kept, because a reset can change
  // the port. Without a server the result is 0.
  CThinHttpServer* s = CThinHttpServer::peekServer();
  return s != nullptr ? s->waitListening(5000) : 0;
}

std::string local_url(int chan, const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(local_port()) + "/" + std::to_string(chan) + "/" + name;
}

int fresh_chan() {
  static std::atomic<int> next{100};
  return next++;
}

HttpReply curl_get(const std::string& url, const std::string& extra, int seconds) {
  TempDir dir;
  const std::string head = dir.file("head"), body = dir.file("body"), err = dir.file("err");
  int status = 0;
  // Headers, body and log go to separate files, so standard output holds nothing but the status
  // code. Without a reply curl prints 000, which becomes status 0.
  std::string code = run_command("curl -s -v --max-time " + std::to_string(seconds) + " -D '" + head + "' -o '" + body +
                                     "' -w '%{http_code}' " + extra + " '" + url + "' 2>'" + err + "'",
                                 &status);
  HttpReply r;
  r.curlExit = status;
  r.status = std::atoi(code.c_str());
  std::vector<uint8_t> b = read_file(body);
  r.body.assign(b.begin(), b.end());
  std::vector<uint8_t> e = read_file(err);
  r.log.assign(e.begin(), e.end());
  std::ifstream h(head);
  std::string line;
  while (std::getline(h, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // The status line "HTTP/1.1 200 OK" has no colon and is skipped here, as is the blank line
    // that ends the head.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // A repeated header keeps its last value.
    r.headers[name] = line.substr(v);
  }
  return r;
}

int connect_local(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The timeout applies to each wait, not to the whole read, so a slow steady sender can hold the
// call much longer than `ms`. Timeout, error and close all return what has arrived so far. The
// limit is checked between reads, so the result can exceed it by up to 65535 bytes.
std::string read_for(int fd, int ms, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<uint8_t> HlsFixture::segment(size_t i) const { return read_file(dir + "/" + files[i]); }

HlsFixture make_hls(const std::string& dir, int seconds, const std::string& size) {
  HlsFixture f;
  f.dir = dir;
  const std::string list = f.dir + "/index.m3u8";
  std::ifstream probe(list);
  // The playlist marks a finished fixture. When it exists, `seconds` and `size` are not compared
  // with it, so a different length or size needs its own directory.
  if (!probe) {
    run_command("rm -rf '" + f.dir + "' && mkdir -p '" + f.dir + "'");
    const std::string tmp = f.dir + "/tmp-" + std::to_string(getpid());
    run_command("mkdir -p '" + tmp + "'");
    int status = 0;
    // A key frame every 50 frames at 25 fps, with scene cuts off, falls exactly on the 2 second
    // segment length.
    run_command("cd '" + tmp + "' && timeout 300 ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=" + size +
                    ":r=25 -f lavfi -i sine=f=440:r=48000 -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -f hls "
                    "-hls_time 2 -hls_list_size 0 -start_number 1 -hls_segment_filename 'seg_%d.ts' tmp.m3u8 2>&1",
                &status);
    if (status != 0) return HlsFixture();
    // The segments move first and the playlist last, so a playlist in place means its segments are
    // there too.
    run_command("cd '" + tmp + "' && mv seg_*.ts .. && mv tmp.m3u8 ../index.m3u8 && cd .. && rmdir '" + tmp + "'");
  }
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) f.target = std::atoi(line.c_str() + 22);
    if (line.rfind("#EXTINF:", 0) == 0) f.durations.push_back(std::atof(line.c_str() + 8));
    if (!line.empty() && line[0] != '#') f.files.push_back(line);
  }
  // Files and durations are matched by index, so unequal counts make the fixture unusable.
  if (f.files.empty() || f.files.size() != f.durations.size()) return HlsFixture();
  return f;
}

std::string live_playlist(const HlsFixture& f, const std::string& prefix, uint32_t first, bool endList) {
  std::ostringstream s;
  s << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << f.target << "\n#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
  for (size_t i = 0; i < f.files.size(); ++i) {
    char d[32];
    std::snprintf(d, sizeof(d), "%.6f", f.durations[i]);
    // With `first` 7 and three files the names end in 7, 8 and 9, matching the media sequence
    // number above.
    s << "#EXTINF:" << d << ",\n" << prefix << "_" << (first + i) << ".ts\n";
  }
  if (endList) s << "#EXT-X-ENDLIST\n";
  return s.str();
}

}  // namespace qztest
