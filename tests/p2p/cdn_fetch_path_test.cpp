// ctest-labels: tsan
// The CDN fetch path against nginx on loopback (and the scripted server for chunked and
// oversized bodies): the bytes of every block, the index poll period seen in nginx's own
// access log, back-off after refused connections, redirects, the silence report, the pause
// check, what reaches the log, and downloads cancelled while the HTTP thread fills them.
// Multi-second waits run on the injectable clock.
#include "p2p/cdn_fetch_path.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/chan_http_client.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "runtime/qz_time.h"
#include "runtime/thin_http_client.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Each Channel's task is built with this hash, and the silence test expects all 20 bytes back in
// every report.
const unsigned char kHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05};

// The monotonic clock the engine reads while a test holds it; it only moves forward.
std::atomic<uint64_t> g_fake_us{0};
// The clock hook takes a plain function pointer, so the held time has to be a global.
uint64_t fake_clock() { return g_fake_us.load(); }

// Create it before the Channel, so that the timers of the path start on the held time and the path
// is gone before the hook is removed.
class FakeClock {
 public:
  FakeClock() {
    // Starting from the current reading keeps the time from jumping when the source is switched.
    g_fake_us.store(qz_clock_ums());
    qz_set_mono_clock_source(&fake_clock);
  }
  ~FakeClock() { qz_set_mono_clock_source(nullptr); }
  uint64_t now_ms() const { return g_fake_us.load() / 1000; }
  void advance_ms(uint64_t ms) { g_fake_us.fetch_add(ms * 1000); }
};

// Returns the data, so a caller can write a file and keep the expected bytes in one expression.
// The temporary stream is closed at the end of its statement, so the file is complete on return.
std::string write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return data;
}

// The same seed gives the same bytes on every run. The bytes take any value, including zero and
// line breaks, so a path that treated a body as text would show up.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Playlist whose last segment lasts `last_ms`: the stand-in notify helper polls at that period.
std::string playlist(int last_ms) {
  // The three digits are written one by one to keep leading zeros: 700 gives "0.700" and 1050
  // gives "1.050".
  std::ostringstream s;
  s << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n"
    << "#EXTINF:1.000,\nname_1.ts\n#EXTINF:" << last_ms / 1000 << "." << (last_ms % 1000 / 100) << (last_ms % 100 / 10)
    << (last_ms % 10) << ",\nname_2.ts\n";
  return s.str();
}

// The files both servers serve and nginx's extra locations.
struct World {
  // Declared first and so destroyed last: both server objects go before the folder they work in.
  qztest::TempDir dir;
  std::string root;
  uint16_t port = 0, port2 = 0;
  std::unique_ptr<qztest::NginxServer> nginx;
  std::unique_ptr<qztest::ScriptServer> script;
  std::string scriptFiles;
  std::vector<std::pair<std::string, std::string>> blocks;  // name, bytes
  std::string text;
};
// One World for the whole suite, made before the first test and deleted after the last.
World* g_world = nullptr;

// Both served playlists end with a segment of this length, so it is also the poll period the tests
// expect.
constexpr int kPlaylistMs = 700;

// The servers start once and nginx's access log grows across the tests. A test that counts log
// lines has to note the count beforehand, or ask for a path no other test uses.
class CdnFetchPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_client_initialze(1);
    g_world = new World();
    World& w = *g_world;
    w.root = w.dir.path() + "/root";
    w.scriptFiles = w.dir.path() + "/script";
    ASSERT_EQ(std::system(("mkdir -p '" + w.root + "/rel/chan' '" + w.root + "/moved' '" + w.root + "/stall' '" +
                           w.root + "/guarded' '" + w.dir.path() + "/nginx' '" + w.scriptFiles + "'")
                              .c_str()),
              0);
    write_file(w.root + "/rel/chan/chunks.m3u8", playlist(kPlaylistMs));
    write_file(w.root + "/moved/chunks.m3u8", playlist(kPlaylistMs));
    // Includes a single byte, the sizes one below and one above 10240, and bodies of more than 1
    // MiB that arrive in many reads.
    const size_t sizes[] = {1, 10239, 10240, 10241, 65536, (1u << 20) + 3, 5u << 20};
    uint32_t seed = 1;
    for (size_t n : sizes) {
      // The size is part of the name: 5u << 20 becomes b5242880.bin, which the cancellation test
      // asks for by name.
      const std::string name = "rel/chan/b" + std::to_string(n) + ".bin";
      // Each file has its own seed, so bytes delivered for the wrong block cannot compare equal.
      w.blocks.emplace_back(name, write_file(w.root + "/" + name, random_bytes(n, seed++)));
    }
    write_file(w.root + "/rel/chan/empty.bin", "");
    // At limit_rate 1 nginx sends about a byte a second, so these 2 MiB never finish during a
    // test.
    write_file(w.root + "/stall/big.bin", random_bytes(2u << 20, 99));
    write_file(w.root + "/guarded/g.bin", random_bytes(3000, 77));
    std::string text;
    // Repetitive lines compress well, and the block test compares what arrives with this plain
    // text, so decoding is covered.
    for (int i = 0; i < 20000; ++i) text += "segment line " + std::to_string(i) + " of a text block\n";
    w.text = write_file(w.root + "/rel/chan/text.txt", text);

    // Both ports are chosen before the configuration is written, because the redirect targets
    // contain them.
    w.port = qztest::free_port();
    w.port2 = qztest::free_port();
    const std::string p = std::to_string(w.port), p2 = std::to_string(w.port2);
    // Each redirect varies one thing: a full URL to the same host and port, a bare path
    // (absolute_redirect off makes nginx send it as written), another port, another name for the
    // same machine, or no target. The second port belongs to the same server, so a redirect
    // wrongly followed there would be answered and logged instead of failing unnoticed. The
    // guarded location reads the X-Token header through $http_x_token.
    const std::string extra =
        "    listen 127.0.0.1:" + p2 + ";\n" +
        "    location /r301same/ { return 301 http://127.0.0.1:" + p + "/moved/chunks.m3u8; }\n" +
        "    location /r301rel/ { absolute_redirect off; return 301 /moved/chunks.m3u8; }\n" +
        "    location /r301port/ { return 301 http://127.0.0.1:" + p2 + "/moved/chunks.m3u8; }\n" +
        "    location /r301name/ { return 301 http://localhost:" + p + "/moved/chunks.m3u8; }\n" +
        "    location /r301none/ { return 301; }\n" +
        "    location /stall/ { limit_rate 1; }\n" +
        "    location /guarded/ { if ($http_x_token != \"SECRETHEADER\") { return 403; } }\n";
    w.nginx.reset(new qztest::NginxServer(w.dir.path() + "/nginx", w.root, extra, w.port));
    w.script.reset(new qztest::ScriptServer(std::string(QZ_SOURCE_DIR) + "/tests/runtime/data/http_script_server.py",
                                            w.scriptFiles));
  }
  static void TearDownTestSuite() {
    delete g_world;
    g_world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_world->nginx->ok()) << "nginx did not start";
    ASSERT_TRUE(g_world->script->ok()) << "python3 (the scripted HTTP server) did not start";
  }
  // Port 0 stands for nginx's main port.
  static std::string nginx(const std::string& path, uint16_t port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : g_world->port) + path;
  }
};

// One channel: a task, its tracker and the coordinator's side of the path. The stand-in
// notify helper takes the period from the last segment's duration, as the live one does.
class Channel : public ICdnFetchOwner {
 public:
  // The task needs its tracker and mode before initialize, which receives the task and this object
  // as owner.
  explicit Channel(uint8_t cdnMode = 1) : task(kHash, 1) {
    task.tracker = &tracker;
    task.m_cdnMode = cdnMode;
    task.m_solutionType = 3;
    std::snprintf(task.m_shortName, sizeof(task.m_shortName), "cdn-test");
    EXPECT_EQ(path.initialize(&task, this), 0);
  }
  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) override {
    // The body is copied as text, because the tests compare it long after this call.
    const std::string text(reinterpret_cast<const char*>(data), length);
    indexes.push_back(text);
    indexTypes.push_back(resType);
    const size_t at = text.rfind("#EXTINF:");
    // The last "#EXTINF:" counts, and its 8 characters are skipped to reach the number. "0.700"
    // becomes 700; adding 0.5 rounds, since 0.7 * 1000 could otherwise be cut to 699. A body
    // without the tag gives 0.
    const uint32_t ms = at == std::string::npos ? 0 : static_cast<uint32_t>(std::atof(text.c_str() + at + 8) * 1000 + 0.5);
    path.updateCdnM3u8Inteval(ms, 200, usedMs);
  }
  void countCdnBlock(uint16_t) override { ++counted; }
  void saveNewCdnAddr() override { ++saves; }

  // Ticks every `tick_ms` of real time until `done` holds or `limit` passes.
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s, int tick_ms = 5) {
    // The limit is measured on the real clock, which a FakeClock does not hold, so a stuck test
    // still ends.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The tick comes before the question, so a result delivered by this tick ends the wait at
      // once.
      path.onTimer();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
    }
    return false;
  }
  // Waits (real time, clock untouched) until a download has finished, then collects it.
  bool collect_one(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (path.getHttpClient()->getFinishedNum() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    // The client is ticked directly rather than through path.onTimer(), which could also start the
    // next index poll and change what the caller is about to check.
    path.getHttpClient()->checkTimer();
    return true;
  }

  qztest::FakeTracker tracker;
  qztest::FakeChanTask task;
  // Declared after the tracker and the task, so it is destroyed before the objects it works on.
  CCdnFetchPath path;
  std::vector<std::string> indexes;
  std::vector<uint8_t> indexTypes;
  int counted = 0;
  int saves = 0;
};

// Lines of nginx's access log for `request` ("GET /x HTTP/1.1"): the fields after it.
struct LogEntry {
  int status;
  double msec;
  int port;
  std::string host;
};
// The whole quoted request line has to match, protocol included, so asking for "/x" does not
// return lines for "/x?token=abc". The fields read after it follow the order of nginx's log format
// here.
std::vector<LogEntry> access_entries(const std::string& request) {
  std::vector<LogEntry> out;
  std::istringstream in(g_world->nginx->access_log());
  std::string line;
  const std::string quoted = "\"" + request + "\" ";
  while (std::getline(in, line)) {
    const size_t at = line.find(quoted);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + quoted.size()));
    LogEntry e{};
    long bytes;
    // The byte count is read only to get past it. The time is in seconds with a fraction.
    rest >> e.status >> bytes >> e.msec >> e.port >> e.host;
    out.push_back(e);
  }
  return out;
}

// Rows with an address test full-URL mode, the others host mode. The prefix is what stands before
// the last '/' of the path, and a block name is appended to it unchanged, so "/abs/s.ts" leaves a
// double slash. The query goes on the end: "seg1.ts" gets "?token=x", while "seg1.ts?v=2" already
// has a '?' and gets "&token=x".
TEST_F(CdnFetchPath, AddressesUrlFormsAndRefusedNames) {
  struct Row {
    const char* addr;  // full-URL mode when set
    const char* host;  // host mode otherwise
    const char* query;
    const char* uri;
    const char* prefix;       // expected cdnPrefix after configCdnAddr (full mode)
    const char* indexUrl;     // "" when none can be built
    const char* blockUrl;     // "" when refused
  } rows[] = {
      {"http://cdn.example:8080/live/chunks.m3u8?token=x", nullptr, nullptr, "seg1.ts", "http://cdn.example:8080/live",
       "http://cdn.example:8080/live/chunks.m3u8?token=x", "http://cdn.example:8080/live/seg1.ts?token=x"},
      {"http://cdn.example:8080/live/chunks.m3u8?token=x", nullptr, nullptr, "seg1.ts?v=2",
       "http://cdn.example:8080/live", "http://cdn.example:8080/live/chunks.m3u8?token=x",
       "http://cdn.example:8080/live/seg1.ts?v=2&token=x"},
      {"http://h.example/a/b/chunks.m3u8", nullptr, nullptr, "sub/s.ts", "http://h.example/a/b",
       "http://h.example/a/b/chunks.m3u8", "http://h.example/a/b/sub/s.ts"},
      {"http://h.example/a/chunks.m3u8?token=x", nullptr, nullptr, "/abs/s.ts", "http://h.example/a",
       "http://h.example/a/chunks.m3u8?token=x", "http://h.example/a//abs/s.ts?token=x"},
      // No path after the host: the prefix is "http:/", so a name would become the host.
      {"http://h.example?token=x", nullptr, nullptr, "s.ts", "http:/", "http://h.example?token=x", ""},
      // No '/' at all: no prefix, nothing to fetch.
      {"h.example", nullptr, nullptr, "s.ts", nullptr, "", ""},
      // Host mode: the release and channel ids between host and name.
      {nullptr, "cdn.example:81", "?token=x", "s.ts", nullptr, "http://cdn.example:81/rel/chan/chunks.m3u8?token=x",
       "http://cdn.example:81/rel/chan/s.ts?token=x"},
      {nullptr, "cdn.example", nullptr, "s.ts?v=1", nullptr, "http://cdn.example/rel/chan/chunks.m3u8",
       "http://cdn.example/rel/chan/s.ts?v=1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.addr ? r.addr : r.host) + " + " + r.uri);
    Channel ch;
    if (r.addr) {
      ch.path.configCdnAddr(r.addr);
      ch.path.fullUrlMode = 1;
      EXPECT_STREQ(ch.path.cdnAddr, r.addr);
      // EXPECT_STREQ tells a null pointer from an empty string: "h.example" must leave no prefix
      // at all.
      EXPECT_STREQ(ch.path.cdnPrefix, r.prefix);
      // The stored query includes its '?', and is null when the address has none, as strchr
      // returns here.
      EXPECT_STREQ(ch.path.cdnQuery, std::strchr(r.addr, '?'));
    } else {
      ASSERT_TRUE(ch.path.setCdnHost(r.host));
      ch.path.setCdnQuery(r.query);
    }
    std::string url;
    // An empty expected URL means that the builder must return false.
    EXPECT_EQ(ch.path.buildIndexUrl(url), *r.indexUrl != '\0');
    EXPECT_EQ(url, r.indexUrl);
    EXPECT_EQ(ch.path.buildBlockUrl(r.uri, url), *r.blockUrl != '\0');
    // The string still holds the index URL from above, so a refusal that did not clear it would
    // fail here.
    EXPECT_EQ(url, r.blockUrl);
  }
  // Names from an index that would bend the request or leave the CDN's host, in both modes.
  const char* refused[] = {"s.ts\r\nX-Injected: 1", "s\n.ts", "s\r.ts", "s 1.ts", "s\t1.ts", "s\x7f.ts",
                           "//evil.example/s.ts", "http://evil.example/s.ts", "HTTP://evil.example/s.ts",
                           "evil.example:80/s.ts", "a\\b.ts", ""};
  // Each mode joins the name to a different base, so the refusals are checked in both.
  for (int fullUrl = 0; fullUrl < 2; ++fullUrl) {
    Channel ch;
    if (fullUrl) {
      ch.path.configCdnAddr("http://h.example/a/chunks.m3u8?token=x");
      ch.path.fullUrlMode = 1;
    } else {
      ASSERT_TRUE(ch.path.setCdnHost("h.example"));
      ch.path.setCdnQuery("?token=x");
    }
    std::string url;
    for (const char* uri : refused) {
      EXPECT_FALSE(ch.path.buildBlockUrl(uri, url)) << uri;
      EXPECT_EQ(url, "");
    }
    // A null name is refused like an empty one.
    EXPECT_FALSE(ch.path.buildBlockUrl(nullptr, url));
  }
  // A host-mode address must be a plain host[:port].
  Channel ch;
  // In turn: a path, a user part, port 0, a port above 65535, a space, nothing at all, and a colon
  // without a port.
  for (const char* bad : {"evil/x", "user@h.example", "h.example:0", "h.example:70000", "h example", "", "h:"})
    EXPECT_FALSE(ch.path.setCdnHost(bad)) << bad;
  // An empty address keeps the old one.
  ch.path.configCdnAddr("http://h.example/a/chunks.m3u8");
  ch.path.configCdnAddr("");
  ch.path.configCdnAddr(nullptr);
  EXPECT_STREQ(ch.path.cdnAddr, "http://h.example/a/chunks.m3u8");
}

// An accepted line is stored unchanged. Refused are line breaks and other control characters, the
// headers that frame or route the request (Host in either case, Content-Length,
// Transfer-Encoding), a name containing a space, a leading space and a line without a colon.
TEST_F(CdnFetchPath, HeaderLineFromANotice) {
  struct Row {
    const char* line;
    bool accepted;
  } rows[] = {
      {"X-Token: abc", true},
      {"Authorization: Bearer abc def", true},
      {"X-A: 1\r\nX-B: 2", false},
      {"X-A: 1\n", false},
      {"X-A: 1\rX", false},
      {"X-A: \x01", false},
      {"Host: evil.example", false},
      {"host: evil.example", false},
      {"Content-Length: 0", false},
      {"Transfer-Encoding: chunked", false},
      {"Bad Name: x", false},
      {"NoColon", false},
      {" X-Lead: x", false},
  };
  for (const Row& r : rows) {
    // A new Channel for each row, so a header accepted earlier cannot stand in for a refused one.
    Channel ch;
    EXPECT_EQ(ch.path.setCdnHeader(r.line), r.accepted) << r.line;
    // After a refusal the stored header must be null, not an empty string.
    EXPECT_STREQ(ch.path.cdnHeader, r.accepted ? r.line : nullptr) << r.line;
  }
}

// A failed read takes its wait from a table, a good one from the playlist's value and the time the
// read took: 700 with 20 ms used gives 690. The result never falls below 1, and a value above 4000
// gives 2000 while 4000 itself is kept.
TEST_F(CdnFetchPath, IntervalRule) {
  Channel ch;
  // Failures walk the table and stay at its end.
  const uint32_t backoff[] = {1, 100, 500, 1000, 2000, 3000, 3000};
  // Six different waits and then the last one again. The 200 passed as the value plays no part
  // after a failure.
  for (uint32_t want : backoff) {
    ch.path.updateCdnM3u8Inteval(200, 902, 5);
    EXPECT_EQ(ch.path.indexIntervalMs, want);
  }
  struct Row {
    uint32_t value, code, usedMs, interval;
  } rows[] = {
      {700, 200, 20, 690},  // a good read reported with its HTTP status
      {700, 0, 20, 690},    // ... or with 0
      {1, 0, 9, 1},         // the redirect path: at once
      {100, 200, 300, 100}, // slower than the value: the value
      {0, 200, 0, 1},
      {5000, 200, 10, 2000},  // above 4000
      {4000, 200, 0, 4000},
  };
  for (const Row& r : rows) {
    ch.path.updateCdnM3u8Inteval(200, 901, 0);  // one failure first: the success must reset the step
    ch.path.updateCdnM3u8Inteval(r.value, r.code, r.usedMs);
    EXPECT_EQ(ch.path.indexIntervalMs, r.interval) << r.value << "," << r.code << "," << r.usedMs;
    EXPECT_EQ(ch.path.backoffStep, 0) << r.value << "," << r.code;
  }
  // An HTTP error status counts as a failure too. The last row left the step at 0, so the table
  // starts again at 1.
  ch.path.updateCdnM3u8Inteval(200, 404, 0);
  EXPECT_EQ(ch.path.indexIntervalMs, 1u);
}

// One channel fetches from nginx and one from the scripted server, all downloads running together.
// Each request adds its expected outcome to a list, and the results are matched to it by block
// number once all have arrived.
TEST_F(CdnFetchPath, BlocksAreTheServedBytes) {
  World& w = *g_world;
  Channel ch;
  // The playlist sits at the server's root, so names such as "rel/chan/b1.bin" are found below it.
  ch.path.configCdnAddr(nginx("/chunks.m3u8?token=abc").c_str());
  ch.path.fullUrlMode = 1;
  // Without this header reaching the server, guarded/g.bin would be answered with 403.
  ASSERT_TRUE(ch.path.setCdnHeader("X-Token: SECRETHEADER"));
  struct Want {
    uint32_t block;
    std::string bytes;  // empty: the download fails
    uint32_t code;
  };
  std::vector<Want> wants;
  // Numbering starts at 100, so the sized files are blocks 100 to 106 and the later checks can
  // tell them from the rest.
  uint32_t block = 100;
  for (const auto& b : w.blocks) {
    ASSERT_EQ(ch.path.downloadBlockFromCdn(b.first.c_str(), block, block * 10, 30, 2), 1);
    wants.push_back({block++, b.second, 0});
  }
  // gzip-coded by nginx and chunked: decoded bytes of unknown total.
  ASSERT_EQ(ch.path.downloadBlockFromCdn("rel/chan/text.txt?v=1", block, 0, 30, 2), 1);
  wants.push_back({block++, w.text, 0});
  ASSERT_EQ(ch.path.downloadBlockFromCdn("guarded/g.bin", block, 0, 30, 2), 1);
  wants.push_back({block++, qztest::read_text(w.root + "/guarded/g.bin"), 0});
  // An empty 200 is no block; a missing file is the server's 404.
  ASSERT_EQ(ch.path.downloadBlockFromCdn("rel/chan/empty.bin", block, 0, 30, 2), 1);
  // Code 905 covers an empty body, a refused name and an oversized body, while an HTTP error keeps
  // its own status.
  wants.push_back({block++, "", 905});
  ASSERT_EQ(ch.path.downloadBlockFromCdn("rel/chan/missing.bin", block, 0, 30, 2), 1);
  wants.push_back({block++, "", 404});
  // Refused before any request, reported all the same.
  EXPECT_EQ(ch.path.downloadBlockFromCdn("x.ts\r\nHost: evil", block, 0, 30, 2), 0);
  wants.push_back({block++, "", 905});

  // The scripted server: a 300 KiB body in 1000-byte chunks, and one past the 20 MiB limit.
  Channel sc;
  sc.path.configCdnAddr(w.script->url("/chunks.m3u8").c_str());
  sc.path.fullUrlMode = 1;
  ASSERT_EQ(sc.path.downloadBlockFromCdn("chunked/medium.bin", 1, 0, 60, 2), 1);
  ASSERT_EQ(sc.path.downloadBlockFromCdn("len/big.bin", 2, 0, 120, 2), 1);

  // The list has 12 entries: 7 sized files, the text, the guarded file and three failures. The
  // message shows how many arrived when the wait runs out.
  ASSERT_TRUE(ch.tick_until([&] { return ch.task.results().size() == wants.size(); })) << ch.task.results().size();
  ASSERT_TRUE(sc.tick_until([&] { return sc.task.results().size() == 2; }, 120s));

  std::vector<qztest::FakeChanTask::Result> got = ch.task.results();
  for (const Want& want : wants) {
    SCOPED_TRACE(want.block);
    // Downloads finish in any order, so a result is looked up by its block and not by its place.
    auto it = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r.block == want.block; });
    ASSERT_NE(it, got.end());
    if (want.code) {
      EXPECT_FALSE(it->ok);
      EXPECT_EQ(it->code, want.code);
      // A failure must also carry the resource type given with the request.
      EXPECT_EQ(it->resType, 2);
      continue;
    }
    ASSERT_TRUE(it->ok);
    EXPECT_EQ(it->data.size(), want.bytes.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
    EXPECT_TRUE(it->data == want.bytes);
    EXPECT_EQ(it->source, 2);
    EXPECT_EQ(it->flag, 1);
    EXPECT_EQ(it->resType, 2);
    // The expected hash is the block number in decimal, filled with zero bytes to 20: "100" and 17
    // zeros.
    std::string hash = std::to_string(want.block);
    hash.resize(20, '\0');
    EXPECT_EQ(it->resHash, hash);
    // Only the sized files were requested with a duration, ten times their number: 1000 for block
    // 100. The others passed 0.
    EXPECT_EQ(it->duration, want.block < 100 + w.blocks.size() ? want.block * 10 : 0u);
  }
  // The 7 sized files, the text and the guarded file make 9 successes, and every counter of
  // delivered blocks has to agree on it.
  const size_t good = w.blocks.size() + 2;
  EXPECT_EQ(ch.counted, static_cast<int>(good));
  EXPECT_EQ(ch.path.blockOk, good);
  EXPECT_EQ(ch.path.blockRequests, wants.size() - 1);  // the refused one never counted as asked
  EXPECT_EQ(ch.task.haveDataCalls(), good);
  // No download may stay on the list once its result has been delivered.
  EXPECT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 0u);

  const auto scripted = sc.task.results();
  auto chunked = std::find_if(scripted.begin(), scripted.end(), [](const auto& r) { return r.block == 1; });
  auto big = std::find_if(scripted.begin(), scripted.end(), [](const auto& r) { return r.block == 2; });
  ASSERT_NE(chunked, scripted.end());
  ASSERT_NE(big, scripted.end());
  EXPECT_TRUE(chunked->ok);
  EXPECT_TRUE(chunked->data == qztest::read_text(w.scriptFiles + "/medium.bin"));
  EXPECT_FALSE(big->ok);
  EXPECT_EQ(big->code, 905u);
}

// Runs on the real clock, since the period is judged by the times nginx writes down. Nine new
// requests give eight gaps, each allowed to stray on its own, while their average is held much
// closer to the playlist's 700 ms.
TEST_F(CdnFetchPath, IndexPollPeriodInTheAccessLogFollowsThePlaylist) {
  Channel ch;
  ASSERT_TRUE(ch.path.setCdnHost(("127.0.0.1:" + std::to_string(g_world->port)).c_str()));
  ch.path.setCdnQuery("?token=abc");
  ch.task.releaseId = "rel";
  ch.task.urlChannelId = "chan";
  // With this set, onTimer starts the index requests by itself.
  ch.path.indexPolling = 1;
  const std::string request = "GET /rel/chan/chunks.m3u8?token=abc HTTP/1.1";
  // Lines already in the log are left out of the count and the gaps.
  const size_t before = access_entries(request).size();
  // The engine's 100 ms tick.
  ASSERT_TRUE(ch.tick_until([&] { return access_entries(request).size() >= before + 9; }, 30s, 100));
  const std::vector<LogEntry> all = access_entries(request);
  std::vector<double> gaps;
  // The log's times are in seconds, the gaps in milliseconds.
  for (size_t i = before + 1; i < all.size(); ++i) gaps.push_back((all[i].msec - all[i - 1].msec) * 1000);
  double sum = 0;
  for (double g : gaps) {
    sum += g;
    // A tick late on a loaded machine shortens the next gap: the period keeps its phase.
    EXPECT_GE(g, kPlaylistMs - 300) << "gap " << g;
    // A tick can notice that the period is over up to 100 ms late, and a busy machine adds to
    // that.
    EXPECT_LE(g, kPlaylistMs + 500) << "gap " << g;
  }
  // On average the playlist's period (the literal back-off would give 100, 500, ... 3000).
  const double mean = sum / static_cast<double>(gaps.size());
  // The gaps add up to the last time minus the first, so a late tick in the middle cancels out and
  // only the two ends affect the average.
  EXPECT_NEAR(mean, kPlaylistMs, 80);
  // The ninth request may be in the log before its answer has been collected, so eight are
  // certain.
  EXPECT_GE(ch.indexes.size(), 8u);
  EXPECT_EQ(ch.indexes.back(), playlist(kPlaylistMs));
  EXPECT_EQ(ch.indexTypes.back(), 1);
  EXPECT_EQ(ch.path.backoffStep, 0);
  for (const LogEntry& e : all) EXPECT_EQ(e.status, 200);
}

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Binding to port 0 lets the system choose a free port, and getsockname reads which one. If
  // either call fails the port stays 0, which the test using it can check.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  // The socket is held until here so that nothing else can take the port and start answering on
  // it.
  ~RefusingPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Eight failed fetches give seven gaps, which must match the back-off table to the millisecond.
// That is possible because the clock moves only between ticks and each failure is waited for while
// it stands still.
TEST_F(CdnFetchPath, BackOffAfterRefusedConnections) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  FakeClock clock;
  Channel ch;
  ch.path.configCdnAddr(nginx("/rel/chan/chunks.m3u8?token=abc", refusing.port()).c_str());
  ch.path.fullUrlMode = 1;
  ch.path.indexPolling = 1;
  // One tick per millisecond of the engine's clock; each fetch is waited for in real time
  // (the clock standing still) and collected on the next tick.
  std::vector<uint64_t> starts;
  uint32_t requests = 0;
  // The waits add up to 9601 ms, so 20000 ticks leave room and still end the loop if fetching
  // stops.
  for (int tick = 0; starts.size() < 8 && tick < 20000; ++tick) {
    ch.path.onTimer();
    // A changed request count shows that this tick started a fetch, and the held clock gives its
    // exact start.
    if (ch.path.indexRequests != requests) {
      requests = ch.path.indexRequests;
      starts.push_back(clock.now_ms());
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (ch.path.getHttpClient()->getFinishedNum() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      // The finished fetch is left for the next tick to collect, as the engine's own timer would
      // do.
      ASSERT_EQ(ch.path.getHttpClient()->getFinishedNum(), 1u);
    }
    clock.advance_ms(1);
  }
  ASSERT_EQ(starts.size(), 8u);
  const uint64_t want[] = {1, 100, 500, 1000, 2000, 3000, 3000};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(starts[i + 1] - starts[i], want[i]) << "after failure " << i + 1;
  EXPECT_EQ(ch.path.indexOk, 0u);
  // The step stops at 5, the index of the last of six waits, however many failures follow.
  EXPECT_EQ(ch.path.backoffStep, 5);

  // The server back: the next answer resets the step and the playlist sets the period.
  ch.path.configCdnAddr(nginx("/rel/chan/chunks.m3u8?token=abc").c_str());
  // The eighth failure has not been collected yet and brings the longest wait, 3000 ms, so 3001
  // ticks reach the next fetch.
  for (int i = 0; i < 3001 && ch.path.indexRequests == requests; ++i) {
    ch.path.onTimer();
    clock.advance_ms(1);
  }
  ASSERT_EQ(ch.path.indexRequests, requests + 1);
  ASSERT_TRUE(ch.collect_one());
  EXPECT_EQ(ch.path.indexOk, 1u);
  EXPECT_EQ(ch.path.backoffStep, 0);
  EXPECT_EQ(ch.path.indexIntervalMs, static_cast<uint32_t>(kPlaylistMs));  // no time passed on this clock
  ASSERT_EQ(ch.indexes.size(), 1u);
}

// A followed redirect replaces the stored address, and the next fetch uses it. A refused one
// counts as a failed read and leaves the address alone. Another port or another name is a
// different host, even on the same machine.
TEST_F(CdnFetchPath, RedirectIsFollowedOnlyToTheSameHost) {
  const std::string moved = nginx("/moved/chunks.m3u8");
  struct Row {
    const char* path;
    bool followed;
  } rows[] = {
      {"/r301same/chunks.m3u8", true},
      {"/r301rel/chunks.m3u8", true},
      {"/r301port/chunks.m3u8", false},
      {"/r301name/chunks.m3u8", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    Channel ch;
    const std::string addr = nginx(std::string(r.path) + "?token=abc");
    ch.path.configCdnAddr(addr.c_str());
    ch.path.fullUrlMode = 1;
    // Called directly, without the timer, so exactly one request is made.
    ch.path.downIndexFromCdn();
    ASSERT_TRUE(ch.collect_one());
    // The redirect's own body must not be passed on as a playlist.
    EXPECT_TRUE(ch.indexes.empty());
    if (r.followed) {
      // The address becomes the target as it was given, so the old "?token=abc" is gone.
      EXPECT_STREQ(ch.path.cdnAddr, moved.c_str());
      EXPECT_EQ(ch.path.fullUrlMode, 1);
      // The owner is asked once to save the new address.
      EXPECT_EQ(ch.saves, 1);
      EXPECT_EQ(ch.path.indexIntervalMs, 1u);  // fetch again at once
      EXPECT_EQ(ch.path.backoffStep, 0);
      ch.path.downIndexFromCdn();
      ASSERT_TRUE(ch.collect_one());
      ASSERT_EQ(ch.indexes.size(), 1u);
      EXPECT_EQ(ch.indexes[0], playlist(kPlaylistMs));
    } else {
      EXPECT_STREQ(ch.path.cdnAddr, addr.c_str());
      EXPECT_EQ(ch.saves, 0);
      EXPECT_EQ(ch.path.indexIntervalMs, 1u);  // the first step of the back-off
      // The interval is 1 whether the redirect was followed or not; the step tells a refusal (1)
      // from success (0).
      EXPECT_EQ(ch.path.backoffStep, 1);
    }
  }
  // The refused targets were never asked for.
  for (const LogEntry& e : access_entries("GET /moved/chunks.m3u8 HTTP/1.1")) {
    EXPECT_EQ(e.port, g_world->port);
    EXPECT_EQ(e.host, "127.0.0.1");
  }
  // One request for each of the two followed redirects. No other test asks for this path, so the
  // whole log can be counted.
  EXPECT_EQ(access_entries("GET /moved/chunks.m3u8 HTTP/1.1").size(), 2u);

  // A 301 without a Location leaves the address and the pending period alone.
  Channel ch;
  const std::string addr = nginx("/r301none/chunks.m3u8");
  ch.path.configCdnAddr(addr.c_str());
  ch.path.fullUrlMode = 1;
  // A value that neither a success nor the first failure step would set, so any change to it
  // shows.
  ch.path.indexIntervalMs = 2000;
  ch.path.downIndexFromCdn();
  ASSERT_TRUE(ch.collect_one());
  EXPECT_STREQ(ch.path.cdnAddr, addr.c_str());
  EXPECT_EQ(ch.path.indexIntervalMs, 2000u);
  EXPECT_EQ(ch.saves, 0);
}

// Real time hardly passes; the held clock is moved to each point in turn. Reports come at 20 and
// 40 seconds, so the silence timer starts again after a report and does not repeat on every tick.
TEST_F(CdnFetchPath, SilentServerIsReportedAfter20Seconds) {
  FakeClock clock;
  Channel ch;
  ch.path.configCdnAddr(nginx("/chunks.m3u8").c_str());
  ch.path.fullUrlMode = 1;
  ASSERT_EQ(ch.path.downloadBlockFromCdn("stall/big.bin", 5, 0, 120, 2), 1);
  EXPECT_EQ(ch.path.httpBusy, 1);
  const uint64_t t0 = clock.now_ms();
  struct Step {
    uint64_t at;
    size_t reports;
  } steps[] = {{1000, 0}, {19999, 0}, {20000, 1}, {30000, 1}, {39999, 1}, {40000, 2}};
  for (const Step& s : steps) {
    // Advances by what is missing to the target, so rounding or earlier moves cannot add up.
    clock.advance_ms(t0 + s.at - clock.now_ms());
    ch.path.onTimer();
    EXPECT_EQ(ch.tracker.statuses().size(), s.reports) << "at " << s.at;
  }
  // The download still waits on the trickling server.
  EXPECT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 1u);
  EXPECT_EQ(ch.path.isDowningTs(5), 1);
  for (const auto& st : ch.tracker.statuses()) {
    EXPECT_EQ(st.groupId, 7u);
    EXPECT_EQ(st.hash, std::string(reinterpret_cast<const char*>(kHash), 20));
    EXPECT_EQ(st.status, 1);
  }
  // Outside CDN mode nothing is reported.
  ch.task.m_cdnMode = 0;
  // Another 20 seconds would bring the third report in CDN mode.
  clock.advance_ms(20000);
  ch.path.onTimer();
  EXPECT_EQ(ch.tracker.statuses().size(), 2u);
  // The download would otherwise outlast the test, as the server never finishes it.
  ch.path.clearHttpTask();
  EXPECT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 0u);
}

// A cancel that keeps some blocks stops only the other downloads.
TEST_F(CdnFetchPath, CancelKeepsTheDownloadsAskedFor) {
  // Both downloads fetch the same file, so only the block number tells them apart.
  Channel ch;
  ch.path.configCdnAddr(nginx("/chunks.m3u8").c_str());
  ch.path.fullUrlMode = 1;
  ASSERT_EQ(ch.path.downloadBlockFromCdn("stall/big.bin", 5, 0, 120, 2), 1);
  ASSERT_EQ(ch.path.downloadBlockFromCdn("stall/big.bin", 6, 0, 120, 2), 1);
  ASSERT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 2u);
  // Block 9 was never requested: a number in the keep list without a download is ignored.
  const uint32_t keep[] = {6, 9};
  ch.path.clearHttpTask(keep, 2);
  EXPECT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 1u);
  EXPECT_EQ(ch.path.isDowningTs(5), 0);
  EXPECT_EQ(ch.path.isDowningTs(6), 1);
  // Without a list, nothing is kept.
  ch.path.clearHttpTask();
  EXPECT_EQ(ch.path.getHttpTaskNum(nullptr, 0), 0u);
}

// The check runs once the 3 seconds are over: outside CDN mode it pauses the client, in CDN mode
// the client goes on working.
TEST_F(CdnFetchPath, PauseCheckAfterThreeSeconds) {
  FakeClock clock;
  for (uint8_t cdnMode : {0, 1}) {
    Channel ch(cdnMode);
    // Arms the check again and starts its timeout at the current held time, so the 2999 ms below
    // are exact.
    ch.path.pauseChecked = 0;
    ch.path.pauseCheckTimeout.reset();
    clock.advance_ms(2999);
    ch.path.onTimer();
    EXPECT_EQ(ch.path.getHttpClient()->getState(), CChanHttpClient::kWorking);
    clock.advance_ms(1);
    ch.path.onTimer();
    EXPECT_EQ(ch.path.pauseChecked, 1);
    EXPECT_EQ(ch.path.getHttpClient()->getState(), cdnMode ? CChanHttpClient::kWorking : CChanHttpClient::kPaused);
    // Brings a paused client back to work, and leaves a working one as it is.
    ch.path.changeHttpDownMode(1);
    EXPECT_EQ(ch.path.getHttpClient()->getState(), CChanHttpClient::kWorking);
  }
}

TEST_F(CdnFetchPath, NoTokenReachesTheLog) {
  RefusingPort refusing;
  // Outlives the channels below, so lines written while they are destroyed are searched as well.
  qztest::LogCapture log;
  {
    Channel ch;
    // Each secret, in the query, the header or a block name, contains the word SECRET, so one
    // search finds a leak of any of them.
    ch.path.configCdnAddr(nginx("/rel/chan/chunks.m3u8?token=SECRETQUERY&sign=SECRETSIGN").c_str());
    ch.path.fullUrlMode = 1;
    ASSERT_TRUE(ch.path.setCdnHeader("X-Token: SECRETHEADER"));
    ch.path.downIndexFromCdn();
    ch.path.downloadBlockFromCdn("b1.bin", 1, 0, 30, 2);
    ch.path.downloadBlockFromCdn("b1.bin?v=2", 2, 0, 30, 2);
    ch.path.downloadBlockFromCdn("missing.bin", 3, 0, 30, 2);
    ch.path.downloadBlockFromCdn("x\r\n.ts?token=SECRETNAME", 4, 0, 30, 2);
    // Waits for two good blocks, the missing file, the refused name and the index, so both good
    // and failed outcomes have been logged.
    ASSERT_TRUE(ch.tick_until([&] { return ch.task.results().size() == 4 && ch.path.indexOk == 1; }));
    ch.task.m_cdnMode = 0;
    ch.path.downloadBlockFromCdn("y.ts?token=SECRETNAME", 5, 0, 30, 2);
    // A refused header must not be quoted in the log either.
    ch.path.setCdnHeader("X-Token: SECRETHEADER\r\nX: 1");
  }
  {
    Channel ch;
    // This target is on another port, which covers what is logged about a refused redirect; the
    // next block does the same for a failed connection.
    ch.path.configCdnAddr(nginx("/r301port/chunks.m3u8?token=SECRETQUERY").c_str());
    ch.path.fullUrlMode = 1;
    ch.path.downIndexFromCdn();
    ASSERT_TRUE(ch.collect_one());
  }
  {
    Channel ch;
    ch.path.configCdnAddr(nginx("/rel/chan/chunks.m3u8?token=SECRETQUERY", refusing.port()).c_str());
    ch.path.fullUrlMode = 1;
    ch.path.downIndexFromCdn();
    ASSERT_TRUE(ch.collect_one());
  }
  bool masked = false;
  for (const qztest::LogLine& l : log.lines()) {
    EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
    if (l.text.find("token=***") != std::string::npos) masked = true;
  }
  // Without this the test would also pass if no address were logged: a masked token shows that one
  // was written with its value replaced.
  EXPECT_TRUE(masked);
  EXPECT_TRUE(log.contains("trans base, download block,cdn addr="));
  EXPECT_TRUE(log.contains("trans base, download index,cdn addr="));
}

// Ends downloads at varying moments in three ways, eight rounds each: cancelling on a path that
// stays in use, stopping and waiting until it can be unloaded, and plain destruction. The thread
// sanitizer can then see the HTTP thread and the test thread meet on the same buffers.
TEST_F(CdnFetchPath, DownloadsCancelledWhileTheHttpThreadFillsThem) {
  std::mt19937 gen(5);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    // Held by pointer so that the channel is destroyed at a fixed point of the round, by the reset
    // below.
    auto ch = std::make_unique<Channel>();
    ch->path.configCdnAddr(nginx("/chunks.m3u8?token=abc").c_str());
    ch->path.fullUrlMode = 1;
    for (uint32_t i = 0; i < 6; ++i) {
      // Two stalled, two large and two compressed bodies, so a cancel meets downloads that are
      // waiting, filling and decoding.
      const char* name = i % 3 == 0 ? "stall/big.bin" : i % 3 == 1 ? "rel/chan/b5242880.bin" : "rel/chan/text.txt";
      ASSERT_EQ(ch->path.downloadBlockFromCdn(name, i, 0, 30, 2), 1);
    }
    // Let the HTTP thread get into the bodies, collecting what finished meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gen() % 40);
    // Lasts 0 to 39 ms. The generator's fixed seed repeats the same waits on every run.
    while (std::chrono::steady_clock::now() < until) {
      ch->path.onTimer();
      std::this_thread::sleep_for(1ms);
    }
    switch (round % 3) {
      case 0:
        ch->path.clearHttpTask();
        EXPECT_EQ(ch->path.getHttpTaskNum(nullptr, 0), 0u);
        // The path has to take new work right after a full cancel; this download may itself still
        // be running when the channel is destroyed.
        ch->path.downloadBlockFromCdn("rel/chan/b65536.bin", 99, 0, 30, 2);
        break;
      case 1: {
        // The coordinator's PreClose: stop, then wait until the fetcher can be unloaded.
        ch->path.stopFetcher();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!ch->path.canUnload() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(ch->path.canUnload());
        // Once it can be unloaded, the client must have reached its final state.
        EXPECT_EQ(ch->path.getHttpClient()->getState(), CChanHttpClient::kReleased);
        break;
      }
      default:
        break;  // destroyed with downloads running
    }
    // After the first and the last way downloads may still be running here, so the destructor has
    // to end them itself.
    ch.reset();
  }
}

}  // namespace
