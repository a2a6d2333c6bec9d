// The peer record, its link node and the seeder entry.
#include "p2p/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "p2p/peer_connect.h"
#include "runtime/alloc.h"
#include "tests/runtime/support/log_capture.h"

// These tests build peer records, link nodes and seeder entries by hand and check what their
// public calls return, with no network involved. The access struct opens the private address and
// account pointers, so a test can put a bad value in one and see how the record reads and destroys
// itself afterwards. A test that spoils a pointer must first save the real one: it either restores
// it before the record dies or frees the array itself. Handles taken before a delete show whether
// the record is really gone.
struct PeerTestAccess {
  static qz_sock_addr*& guard1(Peer& p) { return p.addrsGuard1_; }
  static qz_sock_addr* addrs(Peer& p) { return p.addrs_; }
  static char*& account(Peer& p) { return p.account_; }
};

namespace {

// Ports and addresses both count up from a fixed base, so entry 0 has port 41000 and no two
// entries are equal. The duplicate and lookup checks below rely on that.
std::vector<qz_sock_addr> addrs_of(int n) {
  std::vector<qz_sock_addr> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = {2, static_cast<uint16_t>(41000 + i), 0x0a000001u + static_cast<uint32_t>(i)};
  return v;
}

TEST(Peer, FreshRecordState) {
  auto a = addrs_of(1);
  Peer p(0x1122334455667788ULL, a.data(), 1, Peer::kKindCommon, "acc-1", 0);
  EXPECT_EQ(p.connectId, 0x1122334455667788ULL);
  // The start value varies from record to record, so only its bound can be checked. nextMsgSeq
  // steps first and then returns the stored value.
  EXPECT_LT(p.msgSeq, Peer::kSeqBound);
  uint32_t first = p.msgSeq;
  EXPECT_EQ(p.nextMsgSeq(), first + 1);
  EXPECT_EQ(p.msgSeq, first + 1);
  // Own codes start at 1, which keeps them apart from the 0 that remoteCertifyCode holds in a
  // fresh record.
  EXPECT_GE(p.ownCertifyCode, 1u);
  EXPECT_LE(p.ownCertifyCode, 99999999u);
  EXPECT_EQ(p.remoteCertifyCode, 0u);
  EXPECT_EQ(p.ownRate, Peer::kRateUnset);
  EXPECT_EQ(p.peerRate, Peer::kRateUnset);
  EXPECT_EQ(p.usable, 1);
  EXPECT_EQ(p.state, 1);
  EXPECT_EQ(p.addrCount, 1);
  EXPECT_EQ(p.playIndex, 0u);
  EXPECT_EQ(p.piecesSinceCheck, 0u);
  EXPECT_STREQ(p.getAccountId(), "acc-1");
}

// The own certify code is a link's only access check: the seeded generator (which the
// sequence numbers use) must not decide it.
TEST(Peer, CertifyCodesDoNotFollowTheSeededGenerator) {
  std::vector<uint32_t> seqs[2];
  std::set<uint32_t> codes;
  for (auto& run : seqs) {
    // Both runs start from the same seed, so whatever draws on rand() must come out the same
    // twice.
    srand(7);
    for (int i = 0; i < 16; ++i) {
      Peer p(1, nullptr, 0, Peer::kKindCommon, nullptr, 0);
      run.push_back(p.msgSeq);
      codes.insert(p.ownCertifyCode);
    }
  }
  EXPECT_EQ(seqs[0], seqs[1]);   // the jitter generator repeats with its seed
  // Two runs of 16 records give 32 codes. Asking for 31 distinct ones leaves room for a single
  // chance collision.
  EXPECT_GE(codes.size(), 31u);  // the codes do not
}

TEST(Peer, AddressCountsByKind) {
  struct Row {
    uint8_t kind;
    int stored;
    int expectCount;
  } rows[] = {
      {Peer::kKindServer, 150, 100}, {Peer::kKindServer, 3, 3}, {Peer::kKindCommon, 3, 1},
      {Peer::kKindTcpSeeder, 2, 1},  {Peer::kKindCommon, 0, 0}, {Peer::kKindServer, 300, 100},
  };
  // getAddresses caps a server record at 100 entries and the other kinds here at one. With nothing
  // stored it still returns a non-null pointer, and only the count says that there is nothing to
  // read.
  for (const Row& r : rows) {
    auto a = addrs_of(r.stored);
    Peer p(9, a.data(), static_cast<uint16_t>(r.stored), r.kind, nullptr, 0);
    int count = -1;
    qz_sock_addr* got = p.getAddresses(count);
    ASSERT_NE(got, nullptr) << "kind " << int(r.kind) << " stored " << r.stored;
    EXPECT_EQ(count, r.expectCount) << "kind " << int(r.kind) << " stored " << r.stored;
    if (r.stored > 0) {
      EXPECT_EQ(got[0].port, 41000);
    }
    // The stored count stops at 255 instead of wrapping: 300 addresses read as 255, not as 300 -
    // 256 = 44.
    EXPECT_EQ(p.addrCount, r.stored > 255 ? 255 : r.stored);
  }
}

TEST(Peer, GuardCopiesThatDifferYieldNoAddresses) {
  qztest::LogCapture log;
  auto a = addrs_of(2);
  auto* p = new Peer(0xabcULL, a.data(), 2, Peer::kKindServer, nullptr, 0);
  // Keep the real array before the guard is changed, because the destructor will refuse to free it
  // and the test has to do so.
  qz_sock_addr* array = PeerTestAccess::addrs(*p);
  qz_sock_addr other{};
  PeerTestAccess::guard1(*p) = &other;
  // Starting from -1 proves that the failing call writes the count and doesn't just leave it.
  int count = -1;
  EXPECT_EQ(p->getAddresses(count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(p->find_valid_addrs(), nullptr);
  // The log names the record by its connect ID in hex, hence abc.
  EXPECT_TRUE(log.contains("peer's addr is not same,abc,"));
  delete p;  // logs and leaves the array alone
  EXPECT_TRUE(log.contains("peer's addr is invalid,fail to free!abc"));
  free_ex(array);
}

// On 64-bit hosts the heap lies above 4 GiB: such records must still read as valid.
TEST(Peer, RecordAbove4GiBIsValid) {
  auto a = addrs_of(1);
  Peer p(5, a.data(), 1, Peer::kKindCommon, "x", 0);
  qz_sock_addr* got = p.find_valid_addrs();
  ASSERT_NE(got, nullptr);
  if (sizeof(void*) == 8) {
    EXPECT_GT(reinterpret_cast<uintptr_t>(got), 0xFFFFFFFFull);
  }
}

TEST(Peer, AccountTexts) {
  // A length-bounded copy of a text that is not terminated where it ends in the datagram.
  const char raw[] = {'p', 'e', 'e', 'r', 'X', 'Y'};
  // Only the first 4 of the 6 bytes belong to the text; the copy must add its own terminator.
  Peer p(1, nullptr, 0, Peer::kKindCommon, raw, 4);
  EXPECT_STREQ(p.getAccountId(), "peer");

  Peer none(2, nullptr, 0, Peer::kKindCommon, nullptr, 0);
  // A null account reads as an empty string, so callers can use the result without a null check.
  EXPECT_STREQ(none.getAccountId(), "");
  // Length 0 means the text runs to its terminator, while the 6 passed further down cuts the text
  // after six characters. Each update replaces the earlier text.
  none.update_accountId("later", 0);
  EXPECT_STREQ(none.getAccountId(), "later");
  none.update_accountId("0123456789abcdef", 6);
  EXPECT_STREQ(none.getAccountId(), "012345");

  // An account pointer outside the guard bounds reads as "error aid" and is never freed.
  Peer bad(3, nullptr, 0, Peer::kKindCommon, nullptr, 0);
  char* saved = PeerTestAccess::account(bad);
  PeerTestAccess::account(bad) = reinterpret_cast<char*>(uintptr_t{16});
  EXPECT_STREQ(bad.getAccountId(), Peer::kErrorAid);
  // Put the real pointer back before the record goes out of scope, so that the destructor sees the
  // text it allocated.
  PeerTestAccess::account(bad) = saved;

  // Log form: control bytes masked, length bounded.
  std::string hostile = "a\nb\x1b[31m\x7f";
  // The text is now 9 + 100 = 109 characters long, well past the log limit of 64.
  hostile += std::string(100, 'z');
  Peer h(4, nullptr, 0, Peer::kKindCommon, hostile.c_str(), 0);
  std::string shown = h.getAccountIdForLog();
  EXPECT_EQ(shown.substr(0, 10), "a?b?[31m?z");
  EXPECT_EQ(shown.size(), 64u);
  // Masking and shortening apply to the log form alone; the stored account keeps every byte.
  EXPECT_EQ(std::string(h.getAccountId()), hostile);
}

TEST(Peer, KindsAndRates) {
  struct Row {
    uint8_t kind;
    uint8_t usable;
    bool canUse;
    bool tcp;
  } rows[] = {{0, 0, true, false}, {1, 0, true, false}, {2, 1, true, true}, {2, 0, false, true}};
  // The usable flag matters for kind 2 only: kinds 0 and 1 can be used even when it is 0.
  for (const Row& r : rows) {
    Peer p(1, nullptr, 0, r.kind, nullptr, 0);
    p.usable = r.usable;
    EXPECT_EQ(p.canUse(), r.canUse) << int(r.kind) << "," << int(r.usable);
    EXPECT_EQ(p.isTcpSeeder(), r.tcp);
  }
  Peer p(1, nullptr, 0, 0, nullptr, 0);
  // The first sample replaces the unset marker as it is. The next is averaged with it in whole
  // numbers: (80 + 41) / 2 = 60.
  p.averagePeerRate(80);
  EXPECT_EQ(p.peerRate, 80);
  p.averagePeerRate(41);
  EXPECT_EQ(p.peerRate, 60);
}

TEST(Peer, HandleReadsNullOnceTheRecordIsGone) {
  auto* p = new Peer(1, nullptr, 0, 0, nullptr, 0);
  PeerHandle h = p->handle();
  PeerHandle copy = h;
  EXPECT_EQ(h.get(), p);
  EXPECT_TRUE(static_cast<bool>(copy));
  // Deleting the record clears the original handle and its copy alike, so neither is left with a
  // dangling pointer.
  delete p;
  EXPECT_EQ(h.get(), nullptr);
  EXPECT_EQ(copy.get(), nullptr);
  PeerHandle empty;
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(PeerConnect, OwnsItsPeer) {
  auto* peer = new Peer(1, nullptr, 0, 0, nullptr, 0);
  PeerHandle h = peer->handle();
  // The node takes over the peer here. The test must not delete the peer itself, since releasing
  // the node does that, as the handle shows at the end.
  PeerConnect* node = PeerConnect::create(peer);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->peer, peer);
  EXPECT_EQ(node->candidateCount(), 0);
  EXPECT_EQ(node->stateStamp, 0u);
  auto a = addrs_of(3);
  node->addrs[0] = a[0];
  node->addrs[1] = a[1];
  EXPECT_EQ(node->candidateCount(), 2);
  // findCandidate gives the slot index, or -1 for an address that isn't held, so 0 is a valid hit.
  EXPECT_EQ(node->findCandidate(a[1]), 1);
  EXPECT_EQ(node->findCandidate(a[2]), -1);
  // release also nulls the caller's pointer, which is what makes a second call harmless.
  PeerConnect::release(node);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(h.get(), nullptr);
  PeerConnect::release(node);  // null does nothing
}

TEST(SeederExt, AddressesGroupedWithoutRepeats) {
  auto a = addrs_of(4);
  SeederExt* s = SeederExt::create(77, a.data(), 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(s->answered, 0);
  EXPECT_EQ(s->connectId, 0u);
  EXPECT_EQ(s->seederId, 77u);
  EXPECT_EQ(s->addrCount, 2);
  // Three addresses are offered, a[1] to a[3], and the return value counts only the two that were
  // added.
  EXPECT_EQ(s->addAddrs(a.data() + 1, 3), 2);  // a[1] is held already
  EXPECT_EQ(s->addrCount, 4);
  for (const auto& x : a) EXPECT_TRUE(s->hasAddr(x));
  qz_sock_addr stranger{2, 1, 1};
  EXPECT_FALSE(s->hasAddr(stranger));
  SeederExt::release(s);
  EXPECT_EQ(s, nullptr);

  SeederExt* empty = SeederExt::create(0, nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->addrCount, 0);
  SeederExt::release(empty);
}

}  // namespace
