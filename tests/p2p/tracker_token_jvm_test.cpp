// The tracker's token check through the engine's real RSA bridge into a JVM
// embedded in this test, whose RsaHelper does real RSA with java.security.
// The loopback test tracker signs its tokens with a key openssl made for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "p2p/chan_comm.h"
#include "p2p/token2_utils.h"
#include "p2p/tracker_base.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/embedded_jvm.h"
#include "tests/p2p/support/test_tracker_kind.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::RecordingComm;
using qztest::TestTrackerKind;
using qztest::TestTrackerProc;

// The tracker commands below repeat this id as "to=", which is how a sent reply reaches the client
// made with it.
constexpr uint64_t kCid = 0x0BADC0FFEE0DDF00ull;

// Both clocks count microseconds and stand still unless a test moves them, so timeouts and token
// limits fall on exact seconds.
std::atomic<uint64_t> g_mono{0}, g_wall{0};
uint64_t mono_us() { return g_mono.load(); }
uint64_t wall_us() { return g_wall.load(); }

// Installs the fake clocks for as long as it lives. The fixture declares it first, so it is in
// place before the reactor and the channel are built and goes away after they are destroyed.
struct Clocks {
  Clocks() {
    g_mono = 9000000000ull * 1000;
    g_wall = 1900000000ull * 1000000;
    qz_set_mono_clock_source(mono_us);
    qz_set_wall_clock_source(wall_us);
  }
  ~Clocks() {
    qz_set_mono_clock_source(nullptr);
    qz_set_wall_clock_source(nullptr);
  }
  uint64_t ms() const { return g_mono.load() / 1000; }
};

// Spreads test processes that run side by side over 50 starting ports, 100 apart, from 51000 to
// 55900. Process 1234, for example, gives 1234 % 50 = 34 and so port 54400.
uint16_t base_port() { return static_cast<uint16_t>(51000 + (getpid() % 50) * 100); }

std::string hex(const uint8_t* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += x[d[i] >> 4], s += x[d[i] & 15];
  return s;
}

std::string sha1_hex(const uint8_t* d, size_t n) {
  uint8_t out[20];
  P2PUtils::calculateSha1Hash(d, static_cast<uint32_t>(n), out);
  return hex(out, 20);
}

class TrackerTokenTest : public ::testing::Test {
 protected:
  // The JVM helper returns an error text, and an empty one means success. The local address comes
  // last because the port is known only once the channel has been initialized.
  void SetUp() override {
    std::string jvm = qztest::start_embedded_jvm();
    ASSERT_TRUE(jvm.empty()) << jvm;
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    ASSERT_EQ(reactor.open(50, 20, "trjvm", nullptr), 0);
    ASSERT_EQ(comm.initialize(&reactor, base_port(), 100), 0);
    kind.localAddr = qz_sock_addr{2, comm.get_socket_port(), 0x7F000001};
  }
  void TearDown() override { comm.close(); }
  // A failed ASSERT leaves this helper, not the test that called it: the test is marked as failed
  // but runs on.
  void cmd(const std::string& line) {
    std::string r = tracker.command(line);
    ASSERT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }
  // Runs the exchange until it is quiet. The inner loop reads the socket until the received total
  // stops changing, with n = -1 forcing at least one read. Handling a reply may send a new
  // request, so the outer loop syncs with the tracker again and ends only after a round that
  // brought nothing.
  void settle() {
    for (;;) {
      ASSERT_EQ(tracker.command("sync").substr(0, 2), "ok");
      int before = comm.down().sum;
      for (int n = -1; n != comm.down().sum;) {
        n = comm.down().sum;
        comm.handle_input(static_cast<long>(comm.main_socket()));
      }
      if (comm.down().sum == before) return;
    }
  }
  // Moves the monotonic clock by one second, fires the timer and lets the answers arrive. The wall
  // clock stays put, so ticks alone do not bring a token closer to its limit.
  void tick() {
    g_mono += 1000 * 1000;
    kind.handle_timeout(const_cast<char*>(kind.getScheduleName()));
    settle();
  }
  std::string token_sha1() {
    uint16_t len = 0;
    unsigned char* t = kind.get_token2(len);
    return sha1_hex(t, len);
  }
  // Gives the seconds after t0 at which a connect (1001) was sent, with several in the same second
  // counted once. A send at t0 + 120000 ms gives 120. The subtraction is unsigned, so no send may
  // be older than t0; the first login passes because the clock stands still while it settles.
  std::vector<uint64_t> connect_ticks(uint64_t t0) const {
    std::vector<uint64_t> out;
    for (auto& s : rec.sent) {
      uint64_t sec = (s.clock - t0) / 1000;
      if (s.msgId == 1001 && (out.empty() || out.back() != sec)) out.push_back(sec);
    }
    return out;
  }

  Clocks clocks;
  TestTrackerProc tracker;
  qz_select_reactor reactor;
  CChanComm comm;
  RecordingComm rec{&comm};
  TestTrackerKind kind{TrackerBase::KIND_LIVE, &rec, kCid};
};

TEST_F(TrackerTokenTest, TokenFromTheTrackerIsCheckedAndKept) {
  qztest::LogCapture logs;
  ASSERT_EQ(kind.initialize(&reactor, nullptr, tracker.addr(0).c_str()), 0);
  kind.start();
  settle();
  ASSERT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_TRUE(kind.events.empty());
  EXPECT_EQ(kind.isValidPeer(), 1);
  uint16_t len = 0;
  unsigned char* token = kind.get_token2(len);
  EXPECT_EQ(len, 132);
  auto replies = tracker.entries("out", 1002);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(token_sha1(), replies.back().get("tokensha1")) << "the last accepted token is kept";
  // A fresh token's limit lies a fixed span ahead of the wall clock.
  EXPECT_EQ(kind.tokenExpiry(), qz_time_sec() + 7200);
  // Neither the token nor any part of it reaches the log.
  std::string tokenHex = hex(token, len);
  // Two windows of 16 hex digits are searched for, token bytes 0 to 7 and 4 to 11, so a log line
  // with just the start of the token is caught as well.
  for (auto& l : logs.lines()) {
    EXPECT_EQ(l.text.find(tokenHex.substr(0, 16)), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(tokenHex.substr(8, 16)), std::string::npos) << l.text;
  }
}

struct BadToken {
  const char* mode;
  const char* reason;
};

TEST_F(TrackerTokenTest, ATokenThatFailsItsCheckReports4098AndKeepsConnecting) {
  ASSERT_EQ(kind.initialize(&reactor, nullptr, tracker.addr(0).c_str()), 0);
  // With the automatic answers off, the client stays in the connecting state and sees just the
  // replies sent by hand below.
  cmd("answer all all off");
  kind.start();
  settle();
  std::string to = " to=" + std::to_string(kCid);
  const BadToken cases[] = {
      {"badcheck", "hashV"},  // check word does not match the deciphered bytes
      {"badblock", "hashV"},  // RSA block damaged: the padding check fails in Java
      {"otherkey", "hashV"},  // signed with a key the reply does not carry
      {"len16", "hashV"},     // deciphers to 16 bytes, not 20
      {"badpub", "pubKey"},   // a key Java cannot read
  };
  for (auto& c : cases) {
    // Cleared for each case, so the single event expected below belongs to this reply and not to
    // an earlier one.
    kind.events.clear();
    cmd(std::string("send 1002 token=") + c.mode + to);
    settle();
    ASSERT_EQ(kind.events.size(), 1u) << c.mode;
    EXPECT_EQ(kind.events[0].code, 4098) << c.mode;
    EXPECT_EQ(kind.events[0].name, c.reason) << c.mode;
    EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTING) << c.mode;
    EXPECT_EQ(kind.isValidPeer(), 0) << c.mode;
  }
  // Then a good one.
  kind.events.clear();
  cmd("send 1002 token=good" + to);
  settle();
  EXPECT_TRUE(kind.events.empty());
  EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(kind.isValidPeer(), 1);
}

TEST_F(TrackerTokenTest, AReplyWithoutAKeyLeavesTheTokenHeldBefore) {
  ASSERT_EQ(kind.initialize(&reactor, nullptr, tracker.addr(0).c_str()), 0);
  kind.start();
  settle();
  ASSERT_EQ(kind.isValidPeer(), 1);
  std::string held = token_sha1();
  std::string to = " to=" + std::to_string(kCid);
  cmd("send 1002 token=nokey" + to);
  settle();
  EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(token_sha1(), held);
  // A failing token while connected reports and changes neither state nor token.
  cmd("send 1002 token=badcheck" + to);
  settle();
  // One event in total: the reply without a key reported nothing, the failed check reported once.
  ASSERT_EQ(kind.events.size(), 1u);
  EXPECT_EQ(kind.events[0].name, "hashV");
  EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(token_sha1(), held);
  // A 300-byte token is taken unchecked and not kept.
  cmd("send 1002 token=long" + to);
  settle();
  EXPECT_EQ(token_sha1(), held);
}

TEST_F(TrackerTokenTest, WithATokenSilenceMovesToTheNextGroupAfter120SecondsOnce) {
  std::string a = tracker.addr(0), b = tracker.addr(1), c = tracker.addr(2);
  ASSERT_EQ(kind.initialize(&reactor, nullptr, (a + "-" + b + "-" + c).c_str()), 0);
  kind.start();
  settle();
  ASSERT_EQ(kind.isValidPeer(), 1);
  uint64_t t0 = clocks.ms();
  cmd("answer all all off");
  for (int i = 0; i < 152; ++i) tick();
  // After 120 silent seconds the client logs in at the second group, tries again after gaps of 2,
  // 4 and 10 seconds, and at 150 moves on to the third, where the gaps start over with 152.
  EXPECT_EQ(connect_ticks(t0), (std::vector<uint64_t>{0, 120, 122, 126, 136, 150, 152}));
  std::set<std::string> at120, at150;
  for (auto& s : rec.sent) {
    char buf[24];
    if (s.msgId != 1001) continue;
    if (s.clock == t0 + 120000) at120.insert(P2PUtils::socketAddrToHost(&s.to, buf));
    if (s.clock == t0 + 150000) at150.insert(P2PUtils::socketAddrToHost(&s.to, buf));
  }
  EXPECT_EQ(at120, (std::set<std::string>{b})) << "the next group at once";
  EXPECT_EQ(at150, (std::set<std::string>{c})) << "which kept its 30 s";
  EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTING);
}

TEST_F(TrackerTokenTest, AnExpiredTokenIsRenewedAtTheHalfHourCheck) {
  ASSERT_EQ(kind.initialize(&reactor, nullptr, tracker.addr(2).c_str()), 0);
  kind.start();
  settle();
  uint64_t t0 = clocks.ms();
  std::string first = token_sha1();
  // Within its limit nothing happens at the first check; past it, a new login.
  for (int i = 0; i < 1800; ++i) tick();
  EXPECT_EQ(connect_ticks(t0), (std::vector<uint64_t>{0}));
  // The token's limit lies 7200 s ahead, so a jump of 7300 s puts it in the past. The first 1800
  // ticks passed one check with the limit still ahead; the next check, at 3600, finds the token
  // expired and logs in.
  g_wall += 7300ull * 1000000;
  for (int i = 0; i < 1800; ++i) tick();
  EXPECT_EQ(connect_ticks(t0), (std::vector<uint64_t>{0, 3600}));
  EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_NE(token_sha1(), first);
  EXPECT_EQ(kind.tokenExpiry(), qz_time_sec() + 7200);
}

}  // namespace
