// The live plain HLS buffer and the shared buffer routines it uses: pieces, pops from a
// position, retiring, the fill check, the key points and their events, pinned data.
#include "delivery/live_tirn_hls_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/http_resource.h"
#include "runtime/alloc.h"
#include "tests/runtime/support/log_capture.h"

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

struct Pop {
  const uint8_t* data = nullptr;
  uint32_t blockId = 0, len = 0, capacity = 0, tsIdx = 0, tsLen = 0;
  uint64_t total = 0;
};

Pop pop(ChanBufferBase& b, uint8_t type, uint32_t block, uint32_t offset = 0, DataPin* pin = nullptr) {
  Pop p;
  p.blockId = block;
  int requestId = 0;
  p.data = b.pop(type, 0, 0xFFFF, p.blockId, offset, p.len, p.capacity, p.tsIdx, p.tsLen, p.total, requestId, pin);
  return p;
}

int push(ChanBufferBase& b, uint32_t block, const std::vector<uint8_t>& d, size_t from, size_t n, uint32_t total) {
  uint8_t ready = 0;
  return b.push(2, block, d.data() + from, static_cast<uint32_t>(n), static_cast<uint32_t>(from), 2000, total, 0, 0,
                ready);
}

class LiveTirnHlsBuffer : public ::testing::Test {
 protected:
  CLiveTirnHlsBuffer buf{7, 3, 0, 1, 0};
};

TEST_F(LiveTirnHlsBuffer, PiecesAreHandedOutAsConsecutiveRanges) {
  const auto d = bytes(3000, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(push(buf, 5, d, i * 1000, 1000, 3000), 1000);
    Pop p = pop(buf, kPopData, 5, i * 1000);
    ASSERT_NE(p.data, nullptr);
    EXPECT_EQ(p.len, 1000u);
    EXPECT_EQ(std::memcmp(p.data, d.data() + i * 1000, 1000), 0);
    EXPECT_EQ(p.blockId, 5u);
    EXPECT_EQ(p.tsIdx, 5u);
    EXPECT_EQ(p.tsLen, 3000u);
    EXPECT_EQ(p.total, 3000u);
    EXPECT_EQ(buf.getProxyCachedMs(), i < 2 ? 1000u : 0u) << "consumed after the third";
  }
  // No new bytes: nothing, and the block is left as it was.
  Pop none = pop(buf, kPopData, 5, 3000);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.len, 0u);
  EXPECT_EQ(none.total, 3000u);
}

TEST_F(LiveTirnHlsBuffer, RepeatedOverlongAndGappedPiecesStayInsideTheBlock) {
  const auto d = bytes(2000, 9);
  EXPECT_EQ(push(buf, 1, d, 0, 1000, 1500), 1000);    // capacity 1500
  EXPECT_EQ(push(buf, 1, d, 0, 1000, 1500), 1000);    // repeated: nothing written again
  EXPECT_EQ(push(buf, 1, d, 500, 1500, 1500), 1500);  // runs past the capacity: cut there
  Pop p = pop(buf, kPopData, 1);
  ASSERT_EQ(p.len, 1500u);
  EXPECT_EQ(std::memcmp(p.data, d.data(), 1500), 0);
  EXPECT_EQ(p.capacity, 1500u);
  // A piece after a hole is refused: the bytes before it would be missing.
  EXPECT_EQ(push(buf, 2, d, 0, 100, 2000), 100);
  EXPECT_EQ(push(buf, 2, d, 500, 100, 2000), 0);
  EXPECT_EQ(pop(buf, kPopData, 2).len, 100u);
}

TEST_F(LiveTirnHlsBuffer, BlockIdZeroTakesTheOldestAndRetiredBlocksAreKeptForTwo) {
  for (uint32_t id = 10; id < 15; ++id) push(buf, id, bytes(100, static_cast<uint8_t>(id)), 0, 100, 100);
  EXPECT_EQ(pop(buf, kPopData, 0).blockId, 10u);
  // 10 is consumed; the next data pop retires it (kept while two newer ones are not retired).
  for (uint32_t id = 11; id < 14; ++id) ASSERT_EQ(pop(buf, kPopData, id).len, 100u);
  EXPECT_EQ(buf.blockCount(), 2u);
  EXPECT_EQ(buf.retiredCount(), 2u);
  // 10 dropped out; 12 is still found in the retired list and can be read again.
  EXPECT_EQ(pop(buf, kPopData, 10).data, nullptr);
  EXPECT_EQ(pop(buf, kPopData, 12).len, 100u);
}

TEST_F(LiveTirnHlsBuffer, FillCheckAndRetiringBehindAnUnreadBlock) {
  qztest::LogCapture log;
  for (uint32_t id = 1; id <= 10; ++id) push(buf, id, bytes(10, 1), 0, 10, 10);
  int full = 0;
  for (int i = 0; i < 30; ++i) full += buf.enoughBuffer(2, 11, 0, 0, 0) == 0;
  EXPECT_EQ(full, 30);
  int lines = 0;
  for (const auto& l : log.lines())
    lines += l.text.find("[7] live hls buf, enough buf is full, bk:11,10") != std::string::npos;
  EXPECT_EQ(lines, 1) << "once per 30 full answers";
  // The player takes the oldest: the next check with 8 or more blocks retires it.
  pop(buf, kPopData, 1);
  EXPECT_EQ(buf.enoughBuffer(2, 11, 0, 0, 0), 1);
  EXPECT_EQ(buf.blockCount(), 9u);
  // A block never handed out holds back the retiring of all newer ones.
  for (uint32_t id = 3; id <= 10; ++id) pop(buf, kPopData, id);
  buf.removeOldTirnBlock(1);
  EXPECT_EQ(buf.blockCount(), 9u);
  EXPECT_EQ(buf.getProxyCachedMs(), 1000u);
}

// The playlist a live publisher pushes: live_<n>.ts for n from `first` to `last`.
void givePlaylist(CLiveTirnHlsBuffer& b, uint32_t first, uint32_t last) {
  std::string text = "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\r\n";
  for (uint32_t n = first; n <= last; ++n) text += "#EXTINF:1.0,\r\n  live_" + std::to_string(n) + ".ts\r\n";
  uint8_t* t = static_cast<uint8_t*>(QZ_MALLOC(text.size()));
  std::memcpy(t, text.data(), text.size());
  ASSERT_EQ(b.pushTirnM3u8(t, static_cast<uint16_t>(text.size()), 0), 1);
}

TEST_F(LiveTirnHlsBuffer, TheWindowStaysBoundedWhetherThePlayerReadsSkipsOrStops) {
  struct Player {
    const char* what;
    bool reads;      // reads each segment once it came
    uint32_t skips;  // never reads this one
  } players[] = {{"stopped", false, 0}, {"reading all", true, 0}, {"skipping one", true, 1012}};
  for (const Player& pl : players) {
    CLiveTirnHlsBuffer b(7, 3, 0, 1, 0);
    uint32_t most = 0;
    for (uint32_t id = 1001; id <= 1300; ++id) {
      ASSERT_EQ(b.enoughBuffer(2, id, 0, 0, 0), 1) << pl.what << ": refused at " << id;
      push(b, id, bytes(1000, uint8_t(id)), 0, 1000, 1000);
      givePlaylist(b, id > 1004 ? id - 4 : 1001, id);
      if (pl.reads && id != pl.skips) {
        ASSERT_EQ(pop(b, kPopData, id).len, 1000u) << pl.what << " " << id;
      }
      // Whatever it read, the player is still shown its playlist.
      if (id > 1001) {
        ASSERT_NE(pop(b, kPopIndex, 0).data, nullptr) << pl.what << " " << id;
      }
      most = std::max(most, b.blockCount() + b.retiredCount());
    }
    EXPECT_LE(most, 5u + CLiveTirnHlsBuffer::kMaxRetired) << pl.what;
    // The newest ones are still there; the unlisted past is gone for good.
    EXPECT_EQ(pop(b, kPopData, 1299).len, 1000u) << pl.what;
    EXPECT_EQ(pop(b, kPopData, 1012).data, nullptr) << pl.what;
    EXPECT_EQ(b.isBlockPassed(1012), 1) << pl.what;
    EXPECT_EQ(b.isBlockPassed(1300), 0) << pl.what << ": held";
    EXPECT_EQ(b.isBlockPassed(1301), 0) << pl.what << ": still to come";
  }
}

TEST_F(LiveTirnHlsBuffer, ABlockIsPassedOnceANewerOneCameOrThePlaylistMovedOn) {
  EXPECT_EQ(buf.isBlockPassed(5), 0) << "nothing came yet";
  push(buf, 1000, bytes(100, 1), 0, 100, 100);
  EXPECT_EQ(buf.isBlockPassed(999), 1) << "the channel skipped it";
  EXPECT_EQ(buf.isBlockPassed(900), 1);
  EXPECT_EQ(buf.isBlockPassed(1000), 0);
  EXPECT_EQ(buf.isBlockPassed(1001), 0);
  // A stream that restarts numbering from 1 is not in the past.
  EXPECT_EQ(buf.isBlockPassed(1), 0);
  givePlaylist(buf, 1010, 1012);
  EXPECT_EQ(buf.isBlockPassed(1009), 1) << "older than the first segment listed";
  EXPECT_EQ(buf.isBlockPassed(1011), 0);
  EXPECT_EQ(pop(buf, kPopData, 1000).len, 100u) << "an unlisted block is retired, still found for a moment";
}

TEST_F(LiveTirnHlsBuffer, AnUnlistedBlockStillTakesItsTailWhileAPlayerReadsIt) {
  const auto d = bytes(3000, 5);
  push(buf, 1000, d, 0, 1000, 3000);
  ASSERT_EQ(pop(buf, kPopData, 1000).len, 1000u);
  givePlaylist(buf, 1001, 1003);  // the playlist moves on while 1000 still arrives
  EXPECT_EQ(push(buf, 1000, d, 1000, 2000, 3000), 2000);
  Pop rest = pop(buf, kPopData, 1000, 1000);
  ASSERT_EQ(rest.len, 2000u);
  EXPECT_EQ(std::memcmp(rest.data, d.data() + 1000, 2000), 0);
  EXPECT_EQ(buf.blockCount(), 0u) << "no second block of the same segment";
}

// What a player is shown of the playlist 1000..1004 while the segments arrive: nothing
// until two listed segments are held whole and the next has started arriving (or all of a
// shorter text), then up to the segment still arriving (it comes at the live pace), never
// one still to come. A player starts a few segments behind the end of its playlist;
// started on the newest one, or shown the two whole ones alone, it reads into the
// held-back tail and stalls at the next late index.
TEST_F(LiveTirnHlsBuffer, ThePlayerIsShownALeadOfWholeSegmentsUpToTheOneArriving) {
  struct Held {
    uint32_t id, bytes;  // of 1000
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    int lastShown;  // -1: nothing yet (the index waits), else the last segment listed
    uint32_t listedTo = 1004;
  } cases[] = {
      {"nothing came", {}, -1},
      {"the first arriving", {{1000, 600}}, -1},
      {"one whole, the second arriving", {{1000, 1000}, {1001, 999}}, -1},
      {"two whole, the third still to come", {{1000, 1000}, {1001, 1000}}, -1},
      {"two whole, the third arriving", {{1000, 1000}, {1001, 1000}, {1002, 1}}, 1002},
      {"three whole, the fourth arriving", {{1000, 1000}, {1001, 1000}, {1002, 1000}, {1003, 5}}, 1003},
      {"three whole, the fourth still to come", {{1000, 1000}, {1001, 1000}, {1002, 1000}}, 1002},
      {"all whole", {{1000, 1000}, {1001, 1000}, {1002, 1000}, {1003, 1000}, {1004, 1000}}, 1004},
      {"the first skipped by the channel", {{1001, 1000}, {1002, 1000}, {1003, 500}}, 1003},
      {"a hole the channel passed", {{1000, 1000}, {1002, 1000}, {1003, 1}}, 1003},
      {"a passed hole, the next still to come", {{1000, 1000}, {1002, 1000}}, -1},
      {"a passed hole is no lead", {{1000, 1000}, {1002, 400}}, -1},
      {"a text of one, whole", {{1000, 1000}}, 1000, 1000},
      {"a text of one, arriving", {{1000, 999}}, -1, 1000},
  };
  const auto d = bytes(1000, 3);
  for (const Case& c : cases) {
    CLiveTirnHlsBuffer b(7, 3, 0, 1, 0);
    for (const Held& h : c.held) push(b, h.id, d, 0, h.bytes, 1000);
    givePlaylist(b, 1000, c.listedTo);
    Pop p = pop(b, kPopIndex, 0);
    if (c.lastShown < 0) {
      EXPECT_EQ(p.data, nullptr) << c.what;
      EXPECT_EQ(p.len, 0u) << c.what;
      // The server keeps the request and asks again at its next pass.
      EXPECT_EQ(p.total, httpResource::kNoAnswerYet) << c.what;
      continue;
    }
    ASSERT_NE(p.data, nullptr) << c.what;
    const std::string text(reinterpret_cast<const char*>(p.data), p.len);
    EXPECT_EQ(p.total, p.len) << c.what;
    EXPECT_EQ(text.rfind("#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXT-X-MEDIA-SEQUENCE:1000\r\n", 0), 0u) << c.what;
    const std::string last = "#EXTINF:1.0,\r\n  live_" + std::to_string(c.lastShown) + ".ts\r\n";
    ASSERT_GE(text.size(), last.size()) << c.what;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << c.what << ": " << text;
  }
  // Segments show as they start arriving, with the text the publisher gave.
  CLiveTirnHlsBuffer b(7, 3, 0, 1, 0);
  givePlaylist(b, 1000, 1004);
  push(b, 1000, d, 0, 1000, 1000);
  push(b, 1001, d, 0, 1000, 1000);
  uint32_t before = 0;
  for (uint32_t id = 1002; id <= 1004; ++id) {
    push(b, id, d, 0, 500, 1000);
    const uint32_t now = pop(b, kPopIndex, 0).len;
    EXPECT_GT(now, before) << id;
    before = now;
    push(b, id, d, 500, 500, 1000);
  }
}

TEST_F(LiveTirnHlsBuffer, PlaylistTextIsTakenAndReplaced) {
  EXPECT_EQ(pop(buf, kPopIndex, 0).data, nullptr);
  auto give = [&](const char* text) {
    uint8_t* t = static_cast<uint8_t*>(QZ_MALLOC(std::strlen(text)));
    std::memcpy(t, text, std::strlen(text));
    EXPECT_EQ(buf.pushTirnM3u8(t, static_cast<uint16_t>(std::strlen(text)), 0), 1);
    EXPECT_EQ(t, nullptr) << "taken";
  };
  uint8_t* none = nullptr;
  EXPECT_EQ(buf.pushTirnM3u8(none, 5, 0), 0);
  give("#EXTM3U\none");
  DataPin first;
  Pop a = pop(buf, kPopIndex, 0, 0, &first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data), a.len), "#EXTM3U\none");
  give("#EXTM3U\ntwo!");
  Pop b = pop(buf, kPopIndex, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.len), "#EXTM3U\ntwo!");
  EXPECT_EQ(b.total, 12u);
  // The first text, still pinned by a reply, stays readable after its replacement.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data), a.len), "#EXTM3U\none");
}

TEST(ChanBufferBase, PinnedDataOutlivesItsBuffer) {
  DataPin pin;
  const uint8_t* data = nullptr;
  {
    CLiveTirnHlsBuffer buf(8, 3, 0, 1, 0);
    push(buf, 4, bytes(64, 3), 0, 64, 64);
    data = pop(buf, kPopData, 4, 10, &pin).data;
  }
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::memcmp(data, bytes(64, 3).data() + 10, 54), 0);  // ASan: still allocated
}

TEST(ChanBufferBase, KeyPointsAreQueuedOnceInOrder) {
  CLiveTirnHlsBuffer buf(9, 3, 0, 1, 0);
  push(buf, 1, bytes(10, 1), 0, 10, 10);
  pop(buf, kPopIndex, 0);
  pop(buf, kPopIndex, 0);  // a second index pop queues nothing
  pop(buf, kPopData, 1);
  buf.updatePushStatus(1, 1, kPopIndex, 1, 1, "x");
  buf.updatePushStatus(1, 1, kPopData, 1, 0, "x");
  buf.updatePushStatus(1, 1, kPopData, 1, 1, "x");
  buf.updatePushStatus(1, 1, kPopInit, 1, 1, "x");  // other pop types are ignored
  Qz_List<EventMsg> events;
  buf.takeEvents(events);
  std::vector<std::string> names;
  while (EventMsg* e = events.pop_front()) {
    EXPECT_EQ(e->code, 8198);
    EXPECT_EQ(e->value, nullptr);
    std::string text = e->name;
    names.push_back(text.substr(0, text.find('=')));
    EXPECT_GT(std::stoull(text.substr(text.find('=') + 1)), 0u);
    free_event_msg(e);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"event_play_request_m3u8_for_player", "event_play_request_first_data_for_player",
                                      "event_play_push_m3u8_end_for_player", "event_play_start_push_data_to_player"}));
  buf.takeEvents(events);  // an empty queue gives nothing
  EXPECT_TRUE(events.empty());
}

TEST(ChanBufferBase, TsOfABlockWithoutTheMap) {
  CLiveTirnHlsBuffer buf(10, 3, 0, 1, 0);
  uint32_t ts = 0, len = 0, extra = 7;
  buf.getTsIdx(42, 1234, ts, len, extra);
  EXPECT_EQ(ts, 42u);
  EXPECT_EQ(len, 1234u);
  EXPECT_EQ(extra, 0u);
}

}  // namespace
