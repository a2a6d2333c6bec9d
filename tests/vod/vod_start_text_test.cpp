// What startVodChannel hands the VOD manager: the keys it appends from the cached index and
// the start text (slice size, block count, title, catch-up window), which win over the
// host's own keys of the same name; when it reads the index and when not; its refusals.
// The manager is a recording facade installed over the real one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "runtime/qz_singleton.h"
#include "runtime/string_utils.h"
#include "tests/engine/support/stub_chan_task.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/zik_mnet_pm.h"

namespace {

const char kHash[] = "00112233445566778899AABBCCDDEEFF00112233";
const unsigned char kHashBytes[20] = {0};
constexpr int kChan = 4242;

class RecordingStart : public ZikMNetPm {
 public:
  int start_chan(const char*, const char* params) override {
    texts.push_back(params != nullptr ? params : "");
    return kChan;
  }
  IChanTask* get_chan_byid(int chan) override { return chan == kChan ? &task : nullptr; }
  char* get_m3u8(const char*) override {
    ++indexReads;
    return index.empty() ? nullptr : StringUtils::strmalloc(index.c_str());
  }
  std::vector<std::string> texts;
  std::string index;
  int indexReads = 0;
  qztest::StubChanTask task{kHashBytes, kChan};
};

std::string mpt_index(uint32_t slice, const std::string& cloud = "") {
  std::string t = "#EXTMPT\n#EXT-X-SIZE:1000\n#EXTINF:" + std::to_string(slice) + "\n";
  if (!cloud.empty()) t += "#EXT-X-CLOUD-INFO:" + cloud + "\n";
  return t + "s_0\ns_1\ns_2\ns_3\n";
}

TEST(VodStartText, AppendedKeysWinAndTheIndexIsReadOnlyWhenNeeded) {
  qztest::TempDir tmp;
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  setParam("wkm=2");
  RecordingStart facade;
  IVodNetPm::install(&facade);
  const std::string chan = std::string("chan=") + kHash;
  const std::string mpq = "#EXTM3U\n#EXT-PROTOCOL:MPQ1\n#EXTINF:10.000,1500\na/ts0_0\na/ts0_1\na/ts0_2\n";
  struct Case {
    std::string params, index;
    int result, reads;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      // The index's slice size and the title keys beat the host's copies; 1000 / 300 -> 4.
      {"usize=5&resTtNum=host&" + chan + "&pt=MPT&fsize=1000&tt=t1&ndisk=d1", mpt_index(300), kChan, 1,
       {"&usize=300", "&resTtNum=t1&resNetDisk=d1"}, {"usize=5", "resTtNum=host"}},
      {chan + "&pt=MPT&fsize=1000", mpt_index(300, std::string(599, 'c')), kChan, 1, {"&usize=300"}, {}},
      {chan + "&pt=MPT&fsize=1000", mpt_index(300, std::string(600, 'c')), -90, 1, {}, {}},
      {chan + "&pt=MPT&fsize=1000", "", -1, 1, {}, {}},
      // A play-information request reads no index.
      {chan + "&pt=MPT&rqxinfo=1&tt=t2", mpt_index(300), kChan, 0, {"&resTtNum=t2&resNetDisk="}, {"usize"}},
      {chan + "&pt=CATCHUP-PRPD&soluty=6&rqxinfo=1&epgId=E1&start=10", "", kChan, 0, {}, {"resTtNum"}},
      {chan + "&pt=CATCHUP-PRPD&soluty=6&rqxinfo=1&epgId=E1&start=10&duration=20", "", kChan, 0,
       {"&resTtNum=E1#S10#E20&resNetDisk=CRT"}, {}},
      {chan + "&pt=CATCHUP-PRPD&soluty=6&rqxinfo=1&epgId=E1&start=-5&duration=20", "", kChan, 0, {}, {"resTtNum"}},
      // Played from the cache: an MPT item needs no index and gets no keys.
      {chan + "&pt=MPT&ucache=1&usize=9&fsize=10", "", kChan, 0, {"usize=9"}, {"resTtNum", "resNetDisk"}},
      // MPQ: the index's count beats the host's "bt"; a count of 0 is refused.
      {"bt=1&" + chan + "&pt=mpq-cdn&md5=m&resTtNum=t&resNetDisk=n", mpq, kChan, 1, {"&bt=3"}, {"bt=1"}},
      {chan + "&pt=MPQ&md5=m&resTtNum=t&resNetDisk=n", "#EXTM3U\n#EXT-PROTOCOL:MPQ1\n", -1, 1, {}, {}},
      {chan + "&pt=MPQ&resTtNum=t&resNetDisk=n", mpq, -1, 1, {}, {}},  // no md5
      {chan + "&pt=RTMP", mpt_index(300), -1, 0, {}, {}},
      {"pt=MPT&fsize=10", mpt_index(300), -1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    facade.texts.clear();
    facade.index = c.index;
    facade.indexReads = 0;
    EXPECT_EQ(startVodChannel(c.params.c_str(), nullptr, 0, nullptr), c.result);
    EXPECT_EQ(facade.indexReads, c.reads);
    if (c.result == kChan) {
      ASSERT_EQ(facade.texts.size(), 1u);
      for (const std::string& s : c.has) EXPECT_NE(facade.texts[0].find(s), std::string::npos) << facade.texts[0];
      for (const std::string& s : c.hasNot) EXPECT_EQ(facade.texts[0].find(s), std::string::npos) << facade.texts[0];
    } else {
      EXPECT_TRUE(facade.texts.empty());
    }
    stopChannel(kChan);
  }
  IVodNetPm::install(ZikMNetPm::installed());
  uninit();
}

TEST(VodStartText, TheMptItemsNameMapHoldsEveryBlock) {
  qztest::TempDir tmp;
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  setParam("wkm=2");
  RecordingStart facade;
  facade.index = mpt_index(300);
  IVodNetPm::install(&facade);
  ASSERT_EQ(startVodChannel((std::string("chan=") + kHash + "&pt=MPT&fsize=1000").c_str(), nullptr, 0, nullptr), kChan);
  unsigned char kind = 2;
  const char* last = qz_singleton<CIndexFilenameIdMap>::instance()->getFilename(kChan, 3, kind);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last), "s_3");
  stopChannel(kChan);
  IVodNetPm::install(ZikMNetPm::installed());
  uninit();
}

}  // namespace
