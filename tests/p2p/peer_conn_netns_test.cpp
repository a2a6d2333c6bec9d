// Peer links over real UDP between network namespaces: each host has its
// transport's sockets in its own namespace, a tracker client logged into the
// test tracker (which relays SDP requests and hands out tokens checked with
// real RSA in an embedded JVM), and a connection manager; the server-peer
// stand-in answers quick connects. All run from this thread on the injected
// clock; nftables drops datagrams and rewrites addresses on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/chan_comm.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/vs_vector.h"
#include "tests/p2p/support/embedded_jvm.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/p2p/support/peer_conn_rig.h"
#include "tests/p2p/support/test_tracker_kind.h"

namespace {

using qztest::FakeMonoClock;
using qztest::NetnsLab;
using qztest::OriginProc;

// Namespaces: the hub routes between the leaves.
constexpr int kHub = 0, kA = 1, kB = 2, kT = 3, kS = 4;

std::string ip_text(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return b;
}

std::string text_of(const qz_sock_addr& a) {
  char buf[24];
  return P2PUtils::socketAddrToHost(&a, buf);
}

// Gives test processes different port ranges in steps of 40, the same 40 that Host::open passes
// beside it. Process id 1234 gives 1234 % 50 = 34 and so 47000 + 1360 = 48360; the highest base is
// 48960. Ids that differ by a multiple of 50 share a base.
uint16_t base_port() { return static_cast<uint16_t>(47000 + (getpid() % 50) * 40); }

// The leaf's end of its veth pair.
std::string leaf_dev(NetnsLab& lab, int i) {
  // Takes the name between the first ": " and the '@' of a one-line listing: in "2: qzl1@if3: ..."
  // a is 1 and b is 7, so substr(3, 4) yields "qzl1". Lines without an '@' or without "qzl" are
  // passed over. A failed popen gives an empty name, which the callers assert against.
  std::string cmd = "ip -n " + lab.name(i) + " -o link show";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    size_t a = line.find(": "), b = line.find('@');
    if (a != std::string::npos && b != std::string::npos && line.find("qzl") != std::string::npos)
      out = line.substr(a + 2, b - a - 2);
  }
  if (p) pclose(p);
  return out;
}

// A tracker client whose peer lists and relays reach the connection manager, as
// the P2P engine hands them on.
class HostTracker : public qztest::TestTrackerKind {
 public:
  // The base class handles a notice first, then it goes to `conn` without the hash. `conn` stays
  // null until the Host constructor body runs, because Host builds its tracker before its
  // connection manager.
  HostTracker(ICommBase* comm, uint64_t cid) : TestTrackerKind(KIND_LIVE, comm, cid) {}
  void notify_peers(unsigned char* hash, vs_vector& list, uint32_t peerCount, uint32_t seederCount) override {
    TestTrackerKind::notify_peers(hash, list, peerCount, seederCount);
    if (conn) conn->notify_peers(list, peerCount, seederCount);
  }
  void notify_SDPRequest(unsigned char* hash, uint64_t remote, qz_sock_addr* addrs, uint32_t count, uint32_t rangeCC,
                         const char* account, uint32_t playIdx) override {
    TestTrackerKind::notify_SDPRequest(hash, remote, addrs, count, rangeCC, account, playIdx);
    if (conn) conn->notify_SDPRequest(remote, addrs, count, rangeCC, account, playIdx);
  }
  CPeerConnBase* conn = nullptr;
};

// The order of the members matters: rec wraps comm, tracker takes rec, and task takes both, so
// each is declared after what it points to. Destruction runs the other way, so conn goes before
// the owner, task and reactor it was initialized with.
struct Host {
  Host(NetnsLab& l, int n, uint64_t id) : lab(l), ns(n), cid(id), tracker(&rec, id), task(id, &rec, &tracker) {
    reactor.open(40, 8, "host", nullptr);
    task.set_reactor(&reactor);
    tracker.conn = &conn;
  }
  // The manager stops first because stopping sends quits to linked peers, which needs the sockets
  // still open; the tracker client follows, and the transport closes last. The whole sequence runs
  // inside the host's namespace.
  ~Host() {
    in([&] {
      conn.stop_work();
      tracker.stop_work();
      comm.close();
    });
  }
  // Everything a host does happens inside its namespace: a port change opens its new socket there.
  void in(const std::function<void()>& f) { lab.enter(ns, f); }
  // Collects the result of each step in `ok`, so a failure skips the initializations after it and
  // comes back as false. The own address is built after comm.initialize because the port is read
  // from the opened socket. An empty trackerText leaves the tracker client uninitialized, and
  // step() then passes over its timer.
  bool open(const std::string& trackerText) {
    bool ok = false;
    in([&] {
      ok = comm.initialize(&reactor, base_port(), 40) == 0;
      qz_sock_addr self{2, comm.get_socket_port(), lab.ip(ns)};
      task.selfAddr = self;
      tracker.localAddr = self;
      ok = ok && comm.register_handle(CP2PMsgHeader::PROTOCOL_ID, &Host::onPeerDatagram, this) == 0;
      ok = ok && conn.initialize_base(&reactor, &task, &owner) == 0;
      conn.start_work();
      if (!trackerText.empty()) {
        ok = ok && tracker.initialize(&reactor, nullptr, trackerText.c_str()) == 0;
        tracker.start();
      }
    });
    return ok;
  }
  // The P2P engine's check before the manager: a whole header of major version 1.
  static int onPeerDatagram(unsigned char* data, int len, qz_sock_addr& from, void* ctx) {
    Host* h = static_cast<Host*>(ctx);
    // The length is tested first, so the version is not parsed from a buffer shorter than the
    // 52-byte header.
    if (len < 52 || !CP2PMsgHeader::accept_version(CP2PMsgHeader::parse_protoVer(data))) return 0;
    h->conn.proc_msg(data, static_cast<uint32_t>(len), from);
    return 0;
  }
  // Reads both sockets until a full pass leaves the received-byte sum unchanged, and returns the
  // growth. If the sum goes 100, 160, 160, the second pass ends the loop and the result is 60.
  // settle() takes a result of 0 as a quiet host.
  int pump() {
    int got = 0;
    in([&] {
      for (;;) {
        int before = comm.down().sum;
        comm.handle_input(static_cast<long>(comm.main_socket()));
        if (comm.qel_socket() > 0) comm.handle_input(static_cast<long>(comm.qel_socket()));
        if (comm.down().sum == before) break;
        got += comm.down().sum - before;
      }
    });
    return got;
  }
  bool connectedTo(uint64_t other) {
    for (uint64_t id : owner.connected)
      if (id == other) return true;
    return false;
  }
  // Searches the connected list alone, so a peer still in its handshake gives null, as does one
  // whose link was dropped. connectedTo() differs: it looks through the reports the owner
  // recorded.
  PeerConnect* link(uint64_t other) { return conn.find_peer(other, nullptr, {&conn.m_connectedPeers}); }
  std::string addr() { return ip_text(lab.ip(ns)) + ":" + std::to_string(comm.get_socket_port()); }

  NetnsLab& lab;
  int ns;
  uint64_t cid;
  qz_select_reactor reactor;
  CChanComm comm;
  // The tracker client and the task are given this wrapper instead of comm, so a test can look up
  // in rec.sent what was sent and where to.
  qztest::RecordingComm rec{&comm};
  HostTracker tracker;
  qztest::ConnTask task;
  qztest::ConnOwner owner;
  qztest::TestPeerConn conn;
};

class PeerConnNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing namespace support skips the test, while a JVM that does not start fails it.
    std::string why = qztest::netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string jvm = qztest::start_embedded_jvm();
    ASSERT_TRUE(jvm.empty()) << jvm;
    lab.reset(new NetnsLab(5));
    if (!lab->ok()) GTEST_SKIP() << lab->reason();
    // Without forwarding in the hub, and a default route through it in each leaf, datagrams
    // between two leaves would have no path.
    ASSERT_TRUE(lab->exec(kHub, "sysctl -qw net.ipv4.ip_forward=1"));
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(lab->exec(i, "ip route add default via " + ip_text(lab->hubIp(i))));
  }
  // Hosts go first, because their destructors enter the lab's namespaces and still send. The
  // origin programs follow, and the lab they run in goes last. After a skipped SetUp the pointers
  // are empty and the resets do nothing.
  void TearDown() override {
    hosts.clear();
    tracker.reset();
    server.reset();
    lab.reset();
  }
  qztest::OriginPlace place(int i) {
    NetnsLab* l = lab.get();
    return qztest::OriginPlace{l->name(i), [l, i](const std::function<void()>& f) { return l->enter(i, f); }};
  }
  // A failed ASSERT here returns from this helper, not from the test that called it.
  void startTracker() {
    tracker.reset(new OriginProc("test_tracker.py", {ip_text(lab->ip(kT))}, {}, place(kT)));
    ASSERT_TRUE(tracker->ok()) << tracker->error();
  }
  void startServer() {
    // The second address must be on the device before the program starts, since the program is
    // told to serve both. Tests use it as a source that the host was not given.
    std::string dev = leaf_dev(*lab, kS);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(lab->exec(kS, "ip addr add 10.201.4.3/24 dev " + dev));
    server.reset(new OriginProc("test_server_peer.py", {ip_text(lab->ip(kS)), "10.201.4.3"},
                                {"--cid", std::to_string(kServerCid)}, place(kS)));
    ASSERT_TRUE(server->ok()) << server->error();
  }
  // With a tracker, startTracker() must have run before, because its address is read here. Passing
  // false leaves the host with the connection manager alone.
  Host* addHost(int ns, uint64_t cid, bool withTracker = true) {
    hosts.emplace_back(new Host(*lab, ns, cid));
    Host* h = hosts.back().get();
    EXPECT_TRUE(h->open(withTracker ? tracker->addr(0) : ""));
    return h;
  }
  // Until every origin program handled what reached it and nothing more arrives.
  void settle() {
    // Needs two quiet rounds in a row, because a datagram may still be crossing the hub when one
    // round finds nothing. Received bytes 120, 0, 0 end it after three rounds; 400 rounds are the
    // limit. The sleep is real time, and the injected clock stands still here.
    for (int quiet = 0, rounds = 0; quiet < 2 && rounds < 400; ++rounds) {
      if (tracker) tracker->command("sync");
      if (server) server->command("sync");
      int got = 0;
      for (auto& h : hosts) got += h->pump();
      if (got == 0) {
        ++quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        quiet = 0;
      }
    }
  }
  void step() {
    // One step is one manager tick for the hosts together. The tracker client's timer runs on each
    // fifth tick, after the manager's, and settle() then delivers what the timers sent.
    clock.advance(CPeerConnBase::kTickMs);
    ++ticks;
    for (auto& h : hosts) {
      h->in([&] {
        h->conn.handle_timeout(const_cast<char*>("PeerConnBase"));
        if (ticks % 5 == 0 && h->tracker.initialized()) h->tracker.handle_timeout(const_cast<char*>("TrackerBase"));
      });
    }
    settle();
  }
  // Steps until done() holds or `ms` pass; the clock at that moment, 0 when it never held.
  uint64_t stepUntil(const std::function<bool()>& done, uint64_t ms) {
    // The condition is tested before the first step, so one that already holds returns the present
    // clock. A condition that stays false serves to let time pass: the loop includes t == ms and
    // so makes one step more than ms / kTickMs.
    for (uint64_t t = 0; t <= ms; t += CPeerConnBase::kTickMs) {
      if (done()) return clock.ms();
      step();
    }
    return done() ? clock.ms() : 0;
  }
  void login(std::initializer_list<Host*> hs) {
    settle();
    uint64_t at = stepUntil(
        [&] {
          for (Host* h : hs)
            if (h->tracker.state() != TrackerBase::STATE_CONNECTED || !h->tracker.isValidPeer()) return false;
          return true;
        },
        10000);
    ASSERT_NE(at, 0u) << "the hosts log into the tracker with a token";
  }
  // Builds one entry of the "set peers" command, for example
  // "gid=1152921504606849537,kind=0,addrs=..." for id 0x1000000000000A01. Entries are joined by
  // ";" and several addresses of one peer by "+".
  static std::string peerEntry(Host* h, const std::string& addrs) {
    return "gid=" + std::to_string(h->cid) + ",kind=0,addrs=" + addrs;
  }

  static constexpr uint64_t kServerCid = 0x5E5E00000000A11CULL;
  FakeMonoClock clock;
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<OriginProc> tracker, server;
  // Held by pointer so that a Host* from addHost stays good when the vector grows, and because a
  // Host contains pointers to its own members.
  std::vector<std::unique_ptr<Host>> hosts;
  uint64_t ticks = 0;
};

TEST_F(PeerConnNetnsTest, TwoHostsConnectWithinThreeSeconds) {
  startTracker();
  Host* a = addHost(kA, 0x1000000000000A01ull);
  Host* b = addHost(kB, 0x1000000000000B02ull);
  login({a, b});
  ASSERT_EQ(tracker->command("set peers " + peerEntry(a, a->addr()) + ";" + peerEntry(b, b->addr())).substr(0, 2),
            "ok");
  uint64_t t0 = clock.ms();
  uint64_t at = stepUntil([&] { return a->connectedTo(b->cid) && b->connectedTo(a->cid); }, 10000);
  ASSERT_NE(at, 0u) << "the two hosts never connected";
  EXPECT_LE(at - t0, 3000u);
  // Each side speaks to the other's real address with the code the other gave it.
  PeerConnect* la = a->link(b->cid);
  PeerConnect* lb = b->link(a->cid);
  ASSERT_TRUE(la && lb);
  // A datagram carries the code its receiver handed out, so one side's remote code must equal the
  // other side's own code, in both directions.
  EXPECT_EQ(la->peer->remoteCertifyCode, lb->peer->ownCertifyCode);
  EXPECT_EQ(lb->peer->remoteCertifyCode, la->peer->ownCertifyCode);
  EXPECT_EQ(text_of(la->peer->find_valid_addrs()[0]), b->addr());
  EXPECT_EQ(text_of(lb->peer->find_valid_addrs()[0]), a->addr());
  // And the link holds.
  stepUntil([] { return false; }, 70000);
  EXPECT_TRUE(a->link(b->cid) && b->link(a->cid)) << "keep-alives keep it past the 60 s time-out";
}

TEST_F(PeerConnNetnsTest, TheConnectGoesToTheOneAnsweringAddressOfThree) {
  startTracker();
  std::string dev = leaf_dev(*lab, kB);
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(lab->exec(kB, "ip addr add 10.201.2.3/24 dev " + dev));
  ASSERT_TRUE(lab->exec(kB, "ip addr add 10.201.2.4/24 dev " + dev));
  // B answers from its second address; datagrams to its first and third are dropped.
  ASSERT_TRUE(lab->exec(kB, "ip route replace default via " + ip_text(lab->hubIp(kB)) + " src 10.201.2.3"));
  Host* a = addHost(kA, 0x2000000000000A01ull);
  Host* b = addHost(kB, 0x2000000000000B02ull);
  std::string port = std::to_string(b->comm.get_socket_port());
  // The rule names B's port, so it is added after B has opened its sockets. It drops arrivals at
  // two addresses in B's namespace, so A's sends to them still succeed and are recorded.
  ASSERT_TRUE(lab->exec(kB, "nft add rule inet qz in ip daddr '{ 10.201.2.2, 10.201.2.4 }' udp dport " + port + " drop"));
  login({a, b});
  std::string three = "10.201.2.2:" + port + "+10.201.2.3:" + port + "+10.201.2.4:" + port;
  ASSERT_EQ(tracker->command("set peers " + peerEntry(b, three)).substr(0, 2), "ok");
  // Marks where the login traffic ends, so the sets below hold addresses of the handshake alone.
  // Being sets, they count a resent Hello or a doubled Connect once.
  size_t mark = a->rec.sent.size();
  uint64_t t0 = clock.ms();
  uint64_t at = stepUntil([&] { return a->connectedTo(b->cid) && b->connectedTo(a->cid); }, 15000);
  ASSERT_NE(at, 0u) << "never connected";
  std::set<std::string> hellos, connects;
  for (size_t i = mark; i < a->rec.sent.size(); ++i) {
    if (a->rec.sent[i].msgId == CP2PMsgHeader::MsgHello::TYPE) hellos.insert(text_of(a->rec.sent[i].to));
    if (a->rec.sent[i].msgId == CP2PMsgHeader::MsgConnect::TYPE) connects.insert(text_of(a->rec.sent[i].to));
  }
  EXPECT_EQ(hellos.size(), 3u) << "Hellos went to all three";
  EXPECT_EQ(connects, (std::set<std::string>{"10.201.2.3:" + port}));
  EXPECT_GE(at - t0, CPeerConnBase::kHelloMs) << "A waited out the hello phase for the other two";
}

TEST_F(PeerConnNetnsTest, DroppedServerRepliesChangeThePortThenDropTheLinkOnTime) {
  startServer();
  Host* a = addHost(kA, 0x3000000000000A01ull, false);
  std::string server0 = server->addr(0);
  a->in([&] { a->conn.startFromSuperSeeder(server0.c_str()); });
  settle();
  uint64_t at = stepUntil([&] { return a->connectedTo(kServerCid); }, 3000);
  ASSERT_NE(at, 0u) << "the quick connect was not answered";
  uint16_t qelPort = a->comm.qel_port();
  // Answered keep-alives: nothing is missed.
  stepUntil([] { return false; }, 6000);
  // Six seconds cover about four keep-alive periods of 1.5 s, so a count of 0 shows that replies
  // were credited.
  EXPECT_EQ(a->conn.missedQelActives(), 0);
  ASSERT_NE(a->link(kServerCid), nullptr);
  ASSERT_TRUE(lab->exec(kA, "nft add rule inet qz in ip saddr " + ip_text(lab->ip(kS)) + " drop"));
  uint64_t lastHeard = a->link(kServerCid)->stateStamp;
  uint64_t changed = stepUntil([&] { return a->comm.qel_port() != qelPort; }, 15000);
  ASSERT_NE(changed, 0u) << "the port never changed";
  // Eight checks at 1.5 s make 12 s. The window allows one period either way: 7 x 1.5 = 10.5 s and
  // 9 x 1.5 = 13.5 s.
  EXPECT_GE(changed - lastHeard, 10500u);
  EXPECT_LE(changed - lastHeard, 13500u) << "the eighth silent check (every 1.5 s) changes it";
  // The server hears of the change from the new port, with a zero external address.
  settle();
  // The drop rule works on what A receives, so the server still hears A. The sender's port is the
  // text after the ':' in the entry's "from" field.
  bool told = false;
  for (auto& e : server->entries("in", CP2PMsgHeader::MsgChangeIP::TYPE)) {
    std::string from = e.get("from");
    if (from.substr(from.find(':') + 1) == std::to_string(a->comm.qel_port()) && e.get("ext") == "0.0.0.0:0")
      told = true;
  }
  EXPECT_TRUE(told);
  uint64_t lost = stepUntil(
      [&] {
        for (uint64_t id : a->owner.lost)
          if (id == kServerCid) return true;
        return false;
      },
      15000);
  ASSERT_NE(lost, 0u);
  EXPECT_GE(lost - lastHeard, 20000u);
  EXPECT_LE(lost - lastHeard, 20400u) << "dropped 20 s after it was last heard";
}

TEST_F(PeerConnNetnsTest, AForgedQuickConnectReplyFromAForeignAddressChangesNothing) {
  startServer();
  Host* a = addHost(kA, 0x4000000000000A01ull, false);
  ASSERT_EQ(server->command("answer 4012 off").substr(0, 2), "ok");
  std::string server0 = server->addr(0);
  a->in([&] { a->conn.startFromSuperSeeder(server0.c_str()); });
  settle();
  std::string to = " to=" + std::to_string(a->cid);
  // From the server's other address (not one the link was opened to), with the right code.
  ASSERT_EQ(server->command("send 4013 from=10.201.4.3" + to).substr(0, 2), "ok");
  // The second attempt names the placeholder id under which A files the pending link, so the id
  // fits and the source address is what is left to refuse it.
  ASSERT_EQ(server->command("send 4013 from=10.201.4.3 hcid=" + std::to_string(Peer::kServerPlaceholderId) + to)
                .substr(0, 2),
            "ok");
  settle();
  EXPECT_EQ(a->conn.where(Peer::kServerPlaceholderId), "connecting");
  EXPECT_TRUE(a->owner.connected.empty());
  EXPECT_TRUE(a->owner.lost.empty());
  ASSERT_EQ(server->command("answer 4012 on").substr(0, 2), "ok");
  ASSERT_NE(stepUntil([&] { return a->connectedTo(kServerCid); }, 2000), 0u) << "the resent quick connect is answered";
  uint32_t arranged = a->link(kServerCid)->peer->remoteCertifyCode;
  ASSERT_EQ(server->command("send 4013 from=10.201.4.3 arranged=12345" + to).substr(0, 2), "ok");
  settle();
  ASSERT_NE(a->link(kServerCid), nullptr);
  EXPECT_EQ(a->link(kServerCid)->peer->remoteCertifyCode, arranged);
  EXPECT_EQ(a->owner.connected.size(), 1u);
}

TEST_F(PeerConnNetnsTest, ANatAddressChangeKeepsACommonLinkAlive) {
  // The hub rewrites A's address on the way out (10.201.9.1) and back in.
  auto nat = [&](const std::string& ext) {
    // The flush makes sure that one mapping is in force at a time. Outgoing datagrams get `ext` as
    // source, and arrivals for `ext` get A's address back.
    std::string a = ip_text(lab->ip(kA));
    return lab->exec(kHub, "nft flush table ip qznat") &&
           lab->exec(kHub, "nft add rule ip qznat post ip saddr " + a + " ip saddr set " + ext) &&
           lab->exec(kHub, "nft add rule ip qznat pre ip daddr " + ext + " ip daddr set " + a);
  };
  ASSERT_TRUE(lab->exec(kHub, "nft add table ip qznat"));
  // Prerouting comes before the hub's routing decision, so a datagram to the outside address
  // already carries A's real address when a route is chosen.
  ASSERT_TRUE(lab->exec(kHub, "nft add chain ip qznat pre '{ type filter hook prerouting priority -300; }'"));
  ASSERT_TRUE(lab->exec(kHub, "nft add chain ip qznat post '{ type filter hook postrouting priority 300; }'"));
  ASSERT_TRUE(nat("10.201.9.1"));
  startTracker();
  Host* a = addHost(kA, 0x5000000000000A01ull);
  Host* b = addHost(kB, 0x5000000000000B02ull);
  login({a, b});
  std::string aPort = std::to_string(a->comm.get_socket_port());
  ASSERT_EQ(tracker->command("set peers " + peerEntry(a, "10.201.9.1:" + aPort) + ";" + peerEntry(b, b->addr()))
                .substr(0, 2),
            "ok");
  ASSERT_NE(stepUntil([&] { return a->connectedTo(b->cid) && b->connectedTo(a->cid); }, 10000), 0u);
  EXPECT_EQ(text_of(b->link(a->cid)->peer->find_valid_addrs()[0]), "10.201.9.1:" + aPort);
  ASSERT_TRUE(nat("10.201.9.2"));
  stepUntil([] { return false; }, 70000);
  ASSERT_TRUE(a->link(b->cid) && b->link(a->cid)) << "the link outlived the 60 s time-out";
  EXPECT_EQ(text_of(b->link(a->cid)->peer->find_valid_addrs()[0]), "10.201.9.2:" + aPort)
      << "B speaks to A's new address";
  EXPECT_TRUE(b->owner.lost.empty());
  EXPECT_TRUE(a->owner.lost.empty());
}

}  // namespace
