// The three VOD kinds (catch-up, DRM, MPT/MPQ) without a network: their start tables, the
// play-type switch, the login and net-storage texts the play server gets (opened by the
// openssl command line under the "pmKey" setting), the index types they take, the event
// 8197 text with each kind's keys, and no password, header or token in any log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "p2p/channel_group.h"
#include "runtime/alloc.h"
#include "runtime/builtin_keys.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/i_vod_kind_peer_link.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_catchup_chan_task.h"
#include "vod/vod_drm_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_login_text.h"
#include "vod/vod_mpt_mpq_chan_task.h"

namespace {

const unsigned char kHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
const char* kMedia = "A1B2C3D4E5F60718293A4B5C6D7E8F9001122334";
const char* kPassword = "Pw-9f3kQz";
const char* kHeader = "X-Auth: tok-7781";
const char* kToken = "sekrit-cdn-token";

char* dup_text(const char* s) {
  if (s == nullptr) return nullptr;
  const size_t n = std::strlen(s);
  char* out = static_cast<char*>(QZ_MALLOC(n + 1));
  std::memcpy(out, s, n + 1);
  return out;
}

// A notice group as the tracker's parser builds it.
ChannelGroupNode* make_node(uint8_t type, uint8_t tail, const char* server = nullptr, const char* header = nullptr) {
  void* mem = QZ_ZALLOC(sizeof(channel_group));
  channel_group* g = new (mem) channel_group();
  g->type = type;
  std::memset(g->tail, tail, sizeof(g->tail));
  g->info = static_cast<channel_group_info*>(QZ_ZALLOC(sizeof(channel_group_info)));
  g->info->groupId = 77;
  g->info->desc = dup_text("pm-east");
  g->info->descLen = 7;
  if (type == 4 || type == 2) {
    g->cdn = static_cast<channel_group_cdn*>(QZ_ZALLOC(sizeof(channel_group_cdn)));
    g->cdn->server = dup_text(server);
    g->cdn->header = dup_text(header);
  }
  auto* n = static_cast<ChannelGroupNode*>(QZ_ZALLOC(sizeof(ChannelGroupNode)));
  n->group = g;
  return n;
}

// The sealed text opened by openssl: base64url undone by tr and openssl base64, the key
// and counter block from openssl's SHA-256 of the key text (key = first half XOR second
// half, counter = the second half's first 8 bytes and 8 zero bytes).
std::string openssl_open(const std::string& sealed, const std::string& keyText) {
  qztest::TempDir dir;
  {
    std::ofstream(dir.file("key")) << keyText;
    std::string b64 = sealed;
    while (b64.size() % 4) b64.push_back('=');
    std::ofstream(dir.file("b64")) << b64;
  }
  bool ok = false;
  const std::string sha =
      qztest::run_command("openssl dgst -sha256 -binary " + dir.file("key") + " | od -An -tx1 | tr -d ' \\n'", &ok);
  EXPECT_TRUE(ok);
  if (sha.size() != 64) return "<no digest>";
  std::string key, iv;
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    const unsigned a = std::stoul(sha.substr(i * 2, 2), nullptr, 16),
                   b = std::stoul(sha.substr(32 + i * 2, 2), nullptr, 16);
    std::snprintf(buf, sizeof(buf), "%02x", a ^ b);
    key += buf;
  }
  iv = sha.substr(32, 16) + "0000000000000000";
  return qztest::run_command("tr '_-' '/+' < " + dir.file("b64") +
                                 " | openssl base64 -d -A | openssl enc -d -aes-128-ctr -K " + key + " -iv " + iv,
                             &ok);
}

// The kinds with their index type in reach.
struct OpenCatchup : CVodCatchupChanTask {
  using CVodCatchupChanTask::CVodCatchupChanTask;
  using CVodCatchupChanTask::indexFileType;
};
struct OpenDrm : CVodDrmChanTask {
  using CVodDrmChanTask::CVodDrmChanTask;
  using CVodDrmChanTask::indexFileType;
};
struct OpenMpt : CVodMptMpqChanTask {
  using CVodMptMpqChanTask::CVodMptMpqChanTask;
  using CVodMptMpqChanTask::indexFileType;
};

class VodKindTasks : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0)
        << "openssl is missing: install the openssl package";
  }
  void SetUp() override {
    storage = CVodFileStorage::instance();
    ASSERT_EQ(storage->set_dir_root(dir.path().c_str()), 1);
  }
  void TearDown() override {
    storage->remove_chan_node_and_data(kHash);
    qz_set_pm_aes_key(savedKey.c_str());
  }
  // A complete user-cached record of the item.
  void completeRecord() {
    MFileResNode* r = storage->create_resource(kHash, 4, 65536, 4 * 65536, "TT1", "disk", 7);
    ASSERT_NE(r, nullptr);
    storage->lock();
    r->cacheType = MFileResNode::kUserCache;
    r->readyBlocks = 4;
    storage->unlock();
  }
  // The texts as the peer link takes them from the task.
  std::string login(CVodKindChanTask& t) {
    uint32_t n = 0;
    const char* s = t.get_login_info(n);
    EXPECT_EQ(std::string(s, n), t.sealedLogin());
    return std::string(s, n);
  }
  std::string net(CVodKindChanTask& t) {
    uint32_t n = 0;
    const char* s = t.get_net_storage_info(n);
    EXPECT_EQ(std::string(s, n), t.sealedNetStorage());
    return std::string(s, n);
  }

  qztest::TempDir dir;
  CVodFileStorage* storage = nullptr;
  std::string savedKey = qz_get_pm_aes_key();
  qztest::LogCapture logs;
};

const char* kDrmAll =
    "fkey=K1&fid=F1&resNetDisk=disk&fsize=123&resTtNum=TT1&nduser=u1&ndpwd=Pw-9f3kQz&ndlgtyp=pwd&ph=127.0.0.1:9";

struct StartRow {
  std::string params;
  const char* line;  // null: the start goes through
};

TEST_F(VodKindTasks, CatchupStartTable) {
  const std::vector<StartRow> rows = {
      {"start=1&duration=2", "catch up, epgId is null"},
      {"epgId=E1&duration=2", "catch up, start max is wrong"},
      {"epgId=E1&start=-7&duration=2", "catch up, start max is wrong"},
      {"epgId=E1&start=100", "catch up, duration max is wrong"},
      {"epgId=E1&start=100&duration=60&ph=h:1", nullptr},
  };
  for (const StartRow& r : rows) {
    SCOPED_TRACE(r.params);
    logs.clear();
    CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 0);
    const int started = t.startPlay("item", r.params.c_str());
    EXPECT_EQ(started, r.line == nullptr ? 1 : 0);
    EXPECT_EQ(t.m_playing.load(), r.line == nullptr ? 1 : 0) << "an ended start leaves the task as it was";
    if (r.line != nullptr) {
      EXPECT_TRUE(logs.contains(r.line));
    }
    if (r.line == nullptr) {
      EXPECT_EQ(t.epgId, "E1");
      EXPECT_EQ(t.start, 100);
      EXPECT_EQ(t.duration, 60);
      EXPECT_EQ(t.playHost, "h:1");
      EXPECT_NE(t.requestSeq, 0u);
      EXPECT_EQ(t.rqxAnswered, 0) << "no cgSvrId: the play task asks its tracker";
    }
  }
  // Each start draws its sequence anew.
  CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 0);
  t.startPlay("item", "epgId=E1&start=1&duration=2");
  const uint32_t first = t.requestSeq;
  t.startPlay("item", "epgId=E1&start=1&duration=2&cgSvrId=9");
  EXPECT_NE(t.requestSeq, first);
}

// `all` with `key`'s item given `value`, or left out for an empty value.
std::string params_with(const std::string& all, const std::string& key, const std::string& value) {
  std::string out;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t amp = all.find('&', pos);
    if (amp == std::string::npos) amp = all.size();
    const std::string item = all.substr(pos, amp - pos);
    const std::string k = item.substr(0, item.find('='));
    std::string put = k == key ? (value.empty() ? std::string() : k + "=" + value) : item;
    if (!put.empty()) out += (out.empty() ? "" : "&") + put;
    pos = amp + 1;
  }
  return out;
}

// The net-disk parameters each DRM and MPT/MPQ start needs, with the line a missing one logs.
const std::vector<std::pair<std::string, const char*>> kNetDiskDrops = {
    {"fkey", "start play, fileKey is null"},       {"fid", "start play, fileId is null"},
    {"resNetDisk", "start play, netDisk is null"}, {"fsize", "start play, file size is wrong"},
    {"resTtNum", "start play, tt num is null"},    {"nduser", "start play, net disk user name is null"},
    {"ndpwd", "start play, netDiskPwd is null"},   {"ndlgtyp", "start play, net disk login type is null"},
};

TEST_F(VodKindTasks, DrmStartTableEachMissingParameterHasItsLine) {
  const auto& drop = kNetDiskDrops;
  const auto without = [](const std::string& key, const std::string& value) {
    return params_with(kDrmAll, key, value);
  };
  for (const auto& d : drop) {
    SCOPED_TRACE(d.first);
    logs.clear();
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 0);
    EXPECT_EQ(t.startPlay("item", without(d.first, "").c_str()), 0);
    EXPECT_TRUE(logs.contains(d.second));
    EXPECT_EQ(t.m_playing.load(), 0);
  }
  // Empty account texts have their own lines; a negative size is no size.
  const std::vector<std::pair<std::string, const char*>> empty = {
      {"nduser", "start play, net disk user name is null"},
      {"ndpwd", "start play, cloud pwd is null"},
      {"ndlgtyp", "start play, net disk login type is null"},
  };
  for (const auto& e : empty) {
    logs.clear();
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 0);
    const std::string params = without(e.first, "") + "&" + e.first + "=";
    EXPECT_EQ(t.startPlay("item", params.c_str()), 0) << e.first;
    EXPECT_TRUE(logs.contains(e.second)) << e.first;
  }
  {
    logs.clear();
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 0);
    EXPECT_EQ(t.startPlay("item", without("fsize", "-9").c_str()), 0);
    EXPECT_TRUE(logs.contains("start play, file size is wrong"));
  }
  // A text the 16-bit lengths or one request cannot carry is refused at the start.
  {
    logs.clear();
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 0);
    EXPECT_EQ(t.startPlay("item", without("fid", std::string(3000, 'f')).c_str()), 0);
    EXPECT_TRUE(logs.contains("request info too long"));
  }
  // The whole table: solution 7 and brand 1 by default, 8 and 2 for a task made with 8.
  CVodDrmChanTask t7(kHash, 5, 65536, 4, 0, 7, 0, 0);
  EXPECT_EQ(t7.startPlay("item", (std::string(kDrmAll) + "&pt=mpq").c_str()), 1);
  EXPECT_EQ(t7.m_solutionType, 7);
  EXPECT_EQ(t7.solutionBrand, 1);
  EXPECT_EQ(t7.playType, "RPD") << "pt has no effect on a DRM item";
  EXPECT_EQ(t7.fileSize, 123u);
  EXPECT_TRUE(t7.playHost.empty()) << "a play task does not take ph";
  CVodDrmChanTask t8(kHash, 5, 65536, 4, 0, 8, 0, 4);
  EXPECT_EQ(t8.startPlay("item", kDrmAll), 1);
  EXPECT_EQ(t8.m_solutionType, 8);
  EXPECT_EQ(t8.solutionBrand, 2);
  EXPECT_EQ(t8.playHost, "127.0.0.1:9");
  // A second start with another password replaces it.
  EXPECT_EQ(t8.startPlay("item", without("ndpwd", "second-pw").c_str()), 1);
  EXPECT_EQ(t8.nd.password, "second-pw");
}

TEST_F(VodKindTasks, CompleteInTheUserCacheNeedsOnlyTheFileKey) {
  completeRecord();
  CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 4);
  EXPECT_EQ(t.startPlay("item", "fkey=K1&ph=h:1"), 1);
  EXPECT_TRUE(logs.contains("vod task, check param for pm:0"));
  EXPECT_EQ(t.rqxAnswered, 1) << "nothing to ask the tracker";
  EXPECT_EQ(t.keyPointMs[CVodKindChanTask::kFetchUrl], 0u);
  CVodMptMpqChanTask m(kHash, 5, 65536, 4, 0, 1, 0, 0);
  EXPECT_EQ(m.startPlay("item", "fkey=K1"), 1);
  EXPECT_EQ(m.rqxAnswered, 1);
}

// The MPT/MPQ start takes the DRM kind's net-disk parameters, each missing one ending the
// start with its line; its solution, brand and play type by default and as given.
TEST_F(VodKindTasks, MptMpqStartTable) {
  for (const auto& d : kNetDiskDrops) {
    SCOPED_TRACE(d.first);
    logs.clear();
    CVodMptMpqChanTask t(kHash, 5, 65536, 4, 0, 1, 0, 0);
    EXPECT_EQ(t.startPlay("item", params_with(kDrmAll, d.first, "").c_str()), 0);
    EXPECT_TRUE(logs.contains(d.second));
    EXPECT_EQ(t.m_playing.load(), 0);
  }
  struct Row {
    std::string extra;
    uint8_t solution, brand;
    const char* playType;
  };
  const Row rows[] = {
      {"", 1, 0, "mpt"},
      {"&pt=MPQ&soluty=2", 2, 0, "MPQ"},
      {"&soluty=2&soluba=3&pt=mpq-cdn", 2, 3, "mpq-cdn"},
      {"&soluty=6&pt=PRPD", 6, 0, "PRPD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.extra);
    logs.clear();
    CVodMptMpqChanTask t(kHash, 5, 65536, 4, 0, 1, 0, 0);
    ASSERT_EQ(t.startPlay("item", (std::string(kDrmAll) + r.extra).c_str()), 1);
    EXPECT_EQ(t.m_solutionType, r.solution);
    EXPECT_EQ(t.solutionBrand, r.brand);
    EXPECT_EQ(t.playType, r.playType);
    EXPECT_TRUE(logs.contains("vod task, solution type:" + std::to_string(r.solution) +
                              ", solution brand:" + std::to_string(r.brand)));
    EXPECT_FALSE(logs.contains("vod drm task")) << "the MPT/MPQ kind's own lines";
  }
}

TEST_F(VodKindTasks, MptMpqServerIdsDefaultToTheTrackersAndPlayTypeTable) {
  const std::string all = std::string(kDrmAll);
  CVodMptMpqChanTask a(kHash, 5, 65536, 4, 0, 1, 0, 0);
  ASSERT_EQ(a.startPlay("item", all.c_str()), 1);
  EXPECT_EQ(a.nd.serverFileId, "F1");
  EXPECT_EQ(a.fileSize, 123u);
  EXPECT_EQ(a.nd.trackerFileSize, 123u);
  EXPECT_EQ(a.playType, "mpt");
  CVodMptMpqChanTask b(kHash, 5, 65536, 4, 0, 1, 0, 0);
  ASSERT_EQ(b.startPlay("item", (all + "&trfid=S9&trfsize=456&pt=MPQ").c_str()), 1);
  EXPECT_EQ(b.nd.serverFileId, "S9");
  EXPECT_EQ(b.fileSize, 456u);
  EXPECT_EQ(b.nd.trackerFileSize, 123u);
  EXPECT_EQ(b.playType, "MPQ");
  const std::vector<std::pair<std::string, int>> types = {{"mpq", 2}, {"MPT-X", 1}, {"RPD", 0},
                                                          {"MP", 0},  {"", 0},      {"mPt", 1}};
  for (const auto& ty : types) EXPECT_EQ(CVodMptMpqChanTask::solutionOfPlayType(ty.first), ty.second) << ty.first;
}

// The texts of an answer, as the play server opens them, under a changed "pmKey".
TEST_F(VodKindTasks, AnswerTextsOpenedByOpensslUnderThePmKeySetting) {
  const std::string key = "another-pm-key-for-tests";
  ASSERT_TRUE(qz_set_pm_aes_key(key.c_str()));
  const std::string media = std::string("mediaId=") + kMedia;
  {
    CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 0);
    ASSERT_EQ(t.startPlay("item", "epgId=E1%26x=y&start=1700000000&duration=3600&cgSvrId=3"), 1);
    t.epgId = "E1&x=y";  // a host value with the text's separators
    t.addrNotify(make_node(3, 1), (media + "&hlsIndex=index.rpd").c_str());
    EXPECT_EQ(t.rqxAnswered, 1);
    EXPECT_EQ(t.indexName, "index.rpd");
    EXPECT_EQ(t.playHashText(), kMedia);
    EXPECT_FALSE(login(t).empty());
    EXPECT_EQ(openssl_open(login(t), key),
              std::string("EPGID=E1%26x%3Dy&STARTUTC=1700000000&DURATION=3600&PLAYTYPE=CRT&CODE=") + kMedia +
                  "&isFromTracker=1");
    // The same check sum again only sets the answered flag.
    t.rqxAnswered = 0;
    t.indexName = "kept";
    t.addrNotify(make_node(3, 1), (media + "&hlsIndex=other").c_str());
    EXPECT_EQ(t.rqxAnswered, 1);
    EXPECT_EQ(t.indexName, "kept");
  }
  {
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 1, 0, 0);
    ASSERT_EQ(t.startPlay("item", kDrmAll), 1);
    t.addrNotify(make_node(3, 2), (media + "&hlsIndex=i&fileKey=K2&playType=HLS&Proxy-AuthId=PA1").c_str());
    EXPECT_EQ(t.m_solutionType, 7) << "an answer makes any solution but 8 a 7";
    EXPECT_EQ(t.solutionBrand, 1);
    EXPECT_EQ(t.playType, "HLS") << "the next request carries the answer's play type";
    EXPECT_EQ(t.nd.fileKey, "K2");
    EXPECT_EQ(openssl_open(login(t), key), "EXTRA=TT1&PLAYTYPE=RPD&isFromTracker=1");
    EXPECT_EQ(openssl_open(net(t), key), "Proxy-AuthId=PA1&fileId=F1&fileSize=123&playSource=disk");
  }
  {
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 0);
    ASSERT_EQ(t.startPlay("item", kDrmAll), 1);
    const std::string before = login(t);
    t.addrNotify(make_node(3, 3), (media + "&hlsIndex=i&fileKey=K2&playType=HLS").c_str());
    EXPECT_EQ(t.rqxAnswered, 0) << "no Proxy-AuthId: refused, the task asks on";
    EXPECT_TRUE(logs.contains("addr notify, proxy auth id is null"));
    EXPECT_EQ(login(t), before);
  }
  const std::string mpt = std::string(kDrmAll) + "&trfid=S9&trfsize=456";
  {
    CVodMptMpqChanTask t(kHash, 5, 65536, 4, 0, 6, 0, 0);
    ASSERT_EQ(t.startPlay("item", mpt.c_str()), 1);
    t.addrNotify(make_node(3, 4), (media + "&hlsIndex=i&fileKey=K2&playType=MPT&Proxy-AuthId=PA1").c_str());
    EXPECT_EQ(t.m_solutionType, 1);
    EXPECT_EQ(openssl_open(login(t), key), "EXTRA=TT1&PLAYTYPE=MPT&isFromTracker=1");
    EXPECT_EQ(openssl_open(net(t), key), "Proxy-AuthId=PA1&fileId=S9&fileSize=456&playSource=disk");
  }
  {
    CVodMptMpqChanTask t(kHash, 5, 65536, 4, 0, 1, 0, 0);
    ASSERT_EQ(t.startPlay("item", mpt.c_str()), 1);
    t.addrNotify(make_node(3, 5), (media + "&hlsIndex=i&fileKey=K2&playType=mpq&Proxy-AuthId=PA1").c_str());
    EXPECT_EQ(t.rqxAnswered, 0) << "an MPQ answer without fileId is refused";
    t.addrNotify(make_node(3, 5),
                 (media + "&hlsIndex=i&fileKey=K2&playType=mpq&Proxy-AuthId=PA1&fileId=Q7&fileSize=789").c_str());
    EXPECT_EQ(t.rqxAnswered, 1);
    EXPECT_EQ(t.m_solutionType, 2);
    EXPECT_EQ(t.nd.serverFileId, "Q7");
    EXPECT_EQ(t.fileSize, 789u);
    EXPECT_EQ(openssl_open(login(t), key), "EXTRA=TT1&PLAYTYPE=mpq&isFromTracker=1");
    EXPECT_EQ(openssl_open(net(t), key), "Proxy-AuthId=PA1");
  }
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("PA1"), std::string::npos) << l.text;
  }
}

// Twenty silent seconds: the request task plays from its default play server.
TEST_F(VodKindTasks, FallbackTextsCarryTheAccountOnlyWhereTheyMust) {
  MFileResNode* r = storage->create_resource(kHash, 4, 65536, 4 * 65536, "TT1", "disk", 7);
  ASSERT_NE(r, nullptr);
  const std::string key = qz_get_pm_aes_key();
  {
    CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 4);
    ASSERT_EQ(t.startPlay("item", "epgId=E1&start=5&duration=6&ph=127.0.0.1:7"), 1);
    t.startFromDefaultPmAddr();
    EXPECT_EQ(t.fromDefaultPm, 1);
    EXPECT_EQ(openssl_open(login(t), key), "EPGID=E1&STARTUTC=5&DURATION=6&PLAYTYPE=CRT&isFromTracker=0");
  }
  {
    CVodDrmChanTask t(kHash, 5, 65536, 4, 0, 7, 0, 4);
    ASSERT_EQ(t.startPlay("item", kDrmAll), 1);
    t.startFromDefaultPmAddr();
    EXPECT_EQ(t.m_solutionType, 1);
    EXPECT_EQ(t.solutionBrand, 0);
    EXPECT_EQ(openssl_open(login(t), key),
              std::string("EXTRA=TT1&playtype=RPD&username=u1&password=") + kPassword + "&isFromTracker=0");
    EXPECT_EQ(openssl_open(net(t), key), std::string("fileId=F1&fileSize=123&fileKey=K1&playSource=disk&username=u1&"
                                                     "password=") +
                                             kPassword + "&loginType=pwd");
    EXPECT_EQ(t.needWaitNetStorageInfoRsp(), 1);
    EXPECT_TRUE(t.needSendNetStorageInfo());
    // A notice after the fall-back only sets the answered flag.
    t.addrNotify(make_node(3, 9), (std::string("mediaId=") + kMedia).c_str());
    EXPECT_EQ(t.rqxAnswered, 1);
    EXPECT_FALSE(t.hasPlayHash());
  }
  {
    CVodMptMpqChanTask t(kHash, 5, 65536, 4, 0, 2, 0, 4);
    ASSERT_EQ(t.startPlay("item", (std::string(kDrmAll) + "&trfid=S9&pt=mpq&soluty=2").c_str()), 1);
    EXPECT_FALSE(t.needSendNetStorageInfo());
    t.startFromDefaultPmAddr();
    EXPECT_TRUE(t.needSendNetStorageInfo());
    EXPECT_EQ(t.m_solutionType, 1);
    EXPECT_EQ(openssl_open(login(t), key), "EXTRA=TT1&PLAYTYPE=mpq&isFromTracker=0");
    EXPECT_EQ(openssl_open(net(t), key), std::string("fileId=S9&fileSize=123&fileKey=K1&playSource=disk&username=u1&"
                                                     "password=") +
                                             kPassword + "&loginType=pwd");
  }
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
}

TEST_F(VodKindTasks, NoticeChecksTheMediaIdAndTheCdnTexts) {
  CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 4);
  ASSERT_EQ(t.startPlay("item", "epgId=E1&start=5&duration=6"), 1);
  t.addrNotify(make_node(3, 1), "hlsIndex=i");
  EXPECT_TRUE(logs.contains("get media id failed"));
  t.addrNotify(make_node(3, 1), "mediaId=A1B2C3&hlsIndex=i");
  EXPECT_TRUE(logs.contains("error media id, len:3"));
  EXPECT_EQ(t.rqxAnswered, 0);
  t.addrNotify(make_node(3, 1), (std::string("mediaId=") + kMedia + "/../x&hlsIndex=index\r.rpd").c_str());
  EXPECT_TRUE(logs.contains("get hls index"));
  EXPECT_EQ(t.rqxAnswered, 0) << "an index name with control characters is refused";
  // A CDN group without its header is refused, and says which text is missing.
  logs.clear();
  t.addrNotify(make_node(4, 2, "http://127.0.0.1:1/vod?token=sekrit-cdn-token", nullptr),
               (std::string("mediaId=") + kMedia).c_str());
  EXPECT_TRUE(logs.contains("cdn addr or header is null, addr set, header null"));
  EXPECT_EQ(t.rqxAnswered, 0);
  // Digits past the 40th never reach a name: the item is the 40 digits.
  t.addrNotify(make_node(3, 3), (std::string("mediaId=") + kMedia + "/../x&hlsIndex=i").c_str());
  EXPECT_EQ(t.rqxAnswered, 1);
  EXPECT_EQ(t.playHashText(), kMedia);
  EXPECT_NE(t.firstNoticeMs, 0xFFFFu);
  // A server peer's hash: 20 bytes or 40 hex digits, nothing else.
  CVodCatchupChanTask u(kHash, 5, 65536, 0, 0, 1, 0, 4);
  ASSERT_EQ(u.startPlay("item", "epgId=E1&start=5&duration=6"), 1);
  const std::string bad(33, 'a');
  u.requestIndexContent(reinterpret_cast<const unsigned char*>(bad.data()), 33, "index.rpd", 9, nullptr, 0);
  EXPECT_FALSE(u.hasPlayHash());
  EXPECT_TRUE(logs.contains("hash from server refused, len:33"));
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.text.find(kToken), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(kHeader), std::string::npos) << l.text;
  }
}

TEST_F(VodKindTasks, StartTailWritesTheRecordAndTheFirstNoticeSaturates) {
  ASSERT_NE(storage->create_resource(kHash, 4, 65536, 4 * 65536, "TT1", "disk", 1), nullptr);
  const std::vector<std::tuple<std::string, uint64_t, std::string, uint8_t>> rows = {
      {"cgSvrId=5&cgCkSum=0123456789abcdefXYZ&cgSvrDesc=pm-a", 5, "0123456789abcdef", 1},
      {"cgSvrId=6&cgCkSum=abc", 6, std::string("abc") + std::string(13, '\0'), 1},
      {"cgCkSum=abc", 0, std::string(16, '\0'), 1},
  };
  for (const auto& r : rows) {
    CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 0);
    ASSERT_EQ(t.startPlay("item", ("epgId=E&start=1&duration=2&" + std::get<0>(r)).c_str()), 1);
    storage->lock();
    MFileResNode* rec = storage->get_resource(kHash);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->cgSvrId, std::get<1>(r)) << std::get<0>(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec->cgCkSum), 16), std::get<2>(r)) << std::get<0>(r);
    EXPECT_EQ(rec->resVodType, std::get<3>(r));
    storage->unlock();
  }
  storage->lock();
  EXPECT_EQ(storage->get_resource(kHash)->cgSvrDesc, "pm-a") << "a start without cgSvrDesc keeps it";
  storage->unlock();
  // A play-information task of the cached item's hash leaves the item's record as it is: its
  // kind (so it is still announced as an item) and its play server.
  CVodDrmChanTask request(kHash, 5, 65536, 4, 0, 7, 0, 4);
  ASSERT_EQ(request.startPlay("item", (std::string(kDrmAll) + "&cgSvrId=77&cgCkSum=ffffffffffffffff").c_str()), 1);
  storage->lock();
  EXPECT_EQ(storage->get_resource(kHash)->resVodType, 1);
  EXPECT_EQ(storage->get_resource(kHash)->cgSvrId, 0u);
  EXPECT_EQ(storage->get_resource(kHash)->cgCkSum[0], 0);
  storage->unlock();
  // A first notice 100 s after the start is written as the most 16 bits hold.
  request.m_created -= 100000;
  request.addrNotify(make_node(3, 4),
                     (std::string("mediaId=") + kMedia + "&hlsIndex=i&fileKey=K&playType=RPD&Proxy-AuthId=P").c_str());
  EXPECT_EQ(request.rqxAnswered, 1);
  EXPECT_EQ(request.firstNoticeMs, 0xFFFFu);
  // A node without attributes is the task's too: freed (ASan tells).
  request.addrNotify(make_node(3, 5), nullptr);
  EXPECT_TRUE(logs.contains("parser or channel group is null"));
  // The fall-back stops at a missing account part, naming it.
  CVodDrmChanTask noUser(kHash, 5, 65536, 4, 0, 7, 0, 4);
  noUser.playHost = "h:1";
  noUser.startFromDefaultPmAddr();
  EXPECT_TRUE(logs.contains("failed, net disk user name is null"));
  EXPECT_EQ(noUser.fromDefaultPm, 0);
}

TEST_F(VodKindTasks, IndexTypeAskedForBySolution) {
  CVodCatchupChanTask t(kHash, 5, 65536, 0, 0, 1, 0, 4);
  ASSERT_EQ(t.startPlay("item", "epgId=E1&start=5&duration=6"), 1);
  EXPECT_EQ(t.isCatchupTask(), 1);
  const std::vector<std::pair<uint8_t, uint8_t>> types = {{1, 1}, {2, 1}, {6, 5}, {0, 3}, {7, 3}};
  for (const auto& ty : types) {
    OpenCatchup c(kHash, 5, 65536, 0, 0, ty.first, 0, 4);
    ASSERT_EQ(c.startPlay("item", ("epgId=E&start=1&duration=1&soluty=" + std::to_string(ty.first)).c_str()), 1);
    OpenMpt m(kHash, 5, 65536, 4, 0, ty.first, 0, 4);
    ASSERT_EQ(m.startPlay("item", (std::string(kDrmAll) + "&soluty=" + std::to_string(ty.first)).c_str()), 1);
    EXPECT_EQ(c.indexFileType(), ty.second) << int(ty.first);
    EXPECT_EQ(m.indexFileType(), ty.second) << int(ty.first);
    OpenDrm d(kHash, 5, 65536, 4, 0, 7, 0, 4);
    EXPECT_EQ(d.indexFileType(), 3);
  }
  // One index request per task; a play task asks none.
  CVodCatchupChanTask play(kHash, 5, 65536, 0, 0, 1, 0, 0);
  play.requestIndexContent(nullptr, 0, "index.m3u8", 10, nullptr, 0);
  EXPECT_EQ(play.keyPointMs[CVodKindChanTask::kIndexFile], 0u);
  EXPECT_TRUE(play.indexName.empty());
  t.requestIndexContent(nullptr, 0, "index.m3u8", 10, nullptr, 0);
  const uint64_t first = t.keyPointMs[CVodKindChanTask::kIndexFile];
  EXPECT_NE(first, 0u);
  t.requestIndexContent(nullptr, 0, "other.m3u8", 10, nullptr, 0);
  EXPECT_EQ(t.keyPointMs[CVodKindChanTask::kIndexFile], first);
}

// A P2P engine that records the starts from play-server hosts.
class SeederP2P : public qztest::RigVodP2P, public IVodKindPeerLink {
 public:
  void start_from_seeder(const char* text) override { seeders.push_back(text != nullptr ? text : "<null>"); }
  void addrNotify(ChannelGroupNode*) override {}
  std::vector<std::string> seeders;
};

// A kind made of the rig parts, its requests stamped on the test's clock.
template <class Kind>
class TimedKind : public Kind {
 public:
  TimedKind(uint8_t solution, uint8_t requestInfo) : Kind(kHash, 5, 65536, 4, 4 * 65536, solution, 0, requestInfo) {}
  void sendRequestInfoToPlay(int flag) override {
    requests.push_back(qz_clock());
    Kind::sendRequestInfoToPlay(flag);
  }
  SeederP2P* p2p = nullptr;
  qztest::RigCache* cache = nullptr;
  qztest::RigPublisher* pub = nullptr;
  std::vector<uint64_t> requests;

 protected:
  IVodP2PEngine* createP2PEngine() override { return p2p = new SeederP2P(); }
  IVodTaskCache* createCache() override { return cache = new qztest::RigCache(); }
  IVodTaskPublisher* createPublisher() override { return pub = new qztest::RigPublisher(); }
  IVodTaskMStore* createMemStorage() override { return new qztest::RigMStore(); }
};

class VodKindTimed : public VodKindTasks {
 protected:
  void SetUp() override {
    VodKindTasks::SetUp();
    reactor.open(32, 4, "test", nullptr);
  }
  template <class Kind>
  std::unique_ptr<TimedKind<Kind>> make(uint8_t solution, uint8_t requestInfo) {
    auto t = std::make_unique<TimedKind<Kind>>(solution, requestInfo);
    EXPECT_EQ(t->create(&reactor, &tracker), 0);
    return t;
  }
  // Runs the task's 50 ms timer for ms; the request stamps relative to start.
  template <class Task>
  std::vector<uint64_t> run(Task& t, uint64_t start, uint64_t ms) {
    while (clock.ms() < start + ms) {
      clock.advance(CVodChanTask::kTickMs);
      t.handle_timeout(nullptr);
    }
    std::vector<uint64_t> out;
    for (uint64_t at : t.requests) out.push_back(at - start);
    t.force_close();
    return out;
  }

  qztest::FakeMonoClock clock{8000000};
  qz_select_reactor reactor;
  qztest::RigTracker tracker;  // no tracker behind it: no request is ever sent
};

// A play task takes the host's sealed texts from its start (the net-storage one when given;
// solution 1 requires it), hands them to the peer link and starts from the play-server hosts of its parameters.
TEST_F(VodKindTimed, PlayTaskOfEachKindHandsOutTheStartsTextsAndStartsFromItsSeeder) {
  const std::string key = qz_get_pm_aes_key();
  const std::string loginText = "EXTRA=TT1&PLAYTYPE=RPD&isFromTracker=1";
  const std::string netText = "Proxy-AuthId=PA1&fileId=F1&fileSize=123&playSource=disk";
  const std::string texts =
      "&lginfo=" + CVodLoginText::seal(loginText) + "&dminfo=" + CVodLoginText::seal(netText) + "&cgSvrId=3";
  auto check = [&](CVodKindChanTask& t, SeederP2P* p2p, const std::string& params) {
    ASSERT_EQ(t.startPlay("item", params.c_str()), 1);
    EXPECT_EQ(openssl_open(login(t), key), loginText);
    EXPECT_EQ(openssl_open(net(t), key), netText);
    ASSERT_EQ(p2p->seeders.size(), 1u);
    EXPECT_EQ(p2p->seeders[0], params);
    t.force_close();
  };
  {
    SCOPED_TRACE("catch-up");
    auto t = make<CVodCatchupChanTask>(1, 0);
    check(*t, t->p2p, "epgId=E1&start=5&duration=6&ph=127.0.0.1:9" + texts);
  }
  {
    SCOPED_TRACE("DRM after a fall-back (solution 1)");
    auto t = make<CVodDrmChanTask>(7, 0);
    check(*t, t->p2p, kDrmAll + texts + "&soluty=1");
  }
  {
    SCOPED_TRACE("MPT");
    auto t = make<CVodMptMpqChanTask>(1, 0);
    check(*t, t->p2p, kDrmAll + texts);
  }
  {
    // A DRM item's play server gets the storage text on every link: the host's copy is taken.
    SCOPED_TRACE("DRM (solution 7)");
    auto t = make<CVodDrmChanTask>(7, 0);
    check(*t, t->p2p, kDrmAll + texts);
  }
  // Solution 1 needs the net-storage text: without it no seeder start.
  auto t = make<CVodMptMpqChanTask>(1, 0);
  ASSERT_EQ(t->startPlay("item", (std::string(kDrmAll) + "&lginfo=" + CVodLoginText::seal(loginText)).c_str()), 1);
  EXPECT_TRUE(logs.contains("init net disk media info failed!"));
  EXPECT_TRUE(t->p2p->seeders.empty());
  t->force_close();
}

// A request the tracker did not send is asked again 100 ms later when the timer asked;
// the start's own ask of a play task waits for the one-second tick.
TEST_F(VodKindTimed, UnsentRequestIsAskedAgainAfter100Ms) {
  std::vector<uint64_t> every100;
  for (uint64_t at = 0; at <= 1500; at += 100) every100.push_back(at);
  std::vector<uint64_t> playTask = {0};
  for (uint64_t at = 1000; at <= 1500; at += 100) playTask.push_back(at);
  {
    SCOPED_TRACE("catch-up request task");
    auto t = make<CVodCatchupChanTask>(1, 4);
    const uint64_t start = clock.ms();
    ASSERT_EQ(t->startPlay("item", "epgId=E1&start=5&duration=6&ph=127.0.0.1:9"), 1);
    EXPECT_EQ(run(*t, start, 1500), every100);
  }
  {
    SCOPED_TRACE("DRM request task");
    auto t = make<CVodDrmChanTask>(7, 4);
    const uint64_t start = clock.ms();
    ASSERT_EQ(t->startPlay("item", kDrmAll), 1);
    EXPECT_EQ(run(*t, start, 1500), every100);
  }
  {
    SCOPED_TRACE("MPT play task");
    auto t = make<CVodMptMpqChanTask>(1, 0);
    const uint64_t start = clock.ms();
    ASSERT_EQ(t->startPlay("item", kDrmAll), 1);
    EXPECT_EQ(run(*t, start, 1500), playTask);
  }
}

// A catch-up task takes RPD indexes (types 3 and 5) and the type it asked for: an MPT or
// MPQ item (solutions 1 and 2) asks for type 1, and takes it, or it could never play. Any
// other type is dropped with its line. A taken index is stored under the item's hash as
// received and the host hears of it (8197, with the catch-up keys).
TEST_F(VodKindTimed, CatchupTakesRpdIndexesAndTheTypeItAskedFor) {
  struct Row {
    uint8_t solution;
    uint8_t resType;
    bool taken;
  };
  const Row rows[] = {{1, 1, true},  {2, 1, true},  {2, 3, true},  {2, 5, true},  {6, 5, true},
                      {6, 3, true},  {7, 3, true},  {0, 3, true},  {6, 1, false}, {7, 1, false},
                      {0, 1, false}, {2, 2, false}, {2, 4, false}, {1, 4, false}};
  const std::string idx = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,1000\nseg0\n#EXT-X-ENDLIST\n";
  for (const Row& r : rows) {
    SCOPED_TRACE("solution " + std::to_string(r.solution) + ", index type " + std::to_string(r.resType));
    logs.clear();
    auto t = make<CVodCatchupChanTask>(r.solution, 4);
    ASSERT_EQ(t->startPlay("item", ("epgId=E1&start=5&duration=6&soluty=" + std::to_string(r.solution)).c_str()), 1);
    t->addrNotify(make_node(3, 1), (std::string("mediaId=") + kMedia + "&hlsIndex=index").c_str());
    ASSERT_TRUE(t->hasPlayHash());
    t->getIndexAndNotify(reinterpret_cast<const unsigned char*>(idx.data()), uint32_t(idx.size()), r.resType);
    const auto stored = t->cache->indexes.find(kMedia);
    EXPECT_EQ(stored != t->cache->indexes.end() && stored->second == idx, r.taken);
    std::string query;
    for (const auto& e : t->pub->events)
      if (e.code == 8197) query = e.name;
    EXPECT_EQ(!query.empty(), r.taken) << query;
    if (r.taken) {
      EXPECT_NE(("&" + query + "&").find("&pt=CATCHUP-DRM&"), std::string::npos) << query;
      EXPECT_NE(("&" + query + "&").find("&epgId=E1&"), std::string::npos) << query;
    }
    EXPECT_EQ(logs.contains("vod task, get index but wrong type:" + std::to_string(r.resType)), !r.taken);
    t->force_close();
  }
}

// A play-information task makes no cache record of its own. The host still gets the
// answer's play server in 8197 (so the play need not ask the tracker again), and a silent
// tracker still makes the task fall back to the default play server.
TEST_F(VodKindTimed, RequestTaskWithoutARecordNamesTheAnswersPlayServerAndFallsBack) {
  ASSERT_EQ(storage->get_resource(kHash), nullptr);
  const std::string idx = "#EXTMPT\n#EXT-X-SIZE:1000\n#EXTINF:300\ns_0\ns_1\ns_2\ns_3\n";
  auto query_of = [](TimedKind<CVodMptMpqChanTask>& t) {
    std::string q;
    for (const auto& e : t.pub->events)
      if (e.code == 8197) q = e.name;
    return "&" + q + "&";
  };
  auto answered = make<CVodMptMpqChanTask>(1, 4);
  ASSERT_EQ(answered->startPlay("item", kDrmAll), 1);
  // Two play servers, the first with two addresses: "ph" joins a server's by ",", servers by "-".
  ChannelGroupNode* servers = make_node(3, 0xAB);
  for (const char* hosts : {"10.1.0.1:5000,10.1.0.2:5000", "10.2.0.1:6000"}) {
    auto* c = static_cast<channel_addr_chunk*>(QZ_ZALLOC(sizeof(channel_addr_chunk)));
    c->chunkId = servers->group->chunks.count + 1;
    c->peerKind = 1;
    c->count = static_cast<uint32_t>(StringUtils::hosts_to_addrs(hosts, c->addrs, 5, ',', ':', false));
    servers->group->chunks.push_back(c);
  }
  answered->addrNotify(servers,
                       (std::string("mediaId=") + kMedia + "&hlsIndex=i&fileKey=K2&playType=MPT&Proxy-AuthId=PA1").c_str());
  ASSERT_EQ(answered->rqxAnswered, 1);
  answered->getIndexAndNotify(reinterpret_cast<const unsigned char*>(idx.data()), uint32_t(idx.size()), 1);
  const std::string q = query_of(*answered);
  EXPECT_NE(q.find("&cgSvrId=77&cgCkSum=abababababababab&cgSvrDesc=pm-east&ph=10.1.0.1:5000,10.1.0.2:5000-10.2.0.1:6000&"),
            std::string::npos)
      << q;
  answered->force_close();

  auto silent = make<CVodMptMpqChanTask>(1, 4);
  ASSERT_EQ(silent->startPlay("item", kDrmAll), 1);
  silent->startFromDefaultPmAddr();
  EXPECT_FALSE(logs.contains("res node is null"));
  EXPECT_EQ(silent->fromDefaultPm, 1);
  ASSERT_FALSE(silent->p2p->seeders.empty());
  EXPECT_EQ(silent->p2p->seeders.back(), "ph=127.0.0.1:9");
  ASSERT_TRUE(silent->setPlayHash(kMedia));  // as the play server's media-file answer names it
  silent->getIndexAndNotify(reinterpret_cast<const unsigned char*>(idx.data()), uint32_t(idx.size()), 1);
  const std::string fallback = query_of(*silent);
  EXPECT_NE(fallback.find("&cgSvrId=0&cgCkSum=&cgSvrDesc=defaultPm&ph=127.0.0.1:9&"), std::string::npos) << fallback;
  silent->force_close();
  EXPECT_EQ(storage->get_resource(kHash), nullptr) << "the request made no record";
}

}  // namespace
