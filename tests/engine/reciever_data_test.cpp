// The metric and state maps against maps written out from the key tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/metric_text.h"
#include "engine/reciever_data.h"
#include "tests/engine/support/metric_fixture.h"

namespace {

using qztest::MetricFixture;

// Checks the four map builders of CRecieverData, metric and state for live and for vod, and the
// rate helpers beside them. Most tests fill a record through MetricFixture, change a few fields,
// build a map and compare it with a full table or with single keys. The tables describe the
// unchanged fixture, so a change to the fixture, a key or a text format has to be carried into
// them. Every test runs through this fixture class, because the expected dates hold only in UTC.
class RecieverDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Every expected key with its value, and no key beyond them.
void expectMap(const QzStrMap& expected, const QzStrMap& actual) {
  for (const auto& kv : expected) {
    auto it = actual.find(kv.first);
    // A missing key is reported and the loop goes on, so one run lists every difference; the
    // iterator is not read, as it is at the end.
    if (it == actual.end()) {
      ADD_FAILURE() << "missing key " << kv.first;
      continue;
    }
    EXPECT_EQ(kv.second, it->second) << "key " << kv.first;
  }
  // The second pass catches keys that the table does not know, so a key added to a builder fails
  // until it is entered in the table.
  for (const auto& kv : actual)
    EXPECT_TRUE(expected.count(kv.first)) << "unexpected key " << kv.first << " = " << kv.second;
}

// Keys whose values come from the process rather than the record.
void takeProcessKeys(QzStrMap& actual, uint32_t before, uint32_t after) {
  auto sec = actual.find("curMetricSec");
  if (sec != actual.end()) {
    unsigned long v = std::strtoul(sec->second.c_str(), nullptr, 10);
    // The clock moves while the map is built, so the value is held between two readings instead of
    // being compared with one number.
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
    // Erased once checked, since expectMap would report it as an unexpected key.
    actual.erase(sec);
  }
}

// Rates sit next to the counts they agree with: m_Period_Rate is 3 of 3 + 1 = 75, recv_ts_ok_t_rnt
// is 50 of 50 + 150 = 25, recv_ts_p_rnt is 8 of 8 + 2 = 80, and recv_ts_pf_rnt is 30 of 10 + 30 =
// 75. Many plain counters have a number of their own, so two fields printed under each other's key
// show up. curMetricSec is absent because it changes from run to run.
const QzStrMap kLiveMetric = {
    {"selfDid", "1234abcd5678ef00"},
    {"selfAddr", "10.0.0.1:41000,192.168.1.2:8080"},
    {"LoginTime", "2023-11-14 22:13:20"},
    {"platform", "BOX"},
    {"netType", "3"},
    {"playSeconds", "3600"},
    {"m_Period_Ok", "3"},
    {"m_Period_Failed", "1"},
    {"m_Period_Rate", "75"},
    {"m_m3u8_failP", "311"},
    {"m_playOk_1min", "0"},
    {"m_playFail_1min", "5"},
    {"m_play_Rate", "0"},
    {"m_playAll", "0"},
    {"m_playAll_Failed", "9"},
    {"m_playAll_Rate", "0"},
    {"pubTimeoutTs", "317"},
    {"pubOverTimeTs", "319"},
    {"pubNotifyFailTs", "318"},
    {"recv_ts_ok_t", "200"},
    {"recv_ts_ok_t_fp", "50"},
    {"recv_ts_ok_t_fs", "150"},
    {"recv_ts_ok_t_rnt", "25"},
    {"recv_ts_failed_t", "0"},
    {"recv_ts_try_t", "201"},
    {"recv_ts_failed_t_fs", "5"},
    {"recv_ts_failed_t_fp", "6"},
    {"recv_ts_t_rnt", "100"},
    {"recv_ts_ok_p", "8"},
    {"recv_ts_fail_p", "2"},
    {"recv_ts_p_rnt", "80"},
    {"recv_ts_ok_qel_p", "10"},
    {"recv_ts_ok_peer_p", "30"},
    {"recv_ts_pf_rnt", "75"},
    {"recv_ps_all_p", "99"},
    {"recv_ps_try_p", "1"},
    {"recv_ps_p_rnt", "99"},
    {"connectedPeers", "7"},
    {"PeerNums", "2"},
    {"qelActives", "55"},
    {"engineVer", ""},
    {"preCrashSec", "0"},
    {"preCrashRunSec", "0"},
    {"preCrashAddr", "0x0"},
    {"preCrashThreadName", ""},
    {"trStateInfo", "67"},
    {"pushFailTimes", "316"},
    {"streamStatus", "312"},
    {"tsFmtError", "68"},
    {"indexDelayNums", "203"},
    {"indexDelayTimes", "202"},
    {"indexTotalTimes", "201"},
    {"seederTsNums", "113"},
    {"seederTsUsedMs", "114"},
    {"cdnMode", "1"},
    {"cdnM3u8Request", "117"},
    {"cdnM3u8RequestOk", "118"},
    {"cdnM3u8RequestOkUseMs", "119"},
    {"cdnBlockRequest", "120"},
    {"cdnBlockRequestOk", "121"},
    {"cdnBlockRequestOkUseMs", "122"},
    {"firstAddrTrMs", "17"},
    {"firstRqxDrmIndexMs", "1000000000001"},
    {"firstGetDrmIndexMs", "1000000000002"},
    {"firstRqxDrmInitMs", "1000000000003"},
    {"firstGetDrmInitMs", "1000000000004"},
    {"firstRqxDrmSegMs", "1000000000005"},
    {"firstGetDrmSegMs", "1000000000006"},
    {"qelConNum", "51"},
    {"trState", "52"},
    {"metricState", "1"},
    {"longLostRtT", "62"},
    {"longTryTimeT", "63"},
    {"longLostRtQel", "64"},
    {"longTryTimeQel", "65"},
    {"longSpeedT", "60"},
    {"longSpeedQel", "61"},
    {"latestTsNumsQel", "66"},
    {"tRRtt", "21"},
    {"tRTimes", "25"},
    {"qelStart", "11"},
    {"qelRtt", "22"},
    {"qelTimes", "24"},
    {"firstConnMs", "13"},
    {"firstM3u8Ms", "12"},
    {"tsRtt", "23"},
    {"tsTryTimes", "26"},
    {"tsLostRt", "27"},
    {"tsUseMs", "14"},
    {"flowGopMs", "16"},
    {"flowTsMs", "15"},
};

// The keys that appear in the live metric map only with a start report; with metricState 0 the
// builder has to leave out all of them. Each must also be in kLiveMetric, or erasing it there has
// no effect.
const char* const kStartKeys[] = {"tRRtt",       "tRTimes",    "qelStart", "qelRtt",   "qelTimes",
                                  "firstConnMs", "firstM3u8Ms", "tsRtt",    "tsTryTimes", "tsLostRt",
                                  "tsUseMs",     "flowGopMs",   "flowTsMs"};

// Several keys share a name with the metric map but carry more text here: m_play_Rate has index
// and state details after the rate, and LoginTime holds two counters while the login date moves
// into UpdateTime. UpdateTime is one hour after the login, matching playSeconds 3600 in the metric
// map. The rates follow the same rule as there: send_ps_t_rnt is 9 of 9 + 1 = 90 and send_ps_p_rnt
// is 1 of 1 + 3 = 25. The Peer texts end in a line break, unlike those of the vod state.
const QzStrMap kLiveState = {
    {"sendpps", "0.000pps qel-udp:70"},
    {"recvpps", "2.000Mpps,qel-udp:69,qel-ts:[113,114,115,116]"},
    {"selfDid", "1234abcd5678ef00"},
    {"selfAddr", "10.0.0.1:41000,192.168.1.2:8080"},
    {"LoginTime", "| STT:53,BFS:54"},
    {"UpdateTime", "2023-11-14 23:13:20 Login:2023-11-14 22:13:20"},
    {"m_Period_Ok", "3"},
    {"m_Period_Failed", "1"},
    {"m_Period_Rate", "75"},
    {"PeriodMs", "310"},
    {"m_playOk_1min", "0"},
    {"m_playFail_1min", "5"},
    {"m_play_Rate", "0 index(f:311,dt:203,dm:202),trState:52,trInfoP:67,cState:312,L2->L3"},
    {"m_playAll", "0"},
    {"m_playAll_Failed", "9"},
    {"m_playAll_Rate", "0 tracker:1.2.3.4:9000,0.0.0.0:0"},
    {"pubTimeoutTs", "317"},
    {"pubOverTimeTsOk", "320"},
    {"pubOverTimeTsFail", "319"},
    {"pubNotifyFailTs", "318 calc:[333,334ms,335]"},
    {"recv_ts_ok_t", "200"},
    {"recv_ts_ok_t_fp", "50"},
    {"recv_ts_ok_t_fs", "150"},
    {"recv_ts_ok_t_rnt", "25"},
    {"recv_ts_failed_t", "0"},
    {"recv_ts_try_t", "201 partTs:321,gop:[322,323]"},
    {"recv_ts_failed_t_fs", "5"},
    {"recv_ts_failed_t_fp", "6"},
    {"recv_ts_t_rnt", "100"},
    {"send_ts_ok_t", "3"},
    {"send_ts_failed_t", "1"},
    {"send_ts_t_rnt", "75"},
    {"send_ps_t_total", "9"},
    {"send_ps_t_retry", "1"},
    {"send_ps_t_rnt", "90"},
    {"recv_ts_ok_p", "8"},
    {"recv_ts_fail_p", "2"},
    {"recv_ts_p_rnt", "80"},
    {"recv_ts_ok_qel_p", "10 sync-s:[D:324,P:325,326] sync-c:[S:328,329,327,P:330,O:331,F:332]"},
    {"recv_ts_ok_qel_cp_p", "0"},
    {"recv_ts_ok_peer_p", "30"},
    {"recv_ts_pf_rnt", "75"},
    {"recv_ps_all_p", "99"},
    {"recv_ps_try_p", "1"},
    {"recv_ps_p_rnt", "99"},
    {"send_ts_ok_p", "4"},
    {"send_ts_fail_p", "0"},
    {"send_ts_p_rnt", "100"},
    {"send_ps_all_p", "1"},
    {"send_ps_try_p", "3"},
    {"send_ps_p_rnt", "25"},
    {"lastM3U8Ts", "309"},
    {"lastRecvTs", "305"},
    {"lastPushTs", "306"},
    {"lastPlayTs", "308"},
    {"pubWaitTs", "307"},
    {"pushFailTimes", "316"},
    {"cache_INFO", "cache1:301 cache2:302,bk-nums:max:304 cur:303,maxBkLen:313,maxMs:314ms,bks:315,err(0,68)"},
    {"PeerConn_INFO",
     "(TP:41,H:42,C:43,A:44,HR:45)->(H:46,B:47,HR:48,C:49) Start(S:11,C:13,I:12,D:14,P:0,T:15,F:16,A:17) "
     "Drm(Ix:1000000000001,1000000000002,I:1000000000003,1000000000004,S:1000000000005,1000000000006)"},
    {"connectedPeers", "7"},
    {"chokePeers", "0 types:[D=79,E=80,U=81,I=82]"},
    {"downTsUsedMs", "111"},
    {"downTsUsedMsDFS", "112"},
    {"cdnMode", "1"},
    {"cdnM3u8Request", "117"},
    {"cdnM3u8RequestOk", "118"},
    {"cdnM3u8RequestOkUseMs", "119"},
    {"cdnBlockRequest", "120"},
    {"cdnBlockRequestOk", "121"},
    {"cdnBlockRequestOkUseMs", "122"},
    {"LatestTs", "Dts:5 6 7  Pts: Qel:(P:41001,A:55,C:59,L:24,CL:0)"},
    {"PeerNums", "2"},
    {"Peer-0", "P0:id=abc1,st=2,A=10.0.0.1:5000,J=22:13:20,1f,L(101,102,2) T(O:103,I:104,B:105),P(B:106,V:107,P:108)\n"},
    {"Peer-1", "P1:id=abc2,st=3,A=10.0.0.2:5000,J=22:13:20,1f,L(201,202,2) T(O:203,I:204,B:205),P(B:206,V:207,P:208)\n"},
    {"LTS-0", "B0:[500,2,9],D:4,G:3,F:8,R:5,S:[3,50%],C:[10,17],P:[6,7],D:[7,8]"},
    {"LTS-1", "B1:[502,22,29],D:24,G:23,F:28,R:25,S:[5,50%],C:[12,15],P:[26,27],D:[7,8]"},
    {"LTS-2", "B2:[506,62,69],D:64,G:63,F:68,R:65,S:[9,50%],C:[16,11],P:[66,67],D:[7,8]"},
    {"LTS-3", "B3:[507,72,79],D:74,G:73,F:78,R:75,S:[10,50%],C:[17,10],P:[76,77],D:[7,8]"},
    {"TsNums", "4"},
};

// Has to stand before kVodMetric and kVodState: both copy it while they are initialised, and
// objects in one source file are initialised in the order they are written. Its 38 characters are
// expected back uncut.
const std::string kNetDisk38(38, 'n');

// Keys with a number at the end repeat once per resource, counting from 0 to resNums - 1. shareBkP
// is the ready part of the total: 50 of 100 gives 50 for the first resource, 10 of 10 gives 100
// for the second. The play keys show the same hash, length and cache type as resource 0.
const QzStrMap kVodMetric = {
    {"engineVer", ""},
    {"selfDid", "1234abcd5678ef00"},
    {"selfAddr", "10.0.0.1:41000,192.168.1.2:8080"},
    {"platform", "BOX"},
    {"netType", "3"},
    {"storageTotal", "32mb"},
    {"storageLeft", "33mb"},
    {"storageAutoUsed", "34mb"},
    {"storageUserUsed", "35mb"},
    {"storageAllowed", "36mb"},
    {"storageMinFree", "37mb"},
    {"storageReadT", "38"},
    {"storageReadP", "18"},
    {"storageWriteT", "39"},
    {"storageWriteP", "19"},
    {"resNums", "2"},
    {"peerNums", "3"},
    {"cpuHigh", "41"},
    {"cpuLow", "42"},
    {"cpuHighP", "43"},
    {"cpuLowP", "44"},
    {"memLeftHigh", "28"},
    {"memLeftLow", "29"},
    {"memLeftHighP", "30"},
    {"memLeftLowP", "31"},
    {"playHash", "0123456789abcdef0123456789abcdef01234567"},
    {"playNetDisk", "nd-1"},
    {"playTtNum", "tt-1"},
    {"playLength", "123456789012"},
    {"playCacheType", "2"},
    {"LoginTime", "2023-11-14 22:13:20"},
    {"playSeconds", "58"},
    {"playRequestId", "52"},
    {"playBufferingTimes", "59"},
    {"playBufferingMs", "60"},
    {"playType", "MPQ"},
    {"requestMethod", "1"},
    {"lastPushBk", "47"},
    {"recvBkFromPmT", "150"},
    {"recvBkFromPeerT", "50"},
    {"recvBkFromStorageT", "16"},
    {"recvBkFromPmP", "10"},
    {"recvBkFromPeerP", "30"},
    {"recvBkFromStorageP", "17"},
    {"flowBlockNum", "9"},
    {"trAddr", "1.2.3.4:9000"},
    {"resHash_0", "0123456789abcdef0123456789abcdef01234567"},
    {"netDisk_0", "nd-1"},
    {"ttNum_0", "tt-1"},
    {"length_0", "123456789012"},
    {"cacheType_0", "2"},
    {"totalBk_0", "100"},
    {"readyBk_0", "50"},
    {"shareTimes_0", "4"},
    {"shareLast_0", "1700000100"},
    {"shareBkP_0", "50"},
    {"resHash_1", "fedcba9876543210fedcba9876543210fedcba98"},
    {"netDisk_1", kNetDisk38},
    {"ttNum_1", "tt-2"},
    {"length_1", "7"},
    {"cacheType_1", "1"},
    {"totalBk_1", "10"},
    {"readyBk_1", "10"},
    {"shareTimes_1", "0"},
    {"shareLast_1", "0"},
    {"shareBkP_1", "100"},
};

// stringNums counts the Item keys, 0 to 14, and so is 15. In Item-4 the total 200 is 150 + 50 and
// the rate is 50 of 200 = 25. TsNums is 5 because four filled records are listed and one of them
// is repeated with a star. The B numbers count printed lines, not places in the record array.
const QzStrMap kVodState = {
    {"Item-0", "version: update:2023-11-14 23:13:20"},
    {"Item-1", "BoxInfo:did:1234abcd5678ef00 addr:10.0.0.1:41000,192.168.1.2:8080 login:2023-11-14 22:13:20"},
    {"Item-2",
     "cpu usage:40% memory[total:24mb free:25mb avail:26mb cached:27mb] storage[avail:33mb used:[auto:34mb, "
     "user:35mb] allow:[min:37mb, max:36mb]] io[read:38 write:39]"},
    {"Item-3", "trState:52,trP:67,addr:1.2.3.4:9000"},
    {"Item-4", "(T)recv-bk(ok):all:200 fromQel:150 fromPeer:50 play:14 try:12 rate(P):25"},
    {"Item-5", "(P)recv-bk ok:15 local:17 fromQel:10,fromPeer:30,rate:9"},
    {"Item-6", "(P)recv-ps ok:99 try:1 rate:99 send:2.000Kpps recv:2.000Mpps"},
    {"Item-7",
     "(P)block-info:request:[52,53],begin:45,want:46,push:47,down:48,localMax:49,playerSecs:51,startms:50,mem-inc:0"},
    {"Item-8", "(P)ptt-s:[ts-data:32,ts-task:[33,34],times:31],ptt-c:[times:36],tryex:[C:77,S:78]"},
    {"Item-9",
     "(P)read:tims:18,waitMs:20,readMs:21,wait:22,discard:23,res:[N:73,D:35,F:74],0ts:[62,250ms],[tt-1,nd-1,61,"
     "MPQPull]"},
    {"Item-10",
     "(P)state:down:[ST:2,WN:1,WT:13],task:(ST:3,LN:6,LF:5,LE:4),publish:(CN:7),flower:(ST:8,CN:9,CO:10,CF:11)"},
    {"Item-11", "(P)list(m&s):down->[5 6 7 ],flower->[]"},
    {"Item-12", "(A)unused:chans[PP:57,PM:54,PS:56,PC:55],client[T:75,P:38]"},
    {"Item-13", "(P)comm:send:[TP:36000,AP:72,PP:71,AP:70],recv:[TP:36000000,PP:69],port:41001"},
    {"Item-14", "(A)Peer:conn:7 choke:0,nums:2,auto-close:57,locked:56,serverDesc:"},
    {"stringNums", "15"},
    {"PeerNums", "2"},
    {"Peer-0", "P0:id=abc1,st=2,A=10.0.0.1:5000,J=22:13:20,L(R:101,D:102,R:1,P:109) T(O:103,I:104,B:105),P(B:106,V:107,P:108)"},
    {"Peer-1", "P1:id=abc2,st=3,A=10.0.0.2:5000,J=22:13:20,L(R:201,D:202,R:1,P:209) T(O:203,I:204,B:205),P(B:206,V:207,P:208)"},
    {"LTS-0", "B0:[500,2,9],[D:4,G:3,F:8,R:5],S[3,50%],C[10,17],RP[A:6,R:7],O[9]"},
    {"LTS-1", "B1:[502,22,29],[D:24,G:23,F:28,R:25],S[5,50%],C[12,15],RP[A:26,R:27],O[9]"},
    {"LTS-2", "B2:[506,62,69],[D:64,G:63,F:68,R:65],S[9,50%],C[16,11],RP[A:66,R:67],O[9]"},
    {"LTS-3", "B3:[507,72,79],[D:74,G:73,F:78,R:75],S[10,50%],C[17,10],RP[A:76,R:77],O[9]"},
    {"LTS-4", "B4:[506,62,69],[D:64,G:63,F:68,R:65],S[9,50%],C[16,11],RP[A:66,R:67],O[9]*"},
    {"TsNums", "5"},
    {"RES-0", "R0:[beef,100,50,1],[3,1700000100],[tt-1,nd-1]"},
    {"RES-1", "R1:[1,10,10,0],[0,0],[tt-2," + kNetDisk38 + "]"},
    {"resNums", "2"},
};

// The clock the maps take "curMetricSec" from: std::time reads the coarse clock,
// which can lag a second behind it.
uint32_t nowSec() { return metric_text::nowSec(); }

// The clock is read before the build and again after it, as the last argument, so curMetricSec
// must lie between the two readings.
TEST_F(RecieverDataTest, LiveMetricMapKeyByKey) {
  MetricFixture f(MetricFixture::kLive);
  QzStrMap map;
  uint32_t before = nowSec();
  CRecieverData::getLiveMetricData(map, f.metric);
  takeProcessKeys(map, before, nowSec());
  expectMap(kLiveMetric, map);
}

// Only the state flag differs from the full test, so the expected map is the full table less the
// start keys. metricState itself stays in the map and prints 0.
TEST_F(RecieverDataTest, LiveMetricWithoutStartReportLeavesOutTheStartKeys) {
  MetricFixture f(MetricFixture::kLive);
  f.metric.metricState = 0;
  QzStrMap expected = kLiveMetric;
  for (const char* key : kStartKeys) expected.erase(key);
  expected["metricState"] = "0";
  QzStrMap map;
  uint32_t before = nowSec();
  CRecieverData::getLiveMetricData(map, f.metric);
  takeProcessKeys(map, before, nowSec());
  expectMap(expected, map);
}

TEST_F(RecieverDataTest, LiveStateMapKeyByKey) {
  MetricFixture f(MetricFixture::kLive);
  QzStrMap map;
  CRecieverData::getLiveStateData(map, f.metric, 0);
  expectMap(kLiveState, map);
}

// The third argument is printed as the first number in err(): 0 gives err(0,68) in kLiveState and
// 7 gives err(7,68) here, with the rest of the text unchanged.
TEST_F(RecieverDataTest, LiveStatePrintsTheOption) {
  MetricFixture f(MetricFixture::kLive);
  QzStrMap map;
  CRecieverData::getLiveStateData(map, f.metric, 7);
  EXPECT_EQ("cache1:301 cache2:302,bk-nums:max:304 cur:303,maxBkLen:313,maxMs:314ms,bks:315,err(7,68)",
            map["cache_INFO"]);
}

// The return value is the number of resources written. No process keys are taken out first, so a
// curMetricSec in the vod map would fail as unexpected.
TEST_F(RecieverDataTest, VodMetricMapKeyByKey) {
  MetricFixture f(MetricFixture::kVod);
  QzStrMap map;
  EXPECT_EQ(2, CRecieverData::getVodMetricData(map, f.metric));
  expectMap(kVodMetric, map);
}

TEST_F(RecieverDataTest, VodStateMapKeyByKey) {
  MetricFixture f(MetricFixture::kVod);
  QzStrMap map;
  CRecieverData::getVodStateData(map, f.metric);
  expectMap(kVodState, map);
}

// Null addresses, texts and descriptions print as empty texts.
TEST_F(RecieverDataTest, NullPointersPrintEmpty) {
  MetricFixture live(MetricFixture::kLive);
  live.metric.selfAddr = nullptr;
  live.metric.trAddr = nullptr;
  live.metric.downTsList = nullptr;
  QzStrMap lm, ls;
  CRecieverData::getLiveMetricData(lm, live.metric);
  CRecieverData::getLiveStateData(ls, live.metric, 0);
  EXPECT_EQ("", lm["selfAddr"]);
  EXPECT_EQ("", ls["selfAddr"]);
  // Only the value goes; the fixed text around it stays, so readers of the map still find the
  // label.
  EXPECT_EQ("0 tracker:", ls["m_playAll_Rate"]);
  // With a list, the text has two spaces before Pts, one from the end of the list and one from the
  // format. Without a list, one remains.
  EXPECT_EQ("Dts: Pts: Qel:(P:41001,A:55,C:59,L:24,CL:0)", ls["LatestTs"]);

  MetricFixture vod(MetricFixture::kVod);
  vod.metric.selfAddr = nullptr;
  vod.metric.trAddr = nullptr;
  vod.metric.downTsList = nullptr;
  vod.metric.serverDesc = nullptr;
  QzStrMap vm, vs;
  CRecieverData::getVodMetricData(vm, vod.metric);
  CRecieverData::getVodStateData(vs, vod.metric);
  EXPECT_EQ("", vm["selfAddr"]);
  EXPECT_EQ("", vm["trAddr"]);
  EXPECT_EQ("trState:52,trP:67,addr:", vs["Item-3"]);
  EXPECT_EQ("BoxInfo:did:1234abcd5678ef00 addr: login:2023-11-14 22:13:20", vs["Item-1"]);
  EXPECT_EQ("(P)list(m&s):down->[],flower->[]", vs["Item-11"]);
}

// share(a, b) is a * 100 / (a + b), and part(a, b) is b * 100 / a; both drop the fraction, so
// part(3, 1) is 33. A zero numerator or total gives 0, which also avoids dividing by zero. The
// products and sums need more than 32 bits: 4,000,000,000 twice already sums to 8,000,000,000.
// part stops at INT_MAX: for a = 1, b = 21474836 gives 2147483600, which still fits, while one
// more would give 2147483700.
TEST_F(RecieverDataTest, ShareAndPartRates) {
  struct Case {
    uint32_t a, b;
    int share, part;
  } cases[] = {
      {0, 5, 0, 0},      // share(0,5): a < 1; part(0,5): total < 1
      {3, 1, 75, 33},    // part(3,1) = 1*100/3
      {5, 0, 100, 0},    // part(5,0): p < 1
      {1, 1, 50, 100},
      {0, 0, 0, 0},
      {4000000000u, 4000000000u, 50, 100},  // beyond 2^31: no wrap, no negative rate
      {30000000, 10000000, 75, 33},         // a x 100 beyond 2^31
      {5, 0xFFFFFFFEu, 0, INT_MAX},         // a part far above its total saturates
      {2, 0xFFFFFFFFu, 0, INT_MAX},
      {1, 21474836u, 0, 2147483600},        // just below the limit: exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.share, CRecieverData::share(c.a, c.b)) << c.a << "," << c.b;
    EXPECT_EQ(c.part, CRecieverData::part(c.a, c.b)) << c.a << "," << c.b;
  }
}

// The count is divided by 18 before the unit is chosen: 36,000,000 / 18 = 2,000,000, printed as
// 2.000Mpps. A larger unit starts strictly above its limit, so 18,000 / 18 = 1000 stays
// 1000.000pps, while 18,018 / 18 = 1001 becomes 1.001Kpps.
TEST_F(RecieverDataTest, PacketRateUnits) {
  struct Case {
    uint32_t count;
    const char* text;
  } cases[] = {
      {36000000, "2.000Mpps"}, {36000, "2.000Kpps"}, {18, "1.000pps"},      {0, "0.000pps"},
      {18000000, "1000.000Kpps"},  // exactly 1,000,000 per 18: not above, so K
      {18000, "1000.000pps"},      // exactly 1000: not above, so plain
      {18018, "1.001Kpps"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, CRecieverData::packetRate(c.count)) << c.count;
}

// The two rates read differently. m_Period_Rate is the share of successes, 3 of 3 + 1 = 75, but
// m_playAll_Rate is failures against all plays, 1 * 100 / 10 = 10. With no plays the second is 0
// instead of a division by zero.
TEST_F(RecieverDataTest, LiveRatesFromTheEdgeCases) {
  struct Case {
    uint32_t ok, failed, playAll;
    const char* periodRate;
    const char* playAllRate;
  } cases[] = {
      {0, 5, 0, "0", "0"},
      {3, 1, 0, "75", "0"},
      {3, 1, 10, "75", "10"},  // one failure in ten
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so no value carries over from the one before.
    MetricFixture f(MetricFixture::kLive);
    f.live.m_Period_Ok = c.ok;
    f.live.m_Period_Failed = c.failed;
    f.live.m_playAll = c.playAll;
    f.live.m_playAll_Failed = 1;
    QzStrMap map;
    CRecieverData::getLiveMetricData(map, f.metric);
    EXPECT_EQ(c.periodRate, map["m_Period_Rate"]);
    EXPECT_EQ(c.playAllRate, map["m_playAll_Rate"]);
  }
}

// A record counts as empty by its segment index, so setting ltsTsIdx alone is enough to have it
// listed. The records at places 1 and 3 become B0 and B1: numbering follows what is printed and
// leaves no gaps. Their other fields are zero, and the percentage has to come out as 0% with
// nothing to divide by.
TEST_F(RecieverDataTest, EmptyTransferRecordsAreSkippedAndCounted) {
  MetricFixture f(MetricFixture::kLive);
  for (LtsRecord& r : f.metric.ltsRecords) r = LtsRecord{};
  f.metric.ltsRecords[1].ltsTsIdx = 11;
  f.metric.ltsRecords[3].ltsTsIdx = 33;
  QzStrMap map;
  CRecieverData::getLiveStateData(map, f.metric, 0);
  EXPECT_EQ("B0:[11,0,0],D:0,G:0,F:0,R:0,S:[0,0%],C:[0,0],P:[0,0],D:[0,0]", map["LTS-0"]);
  EXPECT_EQ("B1:[33,0,0],D:0,G:0,F:0,R:0,S:[0,0%],C:[0,0],P:[0,0],D:[0,0]", map["LTS-1"]);
  EXPECT_EQ(0u, map.count("LTS-2"));
  EXPECT_EQ("2", map["TsNums"]);
}

// The client's own records (seventh and eighth) are listed again, marked, as often as it fetched.
TEST_F(RecieverDataTest, VodClientRecordsRepeatByClientSegments) {
  // lastKey is the last line expected, and tsNums counts the repeated lines too. With clientTs 2
  // the four filled records give B0 to B3, then the seventh and eighth return as B4 and B5 with a
  // star, six in all. If the seventh is empty, three records give B0 to B2 and only the eighth is
  // repeated, as B3, so the total is 4 although clientTs is still 2.
  struct Case {
    uint32_t clientTs;
    bool seventh, eighth;
    const char* tsNums;
    const char* lastKey;
    const char* lastValue;
  } cases[] = {
      {0, true, true, "4", "LTS-3", "B3:[507,72,79],[D:74,G:73,F:78,R:75],S[10,50%],C[17,10],RP[A:76,R:77],O[9]"},
      {1, true, true, "5", "LTS-4", "B4:[506,62,69],[D:64,G:63,F:68,R:65],S[9,50%],C[16,11],RP[A:66,R:67],O[9]*"},
      {2, true, true, "6", "LTS-5", "B5:[507,72,79],[D:74,G:73,F:78,R:75],S[10,50%],C[17,10],RP[A:76,R:77],O[9]*"},
      {2, false, true, "4", "LTS-3", "B3:[507,72,79],[D:74,G:73,F:78,R:75],S[10,50%],C[17,10],RP[A:76,R:77],O[9]*"},
  };
  for (const Case& c : cases) {
    MetricFixture f(MetricFixture::kVod);
    f.metric.pttClientTs = c.clientTs;
    // Index 6 is the seventh record; clearing it takes it out of both the plain list and the
    // repeated one.
    if (!c.seventh) f.metric.ltsRecords[6] = LtsRecord{};
    if (!c.eighth) f.metric.ltsRecords[7] = LtsRecord{};
    QzStrMap map;
    CRecieverData::getVodStateData(map, f.metric);
    EXPECT_EQ(c.tsNums, map["TsNums"]) << c.clientTs;
    EXPECT_EQ(c.lastValue, map[c.lastKey]) << c.clientTs;
  }
}

// The metric map knows two kinds: playType 1 prints MPT, while 2 and 3 print MPQ. The state text
// is finer: for type 2 it adds Pull for method 1 and Push for method 0, and it is empty for an
// unknown method or type 3. The time is zeroTsMs - zeroTsStartMs, 1250 - 1000 = 250. While
// zeroTsMs is 0 it must print 0, since 0 - 5000 would wrap around in an unsigned type.
TEST_F(RecieverDataTest, VodPlayKindAndZeroSegmentTime) {
  struct Case {
    uint8_t playType, method;
    uint64_t zeroStart, zero;
    const char* metricType;
    const char* item9Tail;
  } cases[] = {
      {2, 1, 1000, 1250, "MPQ", "0ts:[62,250ms],[tt-1,nd-1,61,MPQPull]"},
      {2, 0, 1000, 1250, "MPQ", "0ts:[62,250ms],[tt-1,nd-1,61,MPQPush]"},
      {2, 7, 1000, 1250, "MPQ", "0ts:[62,250ms],[tt-1,nd-1,61,]"},
      {1, 1, 1000, 1250, "MPT", "0ts:[62,250ms],[tt-1,nd-1,61,MPT]"},
      {3, 0, 5000, 0, "MPQ", "0ts:[62,0ms],[tt-1,nd-1,61,]"},  // no first segment yet: 0 ms
  };
  for (const Case& c : cases) {
    MetricFixture f(MetricFixture::kVod);
    f.vod.playType = c.playType;
    f.vod.requestMethod = c.method;
    f.vod.zeroTsStartMs = c.zeroStart;
    f.vod.zeroTsMs = c.zero;
    QzStrMap metric, state;
    CRecieverData::getVodMetricData(metric, f.metric);
    CRecieverData::getVodStateData(state, f.metric);
    EXPECT_EQ(c.metricType, metric["playType"]);
    const std::string& item9 = state["Item-9"];
    // Compares from 0ts: onwards, as the text before it does not depend on the fields changed
    // here.
    EXPECT_EQ(c.item9Tail, item9.substr(item9.find("0ts:"))) << item9;
  }
}

// The resource loops stop at the block's 20 records whatever the count byte says.
TEST_F(RecieverDataTest, VodResourceCountIsBoundedByTheArray) {
  // reported is the smaller of resNums and 20, and it must agree in three places: the return
  // value, the resNums text of the state map and the numbered keys. 25 and 255 both give 20.
  struct Case {
    uint8_t resNums;
    int reported;
    const char* stateCount;
  } cases[] = {{0, 0, "0"}, {1, 1, "1"}, {20, 20, "20"}, {25, 20, "20"}, {255, 20, "20"}};
  for (const Case& c : cases) {
    MetricFixture f(MetricFixture::kVod);
    f.vod.resNums = c.resNums;
    QzStrMap metric, state;
    EXPECT_EQ(c.reported, CRecieverData::getVodMetricData(metric, f.metric));
    CRecieverData::getVodStateData(state, f.metric);
    EXPECT_EQ(c.stateCount, state["resNums"]);
    // Runs to index 20, one past the last record, so that a loop going one step too far is caught.
    for (int i = 0; i < 21; ++i) {
      bool present = i < c.reported;
      // The cast makes the count print as a number; a uint8_t would be written as a character.
      EXPECT_EQ(present, metric.count("resHash_" + std::to_string(i)) == 1) << int(c.resNums) << " " << i;
      EXPECT_EQ(present, state.count("RES-" + std::to_string(i)) == 1) << int(c.resNums) << " " << i;
    }
  }
}

// The fixture starts with peers 1 and 2, and nine more (3 to 11) make eleven, one more than the
// ring keeps. The list runs from oldest to newest, so Peer-0 is peer 2 and Peer-9 is peer 11,
// whose id ends in the hex digit b. A find result of 0 means that the text begins with the given
// prefix.
TEST_F(RecieverDataTest, FullPeerRingReportsTenPeers) {
  MetricFixture f(MetricFixture::kLive);
  for (uint64_t id = 3; id <= 11; ++id) f.metric.addPeer(qztest::fixturePeer(id, 100));
  QzStrMap map;
  CRecieverData::getLiveStateData(map, f.metric, 0);
  EXPECT_EQ("10", map["PeerNums"]);
  // Peer 1 left the ring; the oldest kept is peer 2.
  EXPECT_EQ(0u, map["Peer-0"].find("P0:id=abc2,"));
  EXPECT_EQ(0u, map["Peer-9"].find("P9:id=abcb,"));
  EXPECT_EQ(0u, map.count("Peer-10"));
}

// Without its block a builder must write nothing at all, not even keys such as selfAddr that come
// from the outer record, so a caller can tell this case by an empty map. The vod metric builder
// also reports 0 resources.
TEST_F(RecieverDataTest, MissingBlocksGiveEmptyMaps) {
  MetricFixture live(MetricFixture::kLive);
  live.metric.liveBlock = nullptr;
  MetricFixture vod(MetricFixture::kVod);
  vod.metric.vodBlock = nullptr;
  QzStrMap a, b, c, d;
  CRecieverData::getLiveMetricData(a, live.metric);
  CRecieverData::getLiveStateData(b, live.metric, 0);
  EXPECT_EQ(0, CRecieverData::getVodMetricData(c, vod.metric));
  CRecieverData::getVodStateData(d, vod.metric);
  EXPECT_TRUE(a.empty() && b.empty() && c.empty() && d.empty());
}

}  // namespace
