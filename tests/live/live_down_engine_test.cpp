// The live download engine on a fake clock: index windows, expiry and give-up codes, the
// period time-out and the start of the queue's head, with a recording task and P2P engine.
#include "live/live_down_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delivery/playlist.h"
#include "engine/res_message.h"
#include "p2p/storage_object.h"
#include "runtime/select_reactor.h"
#include "runtime/zlib_utils.h"
#include "support/down_engine_rig.h"
#include "support/live_harness.h"
#include "tests/runtime/support/log_capture.h"

using qztest::FakeClock;
using qztest::Failure;
using qztest::RigTask;
using qztest::StartCall;

namespace {

// Passed to index_payload as the masking key by every test here; the unmasking test also runs with
// key 0.
constexpr uint32_t kKey = 0x5A17C3E9;

// Fixture with one engine wired to a recording task and a fake clock. Nothing moves by itself: a
// test feeds notices, advances time with tick, then reads the queue or what the task recorded.
// Tests that need a fresh engine per case build their own local RigTask and CLiveDownEngine and
// borrow just the fixture's reactor and clock.
class DownEngineTest : public ::testing::Test {
 protected:
  // The engine is left uninitialised here, so that each test can first set up the task and then
  // call init.
  void SetUp() override {
    ZlibUtils::initZlib();  // the engine's start-up does it
    reactor.open(16, 4, "test", nullptr);
  }
  // The levels go into the task before initialize runs. initLevel decides how many segments the
  // first index queues: 0 gives three, 1 four, 2 five. A failed ASSERT in this helper leaves the
  // helper alone, so the test body would still run on.
  void init(uint8_t initLevel = 0, uint8_t level = 2) {
    task.p2p.initLevel = initLevel;
    task.p2p.level = level;
    ASSERT_EQ(engine.initialize(&reactor, &task), 0);
    engine.start_work();
  }
  // Delivers an index as if from a server peer (source 1). Type 1 is an HLS index and type 3 an
  // rpd index. Callers mostly pass a temporary payload, which is gone once their statement ends,
  // so whatever the engine keeps must be taken during the call.
  void notice(uint32_t type, uint32_t number, const std::vector<uint8_t>& payload, void* parsed = nullptr) {
    static const uint8_t kRes[20] = {9};
    ResMessage m{0, type, 1, number, task.m_chanHash, kRes, payload.data(), uint32_t(payload.size()), parsed};
    engine.notify_res_ready(m);
  }
  // An HLS index numbered by its newest segment.
  void hls(uint32_t from, uint32_t to, uint32_t tenths = 20) {
    // The number sent is the newest segment, so hls(1, 8) is index 8 and a later hls(1, 4) counts
    // as older. Durations are in tenths: the default 20 is 2 s.
    notice(1, to, qztest::index_payload(qztest::hls_text(from, to, tenths), kKey));
  }
  // Each pair is a DRM init id with the segments that belong to it. The text is compressed first
  // and masked afterwards, so the engine has to undo the two in the opposite order.
  void rpd(uint32_t number, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& inits) {
    notice(3, number, qztest::index_payload(qztest::compress(qztest::rpd_text(inits)), kKey));
  }
  // A segment notice: no payload, just the number and who has it. Without one a queued segment is
  // not started, so tests announce exactly those they want to see downloaded.
  void announce(uint32_t tsIdx, uint32_t source = 1, uint32_t type = 2) {
    ResMessage m{0, type, source, tsIdx, task.m_chanHash, nullptr, nullptr, 0, nullptr};
    engine.notify_res_ready(m);
  }
  // The clock moves before the handler runs, so the handler sees the new time. A single large step
  // such as tick(30000) makes a deadline pass with one handler call, which keeps the number of
  // tries apart from the time waited.
  void tick(uint64_t ms = 100) {
    FakeClock::set(FakeClock::now() + ms);
    engine.handle_timeout(nullptr);
  }
  void ticks(int n, uint64_t ms = 100) {
    for (int i = 0; i < n; ++i) tick(ms);
  }
  // Walks the queue from its head. DRM inits are listed along with segments, so an rpd index with
  // init 100 and segments 101 and 102 reads {100, 101, 102}.
  std::vector<uint32_t> queued() {
    std::vector<uint32_t> out;
    for (const TsSimpleInfo* e = engine.head(); e != nullptr; e = engine.next(e)) out.push_back(e->tsIdx);
    return out;
  }
  // Inits and segments share the tsIdx field, so the type has to be compared as well: 4 marks an
  // init.
  bool hasInit(uint32_t id) {
    for (const TsSimpleInfo* e = engine.head(); e != nullptr; e = engine.next(e))
      if (e->type == 4 && e->tsIdx == id) return true;
    return false;
  }
  // Lists starts in the order they were made, inits included and repeats kept: a segment fetched
  // twice shows up twice, as in {1, 2, 1}.
  std::vector<uint32_t> started() const {
    std::vector<uint32_t> out;
    for (const StartCall& s : task.p2p.starts) out.push_back(s.tsIdx);
    return out;
  }
  // The entries of the latest index handed to the publisher, or an empty list if it got none.
  std::vector<uint32_t> lastIndex() const {
    std::vector<uint32_t> out;
    if (!task.m3u8s.empty())
      for (const RESIDXINFO_S& r : task.m3u8s.back()) out.push_back(r.tsIdx);
    return out;
  }

  FakeClock clock;
  // Collects log text for the whole test; tests call clear() before a step when a line logged
  // earlier must not satisfy the check.
  qztest::LogCapture cap;
  qz_select_reactor reactor;
  RigTask task;
  // Declared last and therefore destroyed first, while the task and reactor whose addresses it was
  // given still exist.
  CLiveDownEngine engine;
};

// Both ends are included: range(6, 8) is {6, 7, 8}.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// ---------------------------------------------------------------- index processing

TEST_F(DownEngineTest, FirstIndexQueuesThePlayLevelWindow) {
  struct Case {
    uint8_t level;
    std::vector<uint32_t> queue;
  };
  // With index 8 the first window is the newest level + 3 segments: level 0 keeps 6 to 8, level 1
  // keeps 5 to 8 and level 2 keeps 4 to 8.
  for (const Case& c : {Case{0, range(6, 8)}, Case{1, range(5, 8)}, Case{2, range(4, 8)}}) {
    RigTask t;
    CLiveDownEngine e;
    t.p2p.initLevel = c.level;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    e.start_work();
    std::vector<uint8_t> p = qztest::index_payload(qztest::hls_text(1, 8), kKey);
    static const uint8_t kRes[20] = {9};
    ResMessage m{0, 1, 1, 8, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
    e.notify_res_ready(m);
    std::vector<uint32_t> q;
    for (const TsSimpleInfo* x = e.head(); x != nullptr; x = e.next(x)) q.push_back(x->tsIdx);
    EXPECT_EQ(q, c.queue) << int(c.level);
    ASSERT_EQ(t.m3u8s.size(), 1u);
    EXPECT_EQ(t.m3u8s[0].size(), c.queue.size()) << "the publisher gets the same window";
    // Before anything has started the offset equals the window's size; the next test shows it drop
    // to 0 after the first start.
    EXPECT_EQ(e.getStartTsOffset(), uint32_t(c.level) + 3);
  }
}

TEST_F(DownEngineTest, LaterIndexesKeepFiveButQueueOnlyNewerSegments) {
  init(0);
  task.p2p.peersFound = 1;
  hls(1, 8);
  EXPECT_EQ(queued(), range(6, 8));
  announce(6);
  tick();
  EXPECT_EQ(started(), (std::vector<uint32_t>{6}));
  EXPECT_EQ(engine.lastTs(), 6u);
  EXPECT_EQ(engine.getStartTsOffset(), 0u);
  // The window is now the newest five of 3 to 10. Segment 6 still goes to the publisher but is not
  // queued again, because it was already started; 7 and 8 stay and 9 and 10 join them.
  hls(3, 10);
  EXPECT_EQ(lastIndex(), range(6, 10)) << "five entries once a segment was started";
  EXPECT_EQ(queued(), range(7, 10));
}

TEST_F(DownEngineTest, IndexThatIsNotNewChangesNothing) {
  init(2);
  hls(1, 5);
  ASSERT_EQ(engine.indexCount(), 1u);
  // First the same number again, then a lower one. Both must be dropped before they reach the
  // index count, the publisher or the storage.
  hls(1, 5);
  hls(1, 4);
  EXPECT_EQ(engine.indexCount(), 1u);
  EXPECT_EQ(task.m3u8s.size(), 1u);
  EXPECT_EQ(task.storage.puts.size(), 1u) << "a stale index never replaces the stored one";
}

TEST_F(DownEngineTest, TrustedIndexOfTheNumberReplacesACommonPeers) {
  // Sources: 0 a common peer, 1 a server peer, 3 the CDN.
  struct Case {
    uint32_t first, second;
    bool replaced;
  };
  // A second index with the same number gets through in one situation: the first came from a
  // common peer and the second from a server peer or the CDN. Two equal sources, or a common peer
  // after a server peer, leave the first in place.
  for (const Case c : {Case{0, 1, true}, Case{0, 3, true}, Case{1, 1, false}, Case{1, 0, false}, Case{0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.first << "->" << c.second);
    RigTask t;
    CLiveDownEngine e;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    e.start_work();
    static const uint8_t kRes[20] = {9};
    // Same segments and same number, but 2 s against 3 s durations, so the text the player ends up
    // with tells which index won.
    const std::string texts[2] = {qztest::hls_text(3, 5, 20), qztest::hls_text(3, 5, 30)};
    const uint32_t sources[2] = {c.first, c.second};
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> p = qztest::index_payload(texts[i], kKey);
      ResMessage m{0, 1, sources[i], 5, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
      e.notify_res_ready(m);
    }
    EXPECT_EQ(t.storage.puts.size(), c.replaced ? 2u : 1u);
    ASSERT_FALSE(t.texts.empty());
    EXPECT_EQ(t.texts.back(), texts[c.replaced ? 1 : 0]) << "the player's text";
  }
}

// A playlist padded with a comment to give a payload of exactly `n` bytes.
std::string padded(size_t n) {
  std::string t = "#EXTM3U\n#EXTINF:2.0,\nseg_1.ts\n";
  // The payload is four bytes longer than the text it carries, hence n - 4. The playlist part is
  // 30 bytes, so for n = 1200 the body is 1196 and the comment line fills the remaining 1166: a
  // '#', 1164 'x' and a newline.
  size_t body = n - 4;
  // The sizes are unsigned, so the guard keeps the subtraction from wrapping when the body has no
  // room for a comment line.
  if (body > t.size() + 2) t += "#" + std::string(body - t.size() - 2, 'x') + "\n";
  t.resize(body, '\n');
  return t;
}

TEST_F(DownEngineTest, PayloadLengthIsBounded) {
  struct Case {
    size_t len;
    bool read;
  };
  // One engine serves all the cases, so the number has to grow each time; a repeated one would be
  // turned down as not new, whatever its length.
  uint32_t number = 1;
  init(2);
  for (const Case c : {Case{49, false}, Case{50, true}, Case{1200, true}, Case{1201, false}}) {
    SCOPED_TRACE(c.len);
    std::string text = padded(c.len);
    // Each case is a newer index of its own segment.
    std::string body = text;
    // The segment's number is read from its name, so the name changes with the index. One digit
    // replaces one digit, which leaves the length under test as it was.
    body.replace(body.find("seg_1"), 5, "seg_" + std::to_string(number));
    body.resize(c.len - 4, '\n');
    size_t puts = task.storage.puts.size();
    cap.clear();
    notice(1, number, qztest::index_payload(body, kKey));
    EXPECT_EQ(task.storage.puts.size(), puts + (c.read ? 1 : 0)) << "only a readable index is kept";
    // The same log line is expected for 49 bytes as for 1201: it reports a length outside 50 to
    // 1200, in either direction.
    EXPECT_EQ(cap.contains("DownEngine index is too large"), !c.read);
    if (c.read) {
      EXPECT_EQ(lastIndex(), (std::vector<uint32_t>{number}));
    }
    ++number;
  }
}

TEST_F(DownEngineTest, PayloadIsUnmaskedForThePublisherAndStoredMasked) {
  init(2);
  for (uint32_t key : {0u, kKey}) {
    SCOPED_TRACE(key);
    // The second round needs a higher number to count as new: segments 1 to 3 with key 0, then 4
    // to 6 with kKey.
    uint32_t n = key == 0 ? 3 : 6;
    std::string text = qztest::hls_text(n - 2, n);
    std::vector<uint8_t> payload = qztest::index_payload(text, key);
    notice(1, n, payload);
    ASSERT_FALSE(task.texts.empty());
    EXPECT_EQ(task.texts.back(), text);
    // Storage gets the payload byte for byte as it arrived, while the publisher's text above is
    // the unmasked one.
    EXPECT_EQ(task.storage.payloads.back(), std::string(payload.begin(), payload.end()));
  }
}

TEST_F(DownEngineTest, BrokenIndexesAreNotStored) {
  init(2);
  std::string garbage = "seg_1.ts\nthis is no playlist at all, just some text\n";
  // Each of the three fails at a different stage: HLS text that does not parse, an rpd that does
  // not decompress, and an rpd that decompresses into something that is no playlist. All are long
  // enough to get past the length check.
  notice(1, 4, qztest::index_payload(garbage, kKey));
  notice(3, 5, qztest::index_payload("not compressed at all, not compressed at all, not compressed", kKey));
  notice(3, 6, qztest::index_payload(qztest::compress("<html>error page</html> and more text to reach 50"), kKey));
  EXPECT_TRUE(task.storage.puts.empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(cap.contains("DownEngine parse index is failed:4"));
  EXPECT_TRUE(cap.contains("DownEngine, uncompress rpd failed:5"));
  EXPECT_TRUE(cap.contains("DownEngine parse rpd index is failed:6"));
  // Index 3 is accepted although 4, 5 and 6 came before it, so a broken index must not move the
  // newest known number. If it did, one bad payload would shut out the good ones after it.
  hls(1, 3);
  EXPECT_EQ(task.storage.puts, (std::vector<uint32_t>{3}));
}

TEST_F(DownEngineTest, SegmentDurationsGiveThePeriod) {
  init(2);
  hls(1, 1, 95);
  EXPECT_EQ(engine.periodMs(), 10000u) << "9.5 s rounds up to whole seconds";
  RigTask t;
  CLiveDownEngine e;
  ASSERT_EQ(e.initialize(&reactor, &t), 0);
  std::vector<uint8_t> p = qztest::index_payload(qztest::hls_text(1, 2, 0), kKey);
  static const uint8_t kRes[20] = {9};
  ResMessage m{0, 1, 1, 2, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
  cap.clear();
  // start_work was not called on this engine; an index is processed all the same once initialize
  // has succeeded.
  e.notify_res_ready(m);
  EXPECT_TRUE(cap.contains("LiveDownEngine,timer is 0,ts:1"));
  ASSERT_EQ(t.m3u8s.size(), 1u);
  // The index gave durations of 0, so the period is still its initial 3 s, which is 30 in tenths.
  EXPECT_EQ(t.m3u8s[0][0].duration, 30u) << "the period in tenths stands in";
}

TEST_F(DownEngineTest, SenderParsedIndexIsTheEnginesToFree) {
  init(2);
  // A new index read by the sender: taken as it is (the payload is not read again).
  auto* parsed = new Playlist;
  std::string text = qztest::hls_text(10, 12);
  ASSERT_TRUE(parsed->parse(text.c_str(), uint32_t(text.size())));
  notice(1, 12, qztest::index_payload(text, kKey), parsed);
  EXPECT_EQ(queued(), range(10, 12));
  // Not new, and without a payload: freed all the same (ASan reports a leak otherwise).
  auto* stale = new Playlist;
  ASSERT_TRUE(stale->parse(text.c_str(), uint32_t(text.size())));
  notice(1, 12, qztest::index_payload(text, kKey), stale);
  auto* bare = new Playlist;
  // Number 13 would be new, but with an empty payload nothing is taken from it, and the queue
  // keeps 10 to 12.
  notice(1, 13, {}, bare);
  engine.close(true);
  notice(1, 14, qztest::index_payload(qztest::hls_text(12, 14), kKey), new Playlist);
  // The queue can still be read after close, and the index that came after it added nothing.
  EXPECT_EQ(queued(), range(10, 12));
}

TEST_F(DownEngineTest, SegmentNameThatDoesNotFitIsNotQueued) {
  init(2);
  // The second name is 135 characters long. That entry alone is dropped; the rest of the index is
  // still used.
  std::string text = "#EXTM3U\n#EXTINF:2.0,\nseg_1.ts\n#EXTINF:2.0,\n" + std::string(130, 'a') + "_2.ts\n";
  notice(1, 2, qztest::index_payload(text, kKey));
  EXPECT_EQ(queued(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(cap.contains("segment name too long"));
  EXPECT_STREQ(engine.head()->name, "seg_1.ts");
}

TEST_F(DownEngineTest, RpdInitIsQueuedOnceAndAgainAfterItFailed) {
  init(2);
  rpd(102, {{100, {101, 102}}});
  EXPECT_EQ(queued(), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(engine.head()->type, 4);
  EXPECT_EQ(engine.head()->notices, 1) << "an init counts as announced";
  EXPECT_EQ(task.rpds.size(), 1u);
  cap.clear();
  // Init 100 is listed again but is not newer than the last init queued, so just segment 103 is
  // added.
  rpd(103, {{100, {101, 102, 103}}});
  EXPECT_EQ(queued(), (std::vector<uint32_t>{100, 101, 102, 103}));
  EXPECT_FALSE(cap.contains("new rpd init"));
  // The init's download failed: the next index queues it again.
  task.p2p.peersFound = 1;
  tick();  // the init starts, then (nothing else running) the first segment? not announced yet
  EXPECT_EQ(started(), (std::vector<uint32_t>{100}));
  // Arguments are the number, the result code (0 is success), the tag and the type. Type 4 makes
  // this the result of the init and not of a segment.
  engine.notifyResult(100, 1, 0, 4);
  // A failure sets the last init back by one, to 99, so that init 100 counts as new when the next
  // index lists it.
  EXPECT_EQ(engine.lastInit(), 99u);
  rpd(104, {{100, {102, 103, 104}}});
  EXPECT_TRUE(cap.contains("new rpd init, 99 -> 100"));
  EXPECT_TRUE(hasInit(100));
}

TEST_F(DownEngineTest, RefusedRpdPlaylistIsDeleted) {
  init(2);
  // Makes the publisher refuse the playlist, which leaves it in the engine's hands to delete.
  task.takeRpd = 0;
  rpd(102, {{100, {101, 102}}});  // ASan reports a leak otherwise
  EXPECT_TRUE(cap.contains("DownEngine push rpd to publisher failed, ts:102"));
}

TEST_F(DownEngineTest, SegmentsLeavingTheWindowAreGivenUp) {
  init(0);
  hls(1, 3);
  announce(2);  // nobody announced 1, so nothing starts
  tick();
  // The window moves to 5 to 7, so everything still queued from the first index has left it.
  hls(5, 7);
  ASSERT_EQ(task.failures.size(), 3u);
  // The code depends on whether the segment had been announced: 1106 for segment 2, which was, and
  // 1105 for 1 and 3, which were not.
  const Failure want[] = {{1, 1105, 2}, {2, 1106, 2}, {3, 1105, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(task.failures[i].tsIdx, want[i].tsIdx);
    EXPECT_EQ(task.failures[i].code, want[i].code);
  }
  EXPECT_EQ(engine.expiredCount(), 3u);
  EXPECT_EQ(queued(), range(5, 7));
}

// ---------------------------------------------------------------- scheduling

TEST_F(DownEngineTest, PlayLevelMakesTheHeadWaitForPeers) {
  struct Case {
    uint32_t segments;
    uint64_t waitMs;
  };
  // Both cases play at level 2. With two segments queued an announced head is held for 4 s, with
  // three it starts on the first tick.
  for (const Case c : {Case{2, 4000}, Case{3, 0}}) {
    SCOPED_TRACE(c.segments);
    RigTask t;
    t.p2p.initLevel = 2;
    t.p2p.level = 2;
    t.p2p.peersFound = 1;
    CLiveDownEngine e;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    std::vector<uint8_t> p = qztest::index_payload(qztest::hls_text(1, c.segments), kKey);
    static const uint8_t kRes[20] = {9};
    ResMessage m{0, 1, 1, c.segments, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
    e.notify_res_ready(m);
    ResMessage ready{0, 2, 1, 1, t.m_chanHash, nullptr, nullptr, 0, nullptr};
    e.notify_res_ready(ready);
    const uint64_t seen = FakeClock::now();
    // The 10 s limit ends the loop if the head never starts, so the test fails at the assertion
    // below instead of hanging.
    while (t.p2p.starts.empty() && FakeClock::now() < seen + 10000) {
      FakeClock::set(FakeClock::now() + 100);
      e.handle_timeout(nullptr);
    }
    ASSERT_EQ(t.p2p.starts.size(), 1u);
    EXPECT_GE(FakeClock::now() - seen, c.waitMs);
    // The clock moves in steps of 100 ms, so a start can be seen up to one step after the wait
    // ends.
    EXPECT_LE(FakeClock::now() - seen, c.waitMs + 100);
  }
}

TEST_F(DownEngineTest, HeadNobodyAnnouncedNeverStarts) {
  init(0);
  task.p2p.peersFound = 1;
  hls(1, 3);
  // 30 s pass. Unlike an announced head, one without a notice is neither tried nor given up, and
  // the P2P side is not even asked for peers.
  ticks(300);
  EXPECT_TRUE(task.p2p.starts.empty());
  EXPECT_TRUE(task.p2p.selects.empty());
  EXPECT_EQ(queued(), range(1, 3));
  EXPECT_EQ(engine.periodTimeouts(), 0u) << "a queue that is not empty is no time-out";
}

TEST_F(DownEngineTest, AServerPeersNoticeBeforeTheIndexIsKeptUntilTheIndexListsIt) {
  struct Case {
    const char* what;
    uint32_t source;
    bool starts;
  };
  for (const Case c : {Case{"server peer", 1, true}, Case{"common peer", 0, false}}) {
    SCOPED_TRACE(c.what);
    RigTask t;
    t.p2p.peersFound = 1;
    CLiveDownEngine e;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    e.start_work();
    // The Have comes first, the index listing its segment a moment later.
    ResMessage ready{0, 2, c.source, 1, t.m_chanHash, nullptr, nullptr, 0, nullptr};
    e.notify_res_ready(ready);
    // The notice is 300 ms old when the index arrives. A server peer's is remembered and applied
    // to segment 1; a common peer's for a segment not yet listed is lost, so nothing starts.
    FakeClock::set(FakeClock::now() + 300);
    std::vector<uint8_t> p = qztest::index_payload(qztest::hls_text(1, 3), kKey);
    static const uint8_t kRes[20] = {9};
    ResMessage m{0, 1, 1, 3, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
    e.notify_res_ready(m);
    for (int i = 0; i < 30; ++i) {
      FakeClock::set(FakeClock::now() + 100);
      e.handle_timeout(nullptr);
    }
    ASSERT_EQ(t.p2p.starts.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(t.p2p.starts[0].tsIdx, 1u);
      // Segments 2 and 3 were not announced, so the queue stops at 2 after the one start.
      EXPECT_EQ(e.head()->tsIdx, 2u);
    }
  }
}

TEST_F(DownEngineTest, HttpModeStartsGoToTheCdnThroughTheSameGates) {
  init(0);
  task.m_cdnMode = 1;
  hls(1, 3);
  announce(1);
  // Two downloads in progress hold back a CDN start just as they hold back one from peers.
  task.p2p.downs = 2;
  ticks(5);
  EXPECT_TRUE(task.p2p.starts.empty());
  task.p2p.downs = 0;
  tick();
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  const StartCall& s = task.p2p.starts[0];
  EXPECT_EQ(s.how, "cdn");
  EXPECT_EQ(s.name, "seg_1.ts");
  EXPECT_EQ(s.a, 20u);  // duration in tenths
  EXPECT_EQ(s.b, 2u);   // seconds
  EXPECT_TRUE(task.p2p.selects.empty()) << "no peers are asked in HTTP mode";
  ticks(20);
  EXPECT_EQ(task.p2p.starts.size(), 1u) << "2 is not announced";
  // The second argument is the source, here the CDN; its notice opens a segment just as a server
  // peer's does.
  announce(2, 3);
  announce(3, 3);
  ticks(3);
  EXPECT_EQ(started(), range(1, 3));
}

TEST_F(DownEngineTest, DownloadsInProgressHoldBackStarts) {
  init(0);
  task.p2p.peersFound = 1;
  task.p2p.downs = 1;
  hls(1, 8);
  for (uint32_t i = 6; i <= 8; ++i) announce(i);
  ticks(25);  // 2.5 s: a start per second at most while one download runs
  EXPECT_EQ(task.p2p.starts.size(), 2u);
  // The third announced segment is still queued, yet with two downloads running it does not start
  // in another 3 s.
  task.p2p.downs = 2;
  ticks(30);
  EXPECT_EQ(task.p2p.starts.size(), 2u);
}

TEST_F(DownEngineTest, TenthTryWithoutPeersGivesTheSegmentUp) {
  init(0);
  hls(1, 3);
  announce(1);
  // Each tick is one try that finds no peers. Eight leave the segment queued, the ninth logs its
  // count, and the tenth gives the segment up.
  ticks(8);
  EXPECT_TRUE(task.failures.empty());
  cap.clear();
  tick();
  EXPECT_TRUE(cap.contains("wait to try download the ts(1) again(9)"));
  EXPECT_TRUE(task.failures.empty());
  tick();
  ASSERT_EQ(task.failures.size(), 1u);
  EXPECT_EQ(task.failures[0].tsIdx, 1u);
  EXPECT_EQ(task.failures[0].code, CLiveDownEngine::kGivenUp);
  // The last segment number moves on to 1 although 1 was given up and not started.
  EXPECT_EQ(engine.lastTs(), 1u);
  EXPECT_EQ(queued(), range(2, 3));
}

TEST_F(DownEngineTest, SegmentWaitingTooLongIsGivenUp) {
  init(0);
  task.p2p.selectReason = 2;  // the P2P side asks to wait
  hls(1, 3);
  announce(1);
  // Ten ticks would be enough to give up a segment without peers, but they cover just 1 s here.
  // The limit for a waiting segment is one of time: not reached after 1 s, passed after 31 s.
  ticks(10);
  EXPECT_TRUE(task.failures.empty()) << "waiting does not count as tries";
  tick(30000);
  ASSERT_EQ(task.failures.size(), 1u);
  EXPECT_EQ(task.failures[0].code, CLiveDownEngine::kGivenUp);
}

// A DRM init the P2P side keeps asking to wait for must not hold the segments behind it.
TEST_F(DownEngineTest, DrmInitThatWaitsTooLongLetsTheSegmentsPass) {
  init(2);
  task.p2p.selectReason = 2;
  rpd(102, {{100, {101, 102}}});
  // With 101 announced, the init in front of it is all that holds it back. 102 stays unannounced,
  // so 101 is the one start expected later.
  announce(101);
  ticks(10);
  EXPECT_TRUE(task.p2p.starts.empty());
  tick(30000);
  EXPECT_EQ(engine.lastInit(), 99u) << "the next index queues the init again";
  task.p2p.selectReason = 1;
  task.p2p.peersFound = 1;
  ticks(60);
  EXPECT_EQ(started(), (std::vector<uint32_t>{101}));
  EXPECT_FALSE(hasInit(100));
  // With the last init back at 99, this index queues init 100 again, as it would after a failed
  // download.
  rpd(103, {{100, {102, 103}}});
  EXPECT_TRUE(hasInit(100));
}

TEST_F(DownEngineTest, SeederAndSubscriptionStarts) {
  init(0);
  task.p2p.peersFound = 2;
  task.p2p.selectReason = CLiveDownEngine::kReasonSeeder;
  task.p2p.subscribeTag = 77;
  hls(1, 3);
  announce(1);
  tick();
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(task.p2p.starts[0].how, "seeder");
  EXPECT_EQ(task.p2p.startedBk, (std::vector<uint32_t>{1}));
  // A subscription of the head, and one of a segment that is not the head.
  EXPECT_EQ(engine.SubscribeBk(3, 5, 2, 100, nullptr), 0u);
  EXPECT_EQ(engine.SubscribeBk(2, 5, 2, 100, nullptr), 77u);
  EXPECT_EQ(task.p2p.starts.back().how, "subscribe");
  EXPECT_EQ(engine.lastTs(), 2u);
  EXPECT_EQ(queued(), (std::vector<uint32_t>{3}));
  // A tag of 0 means the P2P side could not subscribe, so the head must stay for an ordinary
  // start.
  task.p2p.subscribeTag = 0;
  EXPECT_EQ(engine.SubscribeBk(3, 5, 2, 100, nullptr), 0u);
  EXPECT_EQ(queued(), (std::vector<uint32_t>{3})) << "a failed subscription keeps the head";
}

TEST_F(DownEngineTest, PeerDownloadsGetTagWaitFactorAndReason) {
  init(0);
  task.p2p.peersFound = 1;
  task.p2p.selectReason = 2;
  hls(1, 8);
  announce(6);
  // Segment 5 is not in the window of 6 to 8; its result is here to hand over tag 4242, which the
  // next start must carry.
  engine.notifyResult(5, 0, 4242, 2);
  task.p2p.selectReason = 1;
  tick();
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  const StartCall& s = task.p2p.starts[0];
  EXPECT_EQ(s.a, 4242u) << "the last result's tag";
  // Segments 7 and 8 wait behind the head, two in all and so under the four.
  EXPECT_EQ(s.c, 4u) << "factor 4 with fewer than 4 queued behind";
  EXPECT_EQ(s.d, 1u) << "the delivery type selectPeer gave";
}

// A segment the common peers failed to deliver is fetched again, whole, from the server
// peer while the newest index lists it: ahead of the queue, without the peers' wait, and
// without moving the last started segment back; what the peers delivered is not handed on.
TEST_F(DownEngineTest, ASegmentPeersFailedToDeliverIsFetchedWholeFromTheServerPeer) {
  init(0);
  task.p2p.peersFound = 2;
  task.p2p.selectReason = 2;
  hls(1, 3);
  announce(1);
  announce(2);
  tick();
  task.p2p.downs = 0;
  ticks(11);  // 1 and 2 started
  ASSERT_EQ(started(), range(1, 2));
  engine.notifyResult(1, 1101, 9, 2);
  EXPECT_TRUE(engine.isRefetching(1));
  // Segment 1 goes back in ahead of 3, which has not started yet; 2 is absent because it is
  // already running.
  EXPECT_EQ(queued(), (std::vector<uint32_t>{1, 3}));
  tick();
  ASSERT_EQ(started(), (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(task.p2p.selectTypes.back(), 4u) << "a server peer only";
  EXPECT_EQ(task.p2p.starts.back().d, 1u) << "delivered by the server peer alone";
  EXPECT_EQ(engine.lastTs(), 2u);
  EXPECT_TRUE(engine.isRefetching(1)) << "running";
  EXPECT_TRUE(task.failures.empty());
  // The refetch fails as well: its result stands, and there is no third try.
  engine.notifyResult(1, 1109, 10, 2);
  EXPECT_FALSE(engine.isRefetching(1));
  // The same failure reported again must not bring the segment back: one refetch is all it gets.
  engine.notifyResult(1, 1109, 10, 2);
  ticks(3);
  EXPECT_EQ(started(), (std::vector<uint32_t>{1, 2, 1}));
}

// Each segment below was started as a subscription of common peers, which then failed.
TEST_F(DownEngineTest, ARefetchNeedsASourceAndTheSegmentStillListed) {
  const struct {
    const char* name;
    bool cdnMode;
    bool serverPeer;
    bool delisted;    // a newer index no longer lists the segment
    const char* how;  // the refetch's start, "" for none
  } cases[] = {
      {"from the server peer", false, true, false, "peers"},
      {"no server peer", false, false, false, ""},
      {"left the index", false, true, true, ""},
      {"http mode: from the cdn", true, false, false, "cdn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigTask t;
    CLiveDownEngine e;
    t.p2p.peersFound = 1;
    t.p2p.serverPeer = c.serverPeer;
    // A tag other than 0 makes the SubscribeBk call below succeed.
    t.p2p.subscribeTag = 50;
    t.m_cdnMode = c.cdnMode ? 1 : 0;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    e.start_work();
    auto index = [&](uint32_t from, uint32_t to) {
      static const uint8_t kRes[20] = {9};
      const std::vector<uint8_t> p = qztest::index_payload(qztest::hls_text(from, to), kKey);
      ResMessage m{0, 1, 1, to, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
      e.notify_res_ready(m);
    };
    index(1, 3);
    ASSERT_EQ(e.SubscribeBk(1, 5, 1, 100, nullptr), 50u);
    // The window becomes 4 to 8, so segment 1 is no longer listed when its failure is reported.
    // The index has to come before the result for this case to mean anything.
    if (c.delisted) index(4, 8);
    // The subscription is itself recorded as a start, so the count is taken after it. No segment
    // is announced in this test, which leaves the refetch as the one start that could follow.
    const size_t before = t.p2p.starts.size();
    e.notifyResult(1, 1101, 50, 2);
    EXPECT_EQ(e.isRefetching(1), *c.how != '\0');
    FakeClock::set(FakeClock::now() + 100);
    e.handle_timeout(nullptr);
    if (*c.how == '\0') {
      EXPECT_EQ(t.p2p.starts.size(), before) << "nothing fetched again";
      continue;
    }
    ASSERT_EQ(t.p2p.starts.size(), before + 1);
    EXPECT_EQ(t.p2p.starts.back().tsIdx, 1u);
    EXPECT_EQ(t.p2p.starts.back().how, c.how);
    EXPECT_EQ(e.lastTs(), 1u);
  }
}

TEST_F(DownEngineTest, PushesTakeOverQueuedEntries) {
  init(0);
  task.p2p.peersFound = 1;
  hls(1, 3);
  announce(1);
  StorageObject* pushed = engine.createPushTs(1, 2);
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->duration, 30u);
  EXPECT_EQ(std::memcmp(pushed->resHash, task.m_chanHash, 20), 0);
  // The caller owns the object createPushTs returns and has to release it.
  free_storage_object(pushed, pushed->hashV, kStorageOwnerPtpClient, true);
  // The last segment number moves as soon as the push is created, while the queue entry stays
  // until the next tick drops it.
  EXPECT_EQ(engine.lastTs(), 1u);
  tick();
  EXPECT_TRUE(task.p2p.starts.empty()) << "the taken head is dropped without a download";
  EXPECT_EQ(queued(), range(2, 3));
  // After a push, the next index skips what the push already covered.
  hls(1, 5);
  EXPECT_EQ(queued(), range(2, 5));
  // An HLS channel has no DRM init: pushes keep being taken.
  StorageObject* again = engine.createPushTs(4, 2);
  ASSERT_NE(again, nullptr);
  free_storage_object(again, again->hashV, kStorageOwnerPtpClient, true);
  // Once a segment and a DRM init were both started, none.
  RigTask t;
  CLiveDownEngine e;
  t.p2p.peersFound = 1;
  ASSERT_EQ(e.initialize(&reactor, &t), 0);
  // An rpd channel with init 100 and one segment, 101, so that a single tick can start both.
  std::vector<uint8_t> p = qztest::index_payload(qztest::compress(qztest::rpd_text({{100, {101}}})), kKey);
  static const uint8_t kRes[20] = {9};
  ResMessage m{0, 3, 1, 101, t.m_chanHash, kRes, p.data(), uint32_t(p.size()), nullptr};
  e.notify_res_ready(m);
  ResMessage ready{0, 2, 1, 101, t.m_chanHash, nullptr, nullptr, 0, nullptr};
  e.notify_res_ready(ready);
  FakeClock::set(FakeClock::now() + 100);
  e.handle_timeout(nullptr);
  ASSERT_EQ(t.p2p.starts.size(), 2u) << "the init, then at once the segment";
  EXPECT_EQ(e.createPushTs(102, 2), nullptr);
}

TEST_F(DownEngineTest, PeriodsWithoutAnythingCountAsTimeOuts) {
  init(0);
  ticks(100);  // 10 s: the 5 s period (3 s + 2 s slack) passed twice
  EXPECT_EQ(engine.periodTimeouts(), 2u);
  EXPECT_EQ(task.engineFailed, 2);
  EXPECT_EQ(engine.getIndexFailedTimes(), 2u);
  hls(1, 3);  // a queue from now on: no more time-outs
  // An index that arrives clears the count of failures, but not the total of period time-outs
  // checked below.
  EXPECT_EQ(engine.getIndexFailedTimes(), 0u);
  // 70 s, longer than the minute window. Nothing is announced, so the three segments stay queued
  // throughout.
  ticks(700);
  EXPECT_EQ(engine.periodTimeouts(), 2u);
  EXPECT_EQ(engine.minuteTimeouts(), 0u) << "the minute window forgot them";
}

TEST_F(DownEngineTest, StoredSegmentCountsForThePeriod) {
  init(0);
  task.p2p.peersFound = 1;
  hls(1, 3);
  announce(1);
  tick();
  ASSERT_EQ(engine.state(), CLiveDownEngine::kStarted);
  STA_MSG stored{2, nullptr};
  task.storage.notifyMessage(&stored, nullptr);
  EXPECT_EQ(engine.state(), CLiveDownEngine::kStored);
  // After close both ways in, the storage message and the timer, answer -1.
  engine.close(true);
  EXPECT_EQ(task.storage.notifyMessage(&stored, nullptr), -1);
  EXPECT_EQ(engine.handle_timeout(nullptr), -1);
}

TEST_F(DownEngineTest, StreamSwitchStartsTheWindowAgain) {
  init(1);
  task.p2p.peersFound = 1;
  hls(1, 8);
  announce(5);
  tick();
  ASSERT_EQ(engine.lastTs(), 5u);
  engine.onSwitchStream();
  EXPECT_EQ(engine.lastTs(), 0u);
  EXPECT_TRUE(queued().empty());
  hls(100, 110);
  // Four entries, the first window of level 1, and not the five kept once a segment was started:
  // after the switch the engine treats this index as its first.
  EXPECT_EQ(queued(), range(107, 110)) << "the play-level window again";
  EXPECT_EQ(engine.getStartTsOffset(), 4u);
}

// A source that restarted: the channel switches (as the peer notify has it do for the
// CDN's or a server peer's restarted numbering, or a new stream id) and the engine takes
// the new numbers from the play-level window; without the switch only the window's own
// restart rule (a low number) lets them in. CDN mode, on the fake clock.
TEST_F(DownEngineTest, RestartedNumberingIsFollowedOnceTheChannelSwitches) {
  struct Case {
    const char* what;
    bool switched;
    uint32_t from, to;   // the next index
    uint32_t firstNew;   // the first segment started from it, 0 none
  };
  // Every case starts from an engine that has played up to 1000. The jump to 5998 and the restart
  // to 1 run with and without the switch: the low number gets in either way, the jump needs the
  // switch.
  const Case cases[] = {
      {"control: normal progress", false, 999, 1002, 1001},
      {"control: a real repeat", false, 998, 1000, 0},
      {"restart to 1, switched", true, 1, 3, 1},
      {"restart to 1, not switched: the low-number rule", false, 1, 3, 1},
      {"jump by +5000, switched", true, 5998, 6000, 5998},
      {"jump by +5000, not switched: beyond the window", false, 5998, 6000, 0},
      {"jump backwards, switched", true, 298, 300, 298},
      {"a new stream id, switched", true, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RigTask t;
    t.m_cdnMode = 1;
    CLiveDownEngine e;
    t.p2p.initLevel = 0;
    ASSERT_EQ(e.initialize(&reactor, &t), 0);
    e.start_work();
    // Sends a CDN index (source 3) and announces every segment in it, so that a missing start
    // comes from the numbering and not from a missing notice.
    auto index = [&](uint32_t from, uint32_t to) {
      static const uint8_t kRes[20] = {9};
      std::vector<uint8_t> payload = qztest::index_payload(qztest::hls_text(from, to), kKey);
      ResMessage m{0, 1, 3, to, t.m_chanHash, kRes, payload.data(), uint32_t(payload.size()), nullptr};
      e.notify_res_ready(m);
      for (uint32_t ts = from; ts <= to; ++ts) {
        ResMessage r{0, 2, 3, ts, t.m_chanHash, nullptr, nullptr, 0, nullptr};
        e.notify_res_ready(r);
      }
    };
    auto run = [&](int n) {
      for (int i = 0; i < n; ++i) {
        FakeClock::set(FakeClock::now() + 100);
        e.handle_timeout(nullptr);
        // Reports every start so far as a success after each tick, so no download is left without
        // a result.
        for (const StartCall& s : t.p2p.starts) e.notifyResult(s.tsIdx, 0, 0, 2);
      }
    };
    // At level 0 the first index queues 998 to 1000, and the 3 s that follow are enough to start
    // them.
    index(997, 1000);
    run(30);
    ASSERT_FALSE(t.p2p.starts.empty());
    // The recorded starts are not reset by the switch, so the new ones are told apart by position.
    const size_t before = t.p2p.starts.size();
    if (c.switched) e.onSwitchStream();
    index(c.from, c.to);
    run(30);
    std::vector<uint32_t> after;
    for (size_t i = before; i < t.p2p.starts.size(); ++i) after.push_back(t.p2p.starts[i].tsIdx);
    if (c.firstNew == 0) {
      EXPECT_TRUE(after.empty());
    } else {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.front(), c.firstNew);
      EXPECT_EQ(after.back(), c.to) << "up to the newest";
    }
    e.close(true);
  }
}

TEST_F(DownEngineTest, FailedInitialisationsAreReported) {
  RigTask t;
  t.storage.refuse = 1;
  CLiveDownEngine e;
  EXPECT_EQ(e.initialize(&reactor, &t), 2);
  CLiveDownEngine noReactor;
  // The task's storage still refuses here, yet the result is 1 and not 2: a null reactor is
  // noticed before the storage is tried.
  EXPECT_EQ(noReactor.initialize(nullptr, &t), 1);
}

TEST_F(DownEngineTest, LogFragmentIsBounded) {
  init(0);
  hls(1, 3);
  char buf[80];
  // The fragment is just 10 characters, yet a buffer of 64 is refused with 0. The check asks for a
  // fixed amount of room and does not measure the text.
  EXPECT_EQ(engine.genQelLog(buf, 64), 0u);
  uint32_t n = engine.genQelLog(buf, sizeof(buf));
  // The string is built from the returned length, so the check does not depend on a terminating
  // zero.
  EXPECT_EQ(std::string(buf, n), "L='0,0,3',");
}

}  // namespace
