// ctest-labels: tsan
// The local HTTP server read by real clients (curl, raw sockets): reply heads, ranges,
// keep-alive, chunked framing, not-found replies, clients that misbehave, the client
// limit and the loopback bind. The player buffer behind it is a live HLS buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_server.h"
#include "delivery/thin_http_worker.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::curl_get;
using qztest::local_mgr;
using qztest::local_url;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A live HLS channel with a playlist text and whole blocks of the given bytes.
struct LiveChan {
  int chan = qztest::fresh_chan();
  LiveChan() { EXPECT_EQ(local_mgr()->init(chan, 0, 0, 3, 0, "", 0), 1); }
  ~LiveChan() { local_mgr()->close(chan); }
  void playlist(const std::string& text) {
    unsigned char* t = static_cast<unsigned char*>(QZ_MALLOC(text.size()));
    std::memcpy(t, text.data(), text.size());
    EXPECT_EQ(local_mgr()->pushTirnM3u8(chan, t, static_cast<unsigned short>(text.size()), 0), 1);
    free_ex(t);
  }
  void block(uint32_t id, const std::string& bytes, size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    unsigned char ready = 0;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      size_t n = std::min(piece, bytes.size() - off);
      EXPECT_EQ(local_mgr()->push(chan, 2, id, reinterpret_cast<const unsigned char*>(bytes.data() + off),
                                  static_cast<unsigned>(n), static_cast<unsigned>(off), 2000,
                                  static_cast<unsigned>(bytes.size()), 0, 0, ready),
                static_cast<int>(n));
    }
  }
};

TEST(LocalHttpServer, RangeTable) {
  const std::string data = pattern(1000);
  struct Row {
    const char* args;
    int status;
    const char* contentRange;  // null: none
    const char* contentLength;
    size_t from, count;  // the body as a slice of the block
  } rows[] = {
      {"", 200, nullptr, "1000", 0, 1000},  // no Range: the whole, not a part
      {"-r 0-", 206, "bytes 0-999/1000", "1000", 0, 1000},
      {"-r 100-199", 206, "bytes 100-199/1000", "100", 100, 100},
      {"-r 0-0", 206, "bytes 0-0/1000", "1", 0, 1},
      {"-r 999-", 206, "bytes 999-999/1000", "1", 999, 1},
      {"-r 900-5000", 206, "bytes 900-999/1000", "100", 900, 100},
      {"-r -100", 206, "bytes 900-999/1000", "100", 900, 100},
      {"-r -5000", 206, "bytes 0-999/1000", "1000", 0, 1000},
      {"-H 'range: bytes=100-199'", 206, "bytes 100-199/1000", "100", 100, 100},
      {"-H 'Range: bytes=0x10-0x1f'", 206, "bytes 16-31/1000", "16", 16, 16},
      {"-H 'Range: bytes=abc'", 200, nullptr, "1000", 0, 1000},  // unreadable: ignored
      {"-r 500-100", 416, "bytes */1000", "0", 0, 0},
      {"-r 1000-", 416, "bytes */1000", "0", 0, 0},
      {"-r 5000-", 416, "bytes */1000", "0", 0, 0},
      {"-H 'Range: bytes=-0'", 416, "bytes */1000", "0", 0, 0},
  };
  LiveChan ch;
  uint32_t id = 10;
  for (const Row& r : rows) {
    // A live block is handed out once; every row reads its own copy.
    ch.block(++id, data);
    qztest::HttpReply got = curl_get(local_url(ch.chan, "live_" + std::to_string(id) + ".ts"), r.args);
    SCOPED_TRACE(r.args);
    EXPECT_EQ(got.status, r.status);
    if (r.contentRange != nullptr) {
      EXPECT_EQ(got.headers["content-range"], r.contentRange);
    } else {
      EXPECT_EQ(got.headers.count("content-range"), 0u);
    }
    EXPECT_EQ(got.headers["content-length"], r.contentLength);
    EXPECT_EQ(got.body, data.substr(r.from, r.count));
    if (r.status == 206 || r.status == 200) {
      EXPECT_EQ(got.headers["content-type"], "video/mp2t;charset=utf-8");
    }
  }
}

TEST(LocalHttpServer, PlaylistHeads) {
  LiveChan ch;
  const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nlive_7.ts\n";
  ch.block(7, pattern(500));  // a player is shown only segments held
  ch.playlist(text);
  qztest::HttpReply plain = curl_get(local_url(ch.chan, "index.m3u8"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers["content-length"], std::to_string(text.size()));
  EXPECT_EQ(plain.headers.count("content-range"), 0u);
  EXPECT_EQ(plain.headers["content-type"], "audio/x-mpegurl;charset=utf-8");
  EXPECT_EQ(plain.headers["connection"], "keep-alive");
  EXPECT_EQ(plain.headers["server"], "local/1.0.1");
  EXPECT_EQ(plain.body, text);

  qztest::HttpReply ranged = curl_get(local_url(ch.chan, "index.m3u8"), "-r 0-");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers["content-range"],
            "bytes 0-" + std::to_string(text.size() - 1) + "/" + std::to_string(text.size()));
  EXPECT_EQ(ranged.body, text);

  // A range inside the text gets those bytes, not the text's start.
  qztest::HttpReply middle = curl_get(local_url(ch.chan, "index.m3u8"), "-r 8-15");
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, text.substr(8, 8));
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8"), "-r 500-").status, 416);

  // The query is no part of the name; a mixed-case extension is still known.
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8?t=1")).body, text);
  EXPECT_EQ(curl_get(local_url(ch.chan, "INDEX.M3U8")).body, text);

  // A second text replaces the first.
  const std::string next = text + "#EXTINF:2.0,\nlive_8.ts\n";
  ch.block(8, pattern(500));
  ch.playlist(next);
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8")).body, next);
}

TEST(LocalHttpServer, KeepAliveReuse) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  ch.block(5, pattern(3000));
  ch.block(6, pattern(4000));
  qztest::HttpReply r =
      curl_get(local_url(ch.chan, "index.m3u8"), "-o /dev/null '" + local_url(ch.chan, "x_5.ts") + "' -o /dev/null '" +
                                                     local_url(ch.chan, "x_6.ts") + "'");
  EXPECT_EQ(r.curlExit, 0);
  size_t reuses = 0;
  for (size_t p = r.log.find("Re-using existing connection"); p != std::string::npos;
       p = r.log.find("Re-using existing connection", p + 1))
    ++reuses;
  EXPECT_EQ(reuses, 2u) << r.log;
}

TEST(LocalHttpServer, ChunkedRepliesArePerRequest) {
  LiveChan ch;
  const std::string data = pattern(5000);
  unsigned char ready = 0;
  local_mgr()->push(ch.chan, 2, 9, reinterpret_cast<const unsigned char*>(data.data()), 2000, 0, 0, 5000, 0, 0, ready);
  // The first request of this connection asks for an extension outside the media set:
  // its reply is chunked and goes on as data arrives.
  const int fd = qztest::connect_local(qztest::local_port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /" + std::to_string(ch.chan) + "/x_9.txt HTTP/1.1\r\nHost: l\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got = qztest::read_for(fd, 700);
  local_mgr()->push(ch.chan, 2, 9, reinterpret_cast<const unsigned char*>(data.data() + 2000), 3000, 2000, 0, 5000, 0,
                    0, ready);
  got += qztest::read_for(fd, 1500);
  close(fd);
  (void)ready;
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got;
  const std::string head = got.substr(0, headEnd);
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // "%x\r\n" <bytes> "\r\n" per piece; the reply has no last chunk.
  std::string body;
  size_t p = headEnd + 4;
  int chunks = 0;
  while (p < got.size()) {
    size_t eol = got.find("\r\n", p);
    ASSERT_NE(eol, std::string::npos);
    const size_t n = std::stoul(got.substr(p, eol - p), nullptr, 16);
    ASSERT_GT(n, 0u);
    ASSERT_LE(eol + 2 + n + 2, got.size());
    body += got.substr(eol + 2, n);
    ASSERT_EQ(got.substr(eol + 2 + n, 2), "\r\n");
    p = eol + 2 + n + 2;
    ++chunks;
  }
  EXPECT_EQ(body, data);
  EXPECT_GE(chunks, 2);

  // A media request afterwards, on another connection, is plain.
  ch.block(10, data);
  qztest::HttpReply plain = curl_get(local_url(ch.chan, "x_10.ts"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(plain.body, data);
}

TEST(LocalHttpServer, NotFoundAndUnanswered) {
  // No buffer for the channel: the not-found page, as one whole reply.
  qztest::HttpReply none = curl_get(local_url(9, "abc.ts"));
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("<h1>404 Not found</h1>"), std::string::npos) << none.body;
  EXPECT_EQ(none.headers["content-length"], std::to_string(none.body.size()));

  // A path without '.' names nothing and an unknown extension is not served: no reply.
  LiveChan ch;
  ch.block(3, pattern(100));
  EXPECT_EQ(curl_get(local_url(ch.chan, "abc"), "", 2).status, 0);
  EXPECT_EQ(curl_get(local_url(ch.chan, "x_3.exe"), "", 2).status, 0);
  // A segment that has not arrived: the request waits, and is served once it comes.
  const int fd = qztest::connect_local(qztest::local_port());
  const std::string req = "GET /" + std::to_string(ch.chan) + "/x_4.ts HTTP/1.1\r\n\r\n";
  send(fd, req.data(), req.size(), 0);
  EXPECT_EQ(qztest::read_for(fd, 800), "");
  ch.block(4, pattern(600));
  std::string got = qztest::read_for(fd, 1500);
  close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 600\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Range"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), pattern(600));
}

TEST(LocalHttpServer, ASegmentTheChannelPassedIsNotFoundAtOnce) {
  LiveChan ch;
  ch.block(8, pattern(300));
  ch.block(9, pattern(300));
  // 7 never came and 9 came after it: no waiting for it, the player moves on.
  const auto start = std::chrono::steady_clock::now();
  qztest::HttpReply gone = curl_get(local_url(ch.chan, "x_7.ts"), "", 3);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(gone.status, 404);
  EXPECT_LT(ms, 1500) << "answered at once, not after the retries";
  // The playlist moved past 9: the same for it, while 10 (listed, still to come) waits.
  ch.playlist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:1.0,\nx_10.ts\n#EXTINF:1.0,\nx_11.ts\n");
  EXPECT_EQ(curl_get(local_url(ch.chan, "x_9.ts"), "", 3).status, 200) << "retired a moment ago, still found";
  EXPECT_EQ(curl_get(local_url(ch.chan, "x_5.ts"), "", 3).status, 404);
  EXPECT_EQ(curl_get(local_url(ch.chan, "x_10.ts"), "", 1).status, 0) << "waits for its data";
}

TEST(LocalHttpServer, HeadsInPiecesAndPipelined) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n");
  const int fd = qztest::connect_local(qztest::local_port());
  ASSERT_GE(fd, 0);
  // One byte per send: the head is read whole in the end.
  const std::string one = "GET /" + std::to_string(ch.chan) + "/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (char c : one) {
    send(fd, &c, 1, 0);
    usleep(2000);
  }
  std::string got = qztest::read_for(fd, 1500);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  // Two requests in one send are answered in order.
  const std::string two = one + "GET /" + std::to_string(ch.chan) + "/index.m3u8 HTTP/1.1\r\nRange: bytes=0-6\r\n\r\n";
  send(fd, two.data(), two.size(), 0);
  got = qztest::read_for(fd, 1500);
  close(fd);
  const size_t first = got.find("HTTP/1.1 200 OK");
  const size_t second = got.find("HTTP/1.1 206 Partial content");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_EQ(got.substr(got.size() - 7), "#EXTM3U");
}

TEST(LocalHttpServer, ClientsDroppingMidReplyLeaveTheServerServing) {
  LiveChan ch;
  const std::string big = pattern(8u << 20);
  for (int i = 0; i < 3; ++i) {
    ch.block(20 + i, big);
    const int fd = qztest::connect_local(qztest::local_port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string req = "GET /" + std::to_string(ch.chan) + "/x_" + std::to_string(20 + i) + ".ts HTTP/1.1\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    EXPECT_GT(qztest::read_for(fd, 300, 100000).size(), 0u);
    // Reset the connection while the server still has megabytes to send.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
    usleep(100000);
  }
  ch.block(30, pattern(5000));
  qztest::HttpReply r = curl_get(local_url(ch.chan, "x_30.ts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pattern(5000));
}

TEST(LocalHttpServer, ClientLimit) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  std::vector<int> fds;
  for (uint32_t i = 0; i < CThinHttpWorker::kMaxClients + 6; ++i)
    fds.push_back(qztest::connect_local(qztest::local_port()));
  usleep(300000);
  // The connections past the limit are closed by the server at once.
  int closed = 0;
  for (int fd : fds) {
    char b;
    if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_EQ(closed, 6);
  for (int fd : fds) close(fd);
  usleep(200000);
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8")).status, 200);
}

// A connection whose descriptor could not go into a select set is closed at once; the
// server goes on serving the others.
TEST(LocalHttpServer, DescriptorsPastTheSelectRangeAreRefused) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit more = old;
  if (more.rlim_cur < 2048) more.rlim_cur = std::min<rlim_t>(2048, more.rlim_max);
  if (more.rlim_cur < FD_SETSIZE + 64 || setrlimit(RLIMIT_NOFILE, &more) != 0)
    GTEST_SKIP() << "skipped: the descriptor limit cannot be raised past FD_SETSIZE here";
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  // Fill the low descriptors so the next accepted socket lands past FD_SETSIZE.
  std::vector<int> fillers;
  for (int fd = fcntl(0, F_DUPFD_CLOEXEC, 3); fd >= 0 && fd < FD_SETSIZE + 8; fd = fcntl(0, F_DUPFD_CLOEXEC, 3))
    fillers.push_back(fd);
  const int far = qztest::connect_local(qztest::local_port());
  ASSERT_GE(far, FD_SETSIZE) << "the client's own socket is past the range too";
  char b;
  pollfd p{far, POLLIN, 0};
  poll(&p, 1, 2000);
  EXPECT_EQ(recv(far, &b, 1, MSG_DONTWAIT), 0) << "closed by the server";
  close(far);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8")).status, 200);
}

// The server binds the loopback address: a host on another network reaches nothing,
// unless the bind address is set to every interface.
TEST(LocalHttpServer, RefusesConnectionsFromAnotherNetwork) {
  const std::string ns = "qzdl" + std::to_string(getpid());
  const std::string host = "qzh" + std::to_string(getpid() % 100000), peer = "qzp" + std::to_string(getpid() % 100000);
  const std::string net = "10.213." + std::to_string(getpid() % 250) + ".";
  int rc = 0;
  qztest::run_command("ip netns add " + ns + " 2>&1", &rc);
  if (rc != 0) GTEST_SKIP() << "skipped: cannot create a network namespace here";
  qztest::run_command("ip link add " + host + " type veth peer name " + peer + " netns " + ns +
                          " 2>&1 && ip addr add " + net + "1/30 dev " + host + " && ip link set " + host +
                          " up && ip netns exec " + ns + " ip addr add " + net + "2/30 dev " + peer +
                          " && ip netns exec " + ns + " ip link set " + peer + " up && ip netns exec " + ns +
                          " ip link set lo up",
                      &rc);
  struct Cleanup {
    std::string ns, host;
    ~Cleanup() { qztest::run_command("ip link del " + host + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{ns, host};
  if (rc != 0) GTEST_SKIP() << "skipped: cannot create a veth pair here";
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  auto from_ns = [&](uint16_t port) {
    int status = 0;
    std::string code =
        qztest::run_command("ip netns exec " + ns + " curl -s -o /dev/null --max-time 5 -w '%{http_code}' http://" +
                                net + "1:" + std::to_string(port) + "/" + std::to_string(ch.chan) + "/index.m3u8",
                            &status);
    return std::make_pair(status, code);
  };
  auto refused = from_ns(qztest::local_port());
  EXPECT_EQ(refused.first, 7) << "curl exit (7: could not connect)";
  EXPECT_EQ(curl_get(local_url(ch.chan, "index.m3u8")).status, 200);

  // The control: bound to every interface, the other network does reach it.
  CThinHttpServer* server = CThinHttpServer::peekServer();
  ASSERT_TRUE(CThinHttpServer::setBindAddressText("0.0.0.0"));
  const uint16_t before = server->listenPort();
  server->reset();
  for (int i = 0; i < 200 && (server->listenPort() == 0 || server->listenPort() == before); ++i) usleep(10000);
  auto reached = from_ns(server->waitListening(3000));
  EXPECT_EQ(reached.first, 0);
  EXPECT_EQ(reached.second, "200");
  ASSERT_TRUE(CThinHttpServer::setBindAddressText("127.0.0.1"));
  const uint16_t open = server->listenPort();
  server->reset();
  for (int i = 0; i < 200 && (server->listenPort() == 0 || server->listenPort() == open); ++i) usleep(10000);
  EXPECT_EQ(from_ns(server->waitListening(3000)).first, 7);
  EXPECT_FALSE(CThinHttpServer::setBindAddressText("localhost"));
  EXPECT_FALSE(CThinHttpServer::setBindAddressText("1.2.3"));
}

}  // namespace

namespace {

std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_us() { return g_fake_us.load(); }

// A connection silent for 30 of the server's one-second ticks is closed; one receiving a
// chunked reply is kept. The server's clock is injected and run forward.
TEST(LocalHttpServer, IdleClientsAreClosedAfterThirtyTicks) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  unsigned char ready = 0;
  const std::string data = pattern(100);
  local_mgr()->push(ch.chan, 2, 7, reinterpret_cast<const unsigned char*>(data.data()), 100, 0, 0, 1000, 0, 0, ready);
  const int idle = qztest::connect_local(qztest::local_port());
  const int chunked = qztest::connect_local(qztest::local_port());
  const std::string one = "GET /" + std::to_string(ch.chan) + "/index.m3u8 HTTP/1.1\r\n\r\n";
  const std::string two = "GET /" + std::to_string(ch.chan) + "/x_7.txt HTTP/1.1\r\n\r\n";
  send(idle, one.data(), one.size(), 0);
  send(chunked, two.data(), two.size(), 0);
  EXPECT_NE(qztest::read_for(idle, 500).find("200 OK"), std::string::npos);
  EXPECT_NE(qztest::read_for(chunked, 500).find("chunked"), std::string::npos);
  g_fake_us = qz_clock() * 1000;
  qz_set_mono_clock_source(fake_us);
  for (int i = 0; i < 24; ++i) {
    g_fake_us += 1100000;
    usleep(80000);
  }
  char b;
  EXPECT_EQ(recv(idle, &b, 1, MSG_DONTWAIT), -1) << "open after 24 ticks";
  for (int i = 0; i < 12; ++i) {
    g_fake_us += 1100000;
    usleep(80000);
  }
  qz_set_mono_clock_source(nullptr);
  usleep(100000);
  EXPECT_EQ(recv(idle, &b, 1, MSG_DONTWAIT), 0) << "closed after 30 ticks";
  EXPECT_EQ(recv(chunked, &b, 1, MSG_DONTWAIT), -1) << "a chunked reply keeps its connection";
  close(idle);
  close(chunked);
}

}  // namespace

namespace {

// The server's clock run forward by `ms` in steps its loop sees.
void run_clock(uint64_t ms) {
  for (uint64_t done = 0; done < ms; done += 500) {
    g_fake_us += 500000;
    usleep(30000);
  }
}

bool closed_by_server(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Clients that would hold a slot for as long as they like, each beside a control that must
// stay: a head has its deadline, a reply nobody reads is dropped, a waiting reply is not.
TEST(LocalHttpServer, SlotsAreNotHeldForAsLongAsAClientLikes) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  ch.block(40, pattern(8u << 20));
  unsigned char ready = 0;
  const std::string part = pattern(100);
  local_mgr()->push(ch.chan, 2, 41, reinterpret_cast<const unsigned char*>(part.data()), 100, 0, 0, 1000, 0, 0, ready);
  const std::string prefix = "GET /" + std::to_string(ch.chan) + "/";
  struct Row {
    const char* what;
    std::string first;  // sent at once
    bool trickle;       // one more head byte per second afterwards
    bool smallWindow;   // the client reads nothing of a long reply
    bool closed;        // by the server within 12 s
  };
  std::vector<Row> rows = {
      {"control: a whole request, answered, kept alive", prefix + "index.m3u8 HTTP/1.1\r\n\r\n", false, false, false},
      {"control: a chunked reply waiting for its data", prefix + "x_41.txt HTTP/1.1\r\n\r\n", false, false, false},
      {"half a head, then silence", prefix + "index.m3u8 HTTP/1.1\r\nHost", false, false, true},
      {"a head a byte at a time", "G", true, false, true},
      {"a long reply the client never reads", prefix + "x_40.ts HTTP/1.1\r\n\r\n", false, true, true},
  };
  qztest::LogCapture logs;
  std::vector<int> fds;
  for (const Row& r : rows) {
    const int fd = qztest::connect_local(qztest::local_port());
    ASSERT_GE(fd, 0);
    if (r.smallWindow) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    send(fd, r.first.data(), r.first.size(), 0);
    fds.push_back(fd);
  }
  usleep(300000);
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].smallWindow) qztest::read_for(fds[i], 100);
  g_fake_us = qz_clock() * 1000;
  qz_set_mono_clock_source(fake_us);
  const std::string slow = "ET /x HTTP/1.1\r\nHost: l\r\n";
  for (int s = 0; s < 12; ++s) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].trickle) send(fds[i], &slow[s % slow.size()], 1, MSG_NOSIGNAL);
    run_clock(1000);
  }
  qz_set_mono_clock_source(nullptr);
  usleep(200000);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].smallWindow) {
      EXPECT_TRUE(logs.contains("reply not read"));
    } else {
      EXPECT_EQ(closed_by_server(fds[i]), rows[i].closed);
    }
    close(fds[i]);
  }
  EXPECT_TRUE(logs.contains("head not whole in time"));
}

// With every slot held by a silent connection, a player still gets in: the longest-idle
// client without a request in progress makes room.
TEST(LocalHttpServer, APlayerAlwaysGetsIn) {
  LiveChan ch;
  ch.playlist("#EXTM3U\n");
  std::vector<int> fds;
  for (uint32_t i = 0; i < CThinHttpWorker::kMaxClients; ++i) {
    fds.push_back(qztest::connect_local(qztest::local_port()));
    usleep(2000);
  }
  usleep(300000);
  qztest::HttpReply r = curl_get(local_url(ch.chan, "index.m3u8"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(closed_by_server(fds.front())) << "the oldest silent connection made room";
  int closed = 0;
  for (int fd : fds) closed += closed_by_server(fd) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  for (int fd : fds) close(fd);
}

}  // namespace
