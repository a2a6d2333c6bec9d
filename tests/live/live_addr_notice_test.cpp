// ctest-labels: tsan
// A live channel's address notices as the transfer part applies them: CDN groups turned
// into the fetch path's address and token query (read back as the URLs the path builds),
// the groups refused for their address or token, and the exact texts of event 4102.
#include "live/live_addr_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "p2p/cdn_fetch_path.h"
#include "p2p/channel_group.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "p2p/chan_http_client.h"
#include "runtime/alloc.h"
#include "runtime/thin_http_client.h"
#include "tests/live/support/live_cdn_origin_proc.h"
#include "tests/live/support/live_test_task.h"
#include "tests/live/support/notice_group.h"

namespace {

using Group = qztest::NoticeGroup;

// The URL cases only build strings and never fetch, so the callbacks the path needs from its owner
// can stay empty.
struct NoOwner : ICdnFetchOwner {
  void procIndexFromCdn(unsigned char*&, uint32_t, uint16_t, uint8_t) override {}
  void countCdnBlock(uint16_t) override {}
  void saveNewCdnAddr() override {}
};

// Each row takes two steps: the group is read into a LiveCdnAddr, then that is applied to the
// path. A row counts as accepted only if both succeed, and the URLs are then read back from the
// path itself.
TEST(LiveAddrNoticeTest, CdnGroupsBecomeTheFetchPathsUrls) {
  struct Case {
    const char* name;
    uint8_t combine;
    std::string server, token;
    // An empty index marks a refused row. An empty blockWithQuery in an accepted row only skips
    // that one check, as the encoded token's row does.
    std::string index, block, blockWithQuery;  // empty: refused
  };
  const std::string h = "http://127.0.0.1:8080";
  // Queries join in a fixed order: the block's own, then the address's, then the token. In the row
  // with sig=1 the index keeps /p/idx.m3u8?sig=1 and gains &token=abc, while a block replaces the
  // last path part and gives /p/name_5.ts?v=2&sig=1&token=abc.
  const Case cases[] = {
      {"host mode", 0, "127.0.0.1:8080", "abc", h + "/r1/c1/chunks.m3u8?token=abc", h + "/r1/c1/name_5.ts?token=abc",
       h + "/r1/c1/name_5.ts?v=2&token=abc"},
      {"full url", 2, h + "/live/c1/chunks.m3u8", "abc", h + "/live/c1/chunks.m3u8?token=abc",
       h + "/live/c1/name_5.ts?token=abc", h + "/live/c1/name_5.ts?v=2&token=abc"},
      {"full url with its own query", 3, h + "/p/idx.m3u8?sig=1", "abc", h + "/p/idx.m3u8?sig=1&token=abc",
       h + "/p/name_5.ts?sig=1&token=abc", h + "/p/name_5.ts?v=2&sig=1&token=abc"},
      {"a slash only in the query", 2, "http://127.0.0.1:8080?x=/y", "abc", "", "", ""},
      {"combined without a slash", 2, "chunks.m3u8", "abc", "", "", ""},
      {"another scheme", 2, "ftp://127.0.0.1/p/chunks.m3u8", "abc", "", "", ""},
      {"a line break in the address", 2, h + "/p/x.m3u8\r\nX-Evil: 1", "abc", "", "", ""},
      {"user information", 2, "http://u:p@127.0.0.1:8080/p/x.m3u8", "abc", "", "", ""},
      {"a url in host mode", 0, h, "abc", "", "", ""},
      {"a host with a path in host mode", 0, "127.0.0.1:8080/p", "abc", "", "", ""},
      {"a port that does not fit", 0, "127.0.0.1:99999", "abc", "", "", ""},
      {"no token", 0, "127.0.0.1:8080", "", "", "", ""},
      {"a token that needs encoding", 0, "127.0.0.1:8080", "a b&c=d/\xc3\xa9",
       h + "/r1/c1/chunks.m3u8?token=a+b%26c%3Dd%2F%C3%A9", h + "/r1/c1/name_5.ts?token=a+b%26c%3Dd%2F%C3%A9", ""},
  };
  for (const Case& c : cases) {
    // Task and path are new for every row, so an address accepted earlier cannot make a refused
    // row look configured.
    qztest::LiveTestTask task("c1", 1);
    NoOwner owner;
    CCdnFetchPath path;
    ASSERT_EQ(path.initialize(&task, &owner), 0);
    Group g(2, 7, "edge");
    g.cdn(c.server, c.token, c.combine);
    LiveCdnAddr addr;
    const LiveCdnRefusal why = live_cdn_addr_from_group(*g.g, addr);
    const bool applied = why == LiveCdnRefusal::kNone && live_cdn_apply(path, addr);
    EXPECT_EQ(applied, !c.index.empty()) << c.name;
    if (!applied) {
      std::string url;
      EXPECT_FALSE(path.buildIndexUrl(url)) << c.name << ": nothing is left configured";
      continue;
    }
    // Combine 2 and 3 both stand for a full URL, 0 for a host to which the path adds release id,
    // channel id and file name.
    EXPECT_EQ(path.fullUrlMode, c.combine >= 2 ? 1 : 0) << c.name;
    std::string url;
    ASSERT_TRUE(path.buildIndexUrl(url)) << c.name;
    EXPECT_EQ(url, c.index) << c.name;
    ASSERT_TRUE(path.buildBlockUrl("name_5.ts", url)) << c.name;
    EXPECT_EQ(url, c.block) << c.name;
    if (!c.blockWithQuery.empty()) {
      ASSERT_TRUE(path.buildBlockUrl("name_5.ts?v=2", url)) << c.name;
      EXPECT_EQ(url, c.blockWithQuery) << c.name;
    }
    // The token never reaches a log line.
    EXPECT_EQ(path.logUrl(url).find(c.token == "abc" ? "token=abc" : "%26c"), std::string::npos) << c.name;
  }
}

TEST(LiveAddrNoticeTest, RefusalsNameTheirReason) {
  LiveCdnAddr addr;
  Group none(2, 7, "x");
  EXPECT_EQ(live_cdn_addr_from_group(*none.g, addr), LiveCdnRefusal::kNoCdn);
  Group noToken(2, 7, "x");
  // The address is a valid one for host mode, so the empty token is the only ground left for a
  // refusal.
  noToken.cdn("127.0.0.1:80", "", 0);
  EXPECT_EQ(live_cdn_addr_from_group(*noToken.g, addr), LiveCdnRefusal::kNoToken);
  Group bad(2, 7, "x");
  bad.cdn("http://h", "t", 2);
  EXPECT_EQ(live_cdn_addr_from_group(*bad.g, addr), LiveCdnRefusal::kBadAddress);
}

TEST(LiveAddrNoticeTest, EventTexts) {
  struct Case {
    const char* name;
    Group* group;
    const char* chid;
    std::string text;
  };
  Group cdn(2, 7, "edge one");
  cdn.cdn("127.0.0.1:8080", "Tk-9", 0);
  Group cdnFull(2, 8, "e");
  // In a value =, & and % are encoded while :, / and ? stay as they are, so idx.m3u8?a=1&b=2
  // becomes idx.m3u8?a%3D1%26b%3D2.
  cdnFull.cdn("http://h:81/p/idx.m3u8?a=1&b=2", "x=y%z", 2);
  Group qel(1, 9, "qel");
  // The addresses are plain numbers, 0x0A000001 being 10.0.0.1. The second call adds another
  // address set, and the text lists both sets in order, joined by commas.
  qel.addrs({{2, 7000, 0x0A000001}, {2, 7001, 0x0A000002}}).addrs({{2, 7002, 0x0A000003}}, 6);
  // Without addresses or a channel id the keys still appear, with empty values.
  Group qelNone(1, 9, "none");
  Group sneaky(2, 7, "a&cgid=1\n");
  sneaky.cdn("127.0.0.1:8080", "t", 0);
  const Case cases[] = {
      {"cdn", &cdn, "c1", "chid=c1&cgid=7&type=cdn&desc=edge one&addr=127.0.0.1:8080&token=Tk-9"},
      {"cdn full url, values encoded", &cdnFull, "c1",
       "chid=c1&cgid=8&type=cdn&desc=e&addr=http://h:81/p/idx.m3u8?a%3D1%26b%3D2&token=x%3Dy%25z"},
      {"server peers in two address sets", &qel, "c1", "chid=c1&cgid=9&type=qel&desc=qel&addr=10.0.0.1:7000,10.0.0.2:7001,10.0.0.3:7002"},
      {"server peers without addresses", &qelNone, nullptr, "chid=&cgid=9&type=qel&desc=none&addr="},
      {"a description cannot add keys", &sneaky, "c1", "chid=c1&cgid=7&type=cdn&desc=a%26cgid%3D1%0A&addr=127.0.0.1:8080&token=t"},
  };
  for (const Case& c : cases) EXPECT_EQ(live_addr_notice_text(*c.group->g, c.chid), c.text) << c.name;
}

// A notice applied to the fetch path against the loopback CDN: nginx sees the index and a
// segment asked for with the token, under the release and channel ids of the task.
TEST(LiveAddrNoticeTest, AHostModeNoticeFetchesFromTheLoopbackCdnWithTheToken) {
  qztest::LiveCdnOriginProc origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  http_client_initialze(1);
  qztest::LiveTestTask task("c1", 1);
  task.m_cdnMode = 1;
  task.m_solutionType = 3;
  struct Owner : ICdnFetchOwner {
    void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t, uint8_t) override {
      index.assign(reinterpret_cast<const char*>(data), length);
    }
    void countCdnBlock(uint16_t) override {}
    void saveNewCdnAddr() override {}
    std::string index;
  } owner;
  task.downEngine = nullptr;
  CCdnFetchPath path;
  ASSERT_EQ(path.initialize(&task, &owner), 0);
  Group g(2, 7, "edge");
  g.cdn(origin.host(), "T0K/1", 0);
  LiveCdnAddr addr;
  ASSERT_EQ(live_cdn_addr_from_group(*g.g, addr), LiveCdnRefusal::kNone);
  ASSERT_TRUE(live_cdn_apply(path, addr));

  // Waits at most 10 s, 1000 turns of 10 ms, for a finished request, then calls checkTimer so that
  // the result is handed over before the lambda returns. A timeout is not reported here; the
  // checks after the call fail instead.
  auto wait_finished = [&path]() {
    for (int i = 0; i < 1000 && path.getHttpClient()->getFinishedNum() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    path.getHttpClient()->checkTimer();
  };
  path.downIndexFromCdn();
  wait_finished();
  ASSERT_NE(owner.index.find("name_1.ts"), std::string::npos) << owner.index;
  path.downloadBlockFromCdn("name_1.ts", 1, 10, 5, 2);
  wait_finished();
  ASSERT_EQ(task.stored.size(), 1u);
  EXPECT_EQ(task.stored[0].tsIdx, 1u);
  std::ifstream in(origin.dir() + "/name_1.ts", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that failed to open would read as empty and could match an empty stored segment.
  EXPECT_GT(file.size(), 0u);
  EXPECT_EQ(task.stored[0].data.size(), file.size());
  EXPECT_TRUE(task.stored[0].data == file) << "the segment as ffmpeg wrote it";

  auto reqs = origin.requests();
  // Exactly two requests, so neither fetch was repeated. The token T0K/1 shows up as T0K%2F1
  // because the slash is encoded for the query.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/r1/c1/chunks.m3u8");
  EXPECT_EQ(reqs[0].query, "token=T0K%2F1");
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(reqs[1].path, "/r1/c1/name_1.ts");
  EXPECT_EQ(reqs[1].segment(), 1u);
  EXPECT_EQ(reqs[1].query, "token=T0K%2F1");
  EXPECT_EQ(reqs[1].status, 200);
}

}  // namespace
