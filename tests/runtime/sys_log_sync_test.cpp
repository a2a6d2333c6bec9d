// ctest-labels: tsan
#include "runtime/sys_log_sync.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_job_mng.h"
#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/thread_comm.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::LoopbackUdp;

// One datagram as the stand-in server decoded it.
struct Datagram {
  // Stays empty when the receiver's output has ended, because line() then returns an empty string
  // and the extraction fails.
  std::string kind;  // "log", "raw" or "idle"
  uint32_t R = 0, magic = 0, fixed = 0, msgid = 0, seq = 0;
  std::string account;  // 12 raw bytes
  int version = 0;
  uint32_t length = 0, size = 0;
  std::string clear_hex;
  std::string text;  // raw bytes, NUL included
};

// Turns two digits into one byte, so "4142" gives "AB". An odd digit at the end is dropped by the
// i + 1 bound.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The Python receiver of tests/runtime/data, decoding from the datagram layout itself.
class LogServer {
 public:
  // Blocks until the script has printed its first line, which must read "port N". Otherwise port_
  // stays 0, which the fixture checks before it uses the server.
  LogServer() {
    pipe_ = popen("python3 " QZ_TEST_DATA_DIR "/log_datagram_receiver.py", "r");
    std::string first = line();
    if (first.rfind("port ", 0) == 0) port_ = uint16_t(std::stoi(first.substr(5)));
  }
  // pclose waits for the child to exit, so the "quit" datagram has to go out first or the wait
  // could last as long as the receiver runs.
  ~LogServer() {
    if (pipe_ == nullptr) return;
    if (port_ != 0) poke_.send_to(port_, "quit");
    pclose(pipe_);
  }
  uint16_t port() const { return port_; }
  std::string loghost(int level = 2) const { return std::to_string(level) + ":127.0.0.1:" + std::to_string(port_); }

  // Reads one printed line per datagram. A log line carries its account and text in hex, so NULs
  // and spaces inside them survive the split at white space.
  Datagram next() {
    Datagram d;
    std::istringstream in(line());
    in >> d.kind;
    if (d.kind == "raw") {
      // getline leaves the blank between the kind and the text in place, so the first character is
      // removed; "raw mark" then yields "mark".
      std::getline(in, d.text);
      d.text.erase(0, 1);
    } else if (d.kind == "log") {
      // The order of these extractions has to match the order in which the receiver prints the
      // fields. The version is read as signed because -1 is a value that occurs.
      std::string account, text;
      in >> d.R >> d.magic >> d.fixed >> d.msgid >> account >> d.seq >> d.version >> d.length >> d.size >> d.clear_hex >>
          text;
      d.account = unhex(account);
      d.text = unhex(text);
    }
    return d;
  }
  // Every datagram of the engine sent before this call is read before the mark.
  std::vector<Datagram> until_mark() {
    // The mark goes to the same port as the engine's datagrams and so queues up behind those
    // already sent. A test that expects nothing therefore ends at once instead of waiting for a
    // time-out.
    poke_.send_to(port_, "mark");
    std::vector<Datagram> got;
    for (;;) {
      Datagram d = next();
      if (d.kind == "raw" && d.text == "mark") return got;
      // An empty kind means the pipe has closed. Without this exit the loop would go on reading
      // empty lines forever.
      if (d.kind == "idle" || d.kind.empty()) {
        ADD_FAILURE() << "the receiver went idle";
        return got;
      }
      got.push_back(d);
    }
  }

 private:
  // A datagram of 2048 bytes has at most 4096 hex digits of text, well within the buffer. A line
  // longer than the buffer would be split, and its rest taken for the next datagram.
  std::string line() {
    char buf[8192];
    if (pipe_ == nullptr || std::fgets(buf, sizeof(buf), pipe_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
  LoopbackUdp poke_;
};

// One receiver for the whole binary: starting Python is the slow part.
LogServer& shared_server() {
  // Built at the first call and destroyed at program exit, which is when the receiver is told to
  // quit. Since the tests share it, each should read up to a mark so that its datagrams don't turn
  // up in the next test.
  static LogServer server;
  return server;
}

// Declared apart from its body because GCC does not accept the attribute in this place on a
// definition. The format is argument 3 and the values start at 4.
int park(CSysLogSync& sync, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Hands the line straight to the member that takes a va_list. This path does not apply the maximum
// level: with the fixture's maximum of 2, lines parked at levels 3 and 4 still go out, while
// static_syslog_to_server refuses level 3.
int park(CSysLogSync& sync, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = sync.syslog_to_server(level, format, args);
  va_end(args);
  return r;
}

// The text of a line: "<yyyy-mm-dd hh:mm:ss mmm> {<client id hex>} <message>" and a NUL.
struct LineText {
  // Set last, after the whole prefix has been checked; when it is false the other fields may be
  // partly filled.
  bool ok = false;
  std::string time, cid, message;
};
// The time takes characters 0 to 22, the blank is at 23, the brace at 24 and the id starts at 25.
// Even an empty id needs "} " at 25 and 26, hence the minimum of 27.
LineText split_line(const std::string& text) {
  LineText t;
  if (text.empty() || text.back() != '\0') return t;
  std::string s = text.substr(0, text.size() - 1);
  if (s.size() < 27 || s[23] != ' ' || s[24] != '{') return t;
  t.time = s.substr(0, 23);
  // The first "} " after the opening brace ends the id, so a message may contain the same two
  // characters.
  size_t close = s.find("} ", 25);
  if (close == std::string::npos) return t;
  t.cid = s.substr(25, close - 25);
  t.message = s.substr(close + 2);
  const char* pattern = "dddd-dd-dd dd:dd:dd ddd";
  // A 'd' in the pattern stands for one digit and other characters must match exactly. The cast
  // matters because isdigit is undefined for negative char values.
  for (size_t i = 0; i < 23; ++i) {
    if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(t.time[i])) : t.time[i] != pattern[i]) return t;
  }
  t.ok = true;
  return t;
}

class SysLogTest : public ::testing::Test {
 protected:
  // The work mode, the protocol word and the server address are set through free functions and
  // outlive a single test, so they are set anew here before sync opens its socket. The port must
  // come from the thousand starting at the requested 31000.
  void SetUp() override {
    ASSERT_NE(server.port(), 0) << "the Python receiver did not start";
    zik_set_work_mod(1);
    set_protocol_rand(1, 0);
    set_syslog_addr_param(server.loghost().c_str());
    ASSERT_EQ(sync.start_work(31000), 0);
    EXPECT_GE(sync.get_port(), 31000);
    EXPECT_LT(sync.get_port(), 32000);
  }
  // The server address and the maximum level are left as the test set them; the next SetUp
  // overwrites both.
  void TearDown() override {
    zik_set_work_mod(0);
    set_protocol_rand(1, 0);
  }
  LogServer& server = shared_server();
  // GoogleTest builds a new fixture for each test, so line numbering starts again at 1, which the
  // checks of seq rely on.
  CSysLogSync sync;
  qztest::LogCapture cap;
};

TEST_F(SysLogTest, LiveDatagramFieldByField) {
  std::string account = "ACCOUNT-0123456789AB";  // 20 characters: the last 11 and the NUL are kept
  // The length passed includes the NUL, 21 bytes here. The last 12 of them are "123456789AB" and
  // the NUL.
  sync.config_account(account.c_str(), int(account.size()) + 1);
  set_special_cid(0x1234);
  ASSERT_EQ(park(sync, 1, "hello %d", 42), 1);
  // Parking the line does not send it; the tick does. Calling the tick directly keeps timers and
  // other threads out of the test.
  sync.handle_timeout(nullptr);
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  const Datagram& d = got[0];
  EXPECT_EQ(d.magic, 0xD56057BBu);
  EXPECT_EQ(d.fixed, 1024u);
  EXPECT_EQ(d.msgid, 0u) << "type byte 0, level 1 - 1";
  // The explicit length keeps the NUL in the expected string; without it the constructor would
  // stop there and compare 11 bytes.
  EXPECT_EQ(d.account, std::string("123456789AB\0", 12));
  EXPECT_EQ(d.seq, 1u);
  EXPECT_EQ(d.version, 20814);
  EXPECT_EQ(d.length, d.text.size());
  // The length counts the text with its NUL, and the 36 bytes in front of the text come on top.
  EXPECT_EQ(d.size, 36 + d.length);
  LineText line = split_line(d.text);
  ASSERT_TRUE(line.ok) << d.text;
  EXPECT_EQ(line.message, "hello 42");
  EXPECT_NE(line.cid, "1234") << "the client id travels masked";
}

TEST_F(SysLogTest, ClientIdMaskIsOneFixedWord) {
  std::vector<uint64_t> printed;
  for (uint64_t id : {0x1111ull, 0x2222ull}) {
    set_special_cid(id);
    park(sync, 4, "cid");
    sync.handle_timeout(nullptr);
    auto got = server.until_mark();
    ASSERT_EQ(got.size(), 1u);
    printed.push_back(std::stoull(split_line(got[0].text).cid, nullptr, 16));
  }
  // XOR with one common mask cancels out: (a ^ m) ^ (b ^ m) is a ^ b, here 0x3333. A mask that
  // changed from line to line would break this.
  EXPECT_EQ(printed[0] ^ printed[1], 0x1111ull ^ 0x2222ull) << "the same mask on both";
  // XOR with the known id leaves the mask itself, which must lie below 2 to the power of 48.
  EXPECT_LT(printed[0] ^ 0x1111ull, 1ull << 48) << "a 48-bit mask";
}

TEST_F(SysLogTest, VodDatagramCarriesItsIdAndA32BitLength) {
  zik_set_work_mod(2);
  park(sync, 2, "vod line");
  sync.handle_timeout(nullptr);
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  // In mode 2 the message id is a constant; the rule of mode 1, level minus one, would have given
  // 1.
  EXPECT_EQ(got[0].msgid, 0x000C994Cu);
  EXPECT_EQ(got[0].version, -1);
  EXPECT_EQ(got[0].length, got[0].text.size());
  EXPECT_EQ(split_line(got[0].text).message, "vod line");
  EXPECT_EQ(got[0].seq, 1u);
}

TEST_F(SysLogTest, NoDatagramOutsideTheTwoWorkModes) {
  zik_set_work_mod(0);
  park(sync, 1, "none");
  sync.handle_timeout(nullptr);
  EXPECT_TRUE(server.until_mark().empty());
}

TEST_F(SysLogTest, WordZeroLeavesTheHeaderClear) {
  set_protocol_rand(0, 0);
  park(sync, 3, "clear");
  sync.handle_timeout(nullptr);
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].R, 0u);
  // Sixteen hex digits are the first eight bytes: the magic word, then 0x400, which is the 1024 of
  // the fixed field in big-endian order.
  EXPECT_EQ(got[0].clear_hex.substr(0, 16), "d56057bb00000400");
  set_protocol_rand(1, 0);
  park(sync, 3, "masked");
  sync.handle_timeout(nullptr);
  got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].magic, 0xD56057BBu);
  // With a word of 0 the header travels clear, so the bytes on the wire can be expected to differ
  // only when R is nonzero. The decoded magic has to be right in both cases.
  if (got[0].R != 0) {
    EXPECT_NE(got[0].clear_hex.substr(0, 8), "d56057bb") << "masked on the wire";
  }
}

// Each level holds a parked line of its own, so these four do not replace one another. The message
// id, level minus one, tells them apart.
TEST_F(SysLogTest, LevelsOneAndTwoGoOutOnThreeTicksThreeAndFourOnce) {
  park(sync, 1, "one");
  park(sync, 2, "two");
  park(sync, 3, "three");
  park(sync, 4, "four");
  std::vector<std::vector<std::pair<uint32_t, std::string>>> ticks;
  // Reading up to a mark after each tick assigns the datagrams to their tick. The fourth tick
  // proves that the repeats have ended.
  for (int tick = 0; tick < 4; ++tick) {
    sync.handle_timeout(nullptr);
    std::vector<std::pair<uint32_t, std::string>> sent;
    for (const Datagram& d : server.until_mark()) sent.emplace_back(d.msgid, split_line(d.text).message);
    ticks.push_back(sent);
  }
  using Sent = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(ticks[0], (Sent{{0, "one"}, {1, "two"}, {2, "three"}, {3, "four"}}));
  EXPECT_EQ(ticks[1], (Sent{{0, "one"}, {1, "two"}}));
  EXPECT_EQ(ticks[2], (Sent{{0, "one"}, {1, "two"}}));
  EXPECT_TRUE(ticks[3].empty());
}

TEST_F(SysLogTest, ReplacedLineIsSentOnceAndTheNextGetsTheNextNumber) {
  park(sync, 1, "first");
  sync.handle_timeout(nullptr);  // sent once: still owed a second send
  park(sync, 1, "second");        // replaces it: the first goes out once more now
  park(sync, 1, "third");         // "second" was never sent: it goes out now
  sync.handle_timeout(nullptr);
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const Datagram& d : server.until_mark()) seen.emplace_back(d.seq, split_line(d.text).message);
  using Seen = std::vector<std::pair<uint32_t, std::string>>;
  // The number belongs to the line and not to the datagram, so the repeat of "first" keeps 1.
  // Being replaced costs that line its third send, and "second", replaced before a tick, goes out
  // just once.
  EXPECT_EQ(seen, (Seen{{1, "first"}, {1, "first"}, {2, "second"}, {3, "third"}}));
}

TEST_F(SysLogTest, CrashReportGoesOutTwiceAtOnceWithoutPrefix) {
  // The report is posted through a free function and not through the fixture's sync, so the shared
  // instance is started first.
  qz_singleton<CSysLogSync>::instance()->start_work(31000);
  std::string report = "signal 11 at pc 0x1234";
  post_crash_to_server(report.c_str(), int(report.size()));
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 2u);
  for (const Datagram& d : got) {
    EXPECT_EQ(d.seq, 9999999u);
    EXPECT_EQ(d.msgid, 0u);
    EXPECT_EQ(d.text, report + '\0');
  }
  // Of the 2048 bytes, 36 stand before the text, which leaves 2012 for the cut report.
  std::string huge(5000, 'c');
  post_crash_to_server(huge.c_str(), int(huge.size()));
  got = server.until_mark();
  ASSERT_EQ(got.size(), 2u) << "a long report is cut to one datagram, not dropped";
  EXPECT_EQ(got[0].size, 2048u);
}

TEST_F(SysLogTest, MaximumLevelAndSwitchOff) {
  EXPECT_EQ(CSysLogSync::static_syslog_to_server(3, "above the default maximum"), 0);
  EXPECT_EQ(CSysLogSync::static_syslog_to_server(5, "no such level"), 0);
  EXPECT_EQ(CSysLogSync::static_syslog_to_server(0, "no such level"), 0);
  set_syslog_addr_param(server.loghost(0).c_str());
  EXPECT_EQ(get_syslog_max_level(), 0);
  EXPECT_EQ(CSysLogSync::static_syslog_to_server(1, "off"), 0);
  // park() gets past the level check at the entrance, so this shows that the tick itself also
  // sends nothing at level 0.
  park(sync, 1, "parked before");
  sync.handle_timeout(nullptr);
  EXPECT_TRUE(server.until_mark().empty()) << "level 0 sends nothing at all";
  set_syslog_addr_param(server.loghost(4).c_str());
  EXPECT_EQ(CSysLogSync::static_syslog_to_server(4, "level %d", 4), 1);
}

TEST_F(SysLogTest, SecretsNeverLeaveInTheLine) {
  park(sync, 1, "cdn %s failed", "http://cdn.example/live/1.ts?tkn=s3cr3tvalue&x=1");
  sync.handle_timeout(nullptr);
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(split_line(got[0].text).message, "cdn http://cdn.example/live/1.ts?tkn=***&x=1 failed");
  // The length must be that of the masked text; taken before the replacement it would be larger
  // than what is sent.
  EXPECT_EQ(got[0].length, got[0].text.size());
  EXPECT_FALSE(cap.contains("s3cr3tvalue")) << "nor in the local line about it";
}

TEST_F(SysLogTest, OverlongLineIsRefused) {
  // With a prefix of at least 27 characters and the NUL, the line would need 818 bytes or more.
  // Unlike a crash report it is not cut: park returns 0 and the tick has nothing to send.
  std::string text(790, 'x');
  EXPECT_EQ(park(sync, 1, "%s", text.c_str()), 0);
  EXPECT_TRUE(cap.contains("logsync fail to format syslog:"));
  sync.handle_timeout(nullptr);
  EXPECT_TRUE(server.until_mark().empty());
}

TEST_F(SysLogTest, LinesFromSeveralThreadsSentByTheCommThread) {
  CThreadComm comm;
  comm.open();
  comm.schedule_timer(&sync, "sysLogSyn", 20);
  std::thread thread([&] { comm.run_loop(); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each writer uses its own level, 1 to 4, so the threads compete for sync but not for the
      // same parked line.
      for (int i = 0; i < 20; ++i) park(sync, 1 + t, "writer %d line %d", t, i);
    });
  }
  for (auto& w : writers) w.join();
  // Gives the 20 ms timer several more ticks, so the last line of each level goes out before the
  // loop is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  comm.close();
  thread.join();
  auto got = server.until_mark();
  // How many datagrams arrive depends on how ticks and writers interleave; the last line of each
  // of the four levels is the least to expect. A line torn between threads would fail split_line
  // below.
  EXPECT_GE(got.size(), 4u);
  for (const Datagram& d : got) EXPECT_TRUE(split_line(d.text).ok);
}

TEST(SysLogAccount, FirstSettingWinsAndKeepsTheTail) {
  struct Case {
    std::string text;
    std::string expected;  // 12 bytes
  };
  // Twelve characters and the NUL make 13 bytes, so "ABCDEFGHIJKL" loses its first letter. A
  // shorter account is filled up with NULs.
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", std::string("JKLMNOPQRST\0", 12)},
      {"ABCDE", std::string("ABCDE\0\0\0\0\0\0\0", 12)},
      {"ABCDEFGHIJKL", std::string("BCDEFGHIJKL\0", 12)},
  };
  LogServer& server = shared_server();
  for (const Case& c : cases) {
    zik_set_work_mod(1);
    set_syslog_addr_param(server.loghost().c_str());
    // A new object per case, because the first account set on an object stays, as the ignored
    // "OTHER" shows.
    CSysLogSync sync;
    ASSERT_EQ(sync.start_work(31000), 0);
    sync.config_account(c.text.c_str(), int(c.text.size()) + 1);
    sync.config_account("OTHER", 6);
    park(sync, 1, "acct");
    sync.handle_timeout(nullptr);
    auto got = server.until_mark();
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].account, c.expected) << c.text;
    zik_set_work_mod(0);
  }
}

TEST(SysLogServerSetting, LoghostTextsAndDefaults) {
  qztest::LogCapture cap;
  struct Case {
    const char* text;
    int level;
    uint32_t ip;
    uint16_t port;
  };
  // The level in front is optional and defaults to 2. It is taken over even when the address
  // behind it is refused, and a refused address clears the one from the case before. Names are
  // resolved, and a port may be written in hex: 0x50 is 80.
  const Case cases[] = {
      {"127.0.0.1:4000", 2, 0x7F000001, 4000},
      {"  3: 10.1.2.3:99", 3, 0x0A010203, 99},
      {"0:10.1.2.3:99", 0, 0x0A010203, 99},
      {"1:localhost:5555", 1, 0x7F000001, 5555},
      {"10.1.2.3", 2, 0, 0},         // a dotted address needs its port
      {"10.1.2.3:70000", 2, 0, 0},   // no such port
      {"4:10.1.2.3:0x50", 4, 0x0A010203, 80},
      {"256.1.2.3:5", 2, 0, 0},
      {"1:2:3", 1, 0, 0},
  };
  for (const Case& c : cases) {
    set_syslog_addr_param(c.text);
    EXPECT_EQ(get_syslog_max_level(), c.level) << c.text;
    EXPECT_EQ(get_syslog_server_addr().ip, c.ip) << c.text;
    EXPECT_EQ(get_syslog_server_addr().port, c.port) << c.text;
  }
  // Sets a known address first, so that the next two calls can be seen to leave it alone.
  set_syslog_addr_param("10.9.9.9:9");
  std::string long_host = "2:" + std::string(70, 'h') + ".example:1";
  cap.clear();
  set_syslog_addr_param(long_host.c_str());
  EXPECT_TRUE(cap.contains("fail to parse domain:" + long_host));
  EXPECT_EQ(get_syslog_server_addr().ip, 0x0A090909u) << "an overlong host changes nothing";
  set_syslog_addr_param(nullptr);
  EXPECT_EQ(get_syslog_server_addr().port, 9);

  // The fallback only fills an unset server.
  init_syslog_addr_param(nullptr, "10.0.0.1:7");
  EXPECT_EQ(get_syslog_server_addr().ip, 0x0A090909u);
  // An address of zeros counts as unset, which is what lets the fallback take effect.
  set_syslog_server_addr(qz_sock_addr{0, 0, 0});
  init_syslog_addr_param(nullptr, "10.0.0.1:7");
  EXPECT_EQ(get_syslog_server_addr().ip, 0x0A000001u);
  EXPECT_EQ(get_syslog_server_addr().port, 7);

  // Without "loghost" the first tick applies the built-in server (this device) and level 2.
  set_syslog_server_addr(qz_sock_addr{0, 0, 0});
  // Starts from 4 so that the change to 2 made by the tick is visible.
  set_syslog_max_level(4);
  CSysLogSync sync;
  sync.handle_timeout(nullptr);
  EXPECT_EQ(get_syslog_max_level(), 2);
  EXPECT_EQ(get_syslog_server_addr().ip, 0x7F000001u);
  EXPECT_EQ(get_syslog_server_addr().port, 40000);

  // The built-in server is a setting of its own.
  LogServer& server = shared_server();
  // The default carries level 3, so the line parked at level 3 below is within the maximum once
  // the tick has applied it.
  set_syslog_default_addr(server.loghost(3).c_str(), nullptr);
  set_syslog_server_addr(qz_sock_addr{0, 0, 0});
  zik_set_work_mod(2);
  ASSERT_EQ(sync.start_work(31000), 0);
  park(sync, 3, "to the configured default");
  sync.handle_timeout(nullptr);
  auto got = server.until_mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(split_line(got[0].text).message, "to the configured default");
  zik_set_work_mod(0);
  // Puts the default server back for tests that run later in the same process.
  set_syslog_default_addr("2:localhost:40000", "127.0.0.1:40000");
}

}  // namespace
