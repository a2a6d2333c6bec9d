/*
 * Fills a channel metric record with known constants so that tests can compare what is produced
 * from it with literal expected values. The constructor fills the common part first, including two
 * peers and four LTS records, then connects the address arrays, and finally fills and attaches
 * either the live or the VOD block. The metric points into the fixture's own members, so the
 * fixture must outlive each use of the metric, and a copied fixture would still point into the
 * original. Changing a constant here means changing the expected values in the tests that read it.
 */
#include "tests/engine/support/metric_fixture.h"

#include <cstring>

namespace qztest {

// Counters are base plus a small offset, so bases 100 apart never collide: base 100 gives rttA 101
// up to spare 109, base 200 gives 201 up to 209. Fields such as port, kind and lossB are the same
// for each peer.
PMData fixturePeer(uint64_t peerId, uint32_t base) {
  PMData p{};
  p.peerId = peerId;
  p.did = 0xabc0 + peerId;
  // Stays within 1 to 4: peer 1 gets 2, peer 2 gets 3, peer 4 wraps round to 1.
  p.state = static_cast<uint8_t>(peerId % 4 + 1);
  p.kind = 1;
  p.port = 5000;
  p.ip = 0x0A000000u + static_cast<uint32_t>(peerId);  // 10.0.0.<id>
  p.joinTime = 1700000000;                             // 22:13:20 UTC
  // The field takes 16 bits here, so a base above 65534 would wrap while the wider counters kept
  // growing.
  p.rttA = static_cast<uint16_t>(base + 1);
  p.flags = 0x1f;
  p.lossA = base + 2;
  p.lossB = 250;
  p.tsOut = base + 3;
  p.tsIn = base + 4;
  p.tsBusy = base + 5;
  p.piecesBad = base + 6;
  p.piecesValid = base + 7;
  p.piecesPending = base + 8;
  p.spare = base + 9;
  return p;
}

namespace {

// In the fields built from i * 10, the units digit tells the field and the rest tells the record:
// record 2 gets ltsB2 22, ltsG 23 and ltsB3 29, record 6 gets 62, 63 and 69. ltsTsIdx becomes 502
// and 506. The constant fields, such as ltsCTotal, cannot tell records apart.
void fillLts(LtsRecord& r, unsigned i) {
  r.ltsTsIdx = 500 + i;
  r.ltsB2 = static_cast<uint16_t>(i * 10 + 2);
  r.ltsG = static_cast<uint16_t>(i * 10 + 3);
  r.ltsD = static_cast<uint16_t>(i * 10 + 4);
  r.ltsCTotal = 20;
  r.ltsR = static_cast<uint16_t>(i * 10 + 5);
  r.ltsC1 = static_cast<uint8_t>(i + 10);
  r.ltsSPercent = 50;
  r.ltsS1 = static_cast<uint8_t>(i + 3);
  r.ltsO = 9;
  r.ltsD2 = 8;
  r.ltsD1 = 7;
  r.ltsP1 = static_cast<uint16_t>(i * 10 + 6);
  r.ltsP2 = i * 10 + 7;
  r.ltsF = static_cast<uint16_t>(i * 10 + 8);
  r.ltsB3 = static_cast<uint16_t>(i * 10 + 9);
}

void fillMain(CChanMetric& m) {
  // LoginTime lies 3600 seconds before the updateTime of both blocks. Over that span these totals
  // come to 10 packets a second sent and 10000 received.
  m.sendPktTotal = 36000;
  m.recvPktTotal = 36000000;
  m.selfDid = 0x1234abcd5678ef00ull;
  m.LoginTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  m.netType = 3;
  m.qelStart = 11;
  m.firstM3u8Ms = 12;
  m.firstConnMs = 13;
  m.tsUseMs = 14;
  m.flowTsMs = 15;
  m.flowGopMs = 16;
  m.firstAddrTrMs = 17;
  // These six values exceed 4294967295, so cutting one to 32 bits would change it visibly.
  m.firstRqxDrmIndexMs = 1000000000001ull;
  m.firstGetDrmIndexMs = 1000000000002ull;
  m.firstRqxDrmInitMs = 1000000000003ull;
  m.firstGetDrmInitMs = 1000000000004ull;
  m.firstRqxDrmSegMs = 1000000000005ull;
  m.firstGetDrmSegMs = 1000000000006ull;
  m.tRRtt = 21;
  m.qelRtt = 22;
  m.tsRtt = 23;
  m.qelTimes = 24;
  m.tRTimes = 25;
  m.tsTryTimes = 26;
  m.tsLostRt = 27;
  m.metricState = 1;
  m.pttServerTimes = 31;
  m.pttServerTsData = 32;
  m.pttServerTsTask = 33;
  m.pttServerTsTaskDone = 34;
  m.pttServerRes = 35;
  m.pttClientTimes = 36;
  m.pttClientTs = 1;
  m.pttClientPeers = 38;
  m.connTotal = 41;
  m.connHave = 42;
  m.connCommon = 43;
  m.connActive = 44;
  m.connHighRate = 45;
  m.connHaveOut = 46;
  m.connBusy = 47;
  m.connHighRateOut = 48;
  m.connCommonOut = 49;
  m.qelConNum = 51;
  m.trState = 52;
  m.pubStt = 53;
  m.pubBfs = 54;
  m.qelActives = 55;
  m.peersLocked = 56;
  m.peersAutoClose = 57;
  m.localPort = 41001;
  m.commPeers = 59;
  m.longSpeedT = 60;
  m.longSpeedQel = 61;
  m.longLostRtT = 62;
  m.longTryTimeT = 63;
  m.longLostRtQel = 64;
  m.longTryTimeQel = 65;
  m.latestTsNumsQel = 66;
  m.trStateInfo = 67;
  m.tsFmtError = 68;
  m.recvQelPkt = 69;
  m.sendQelPkt = 70;
  m.sendPeerPkt = 71;
  m.sendAddrPkt = 72;
  m.pttServerResNew = 73;
  m.pttResFailed = 74;
  m.pttClientTasks = 75;
  m.pttClientSpare = 76;
  m.pttClientTryEx = 77;
  m.pttServerTryEx = 78;
  m.chokeDown = 79;
  m.chokeError = 80;
  m.chokeUnused = 81;
  m.chokeIdle = 82;

  // From here the values are related rather than simply counting up: 3 ok against 1 failed is a
  // share of 75 percent, while send_ts_ok_p with 4 against 0 is a full 100 percent.
  m.send_ts_ok_t = 3;
  m.send_ts_failed_t = 1;
  m.send_ps_t_total = 9;
  m.send_ps_t_retry = 1;
  m.send_ts_ok_p = 4;
  m.send_ts_fail_p = 0;
  m.send_ps_all_p = 1;
  m.send_ps_try_p = 3;
  m.recv_ts_ok_t = 200;
  m.recv_ts_try_t = 201;
  // The two parts add up to recv_ts_ok_t: 50 + 150 = 200, or 25 and 75 percent.
  m.recv_ts_ok_t_fp = 50;
  m.recv_ts_ok_t_fs = 150;
  // The total is 0 although its two companions hold 5 and 6, so code that summed them instead of
  // reading this field would give 11.
  m.recv_ts_failed_t = 0;
  m.recv_ts_failed_t_fs = 5;
  m.recv_ts_failed_t_fp = 6;
  m.recv_ts_ok_peer_p = 30;
  m.recv_ts_ok_qel_p = 10;
  m.recv_ps_all_p = 99;
  m.recv_ps_try_p = 1;
  m.connectedPeers = 7;
  m.downTsUsedMs = 111;
  m.downTsUsedMsDFS = 112;
  m.seederTsNums = 113;
  m.seederTsUsedMs = 114;
  m.seederTsAvgMs = 115;
  m.seederAvgPieces = 116;
  m.cdnMode = 1;
  m.cdnM3u8Request = 117;
  m.cdnM3u8RequestOk = 118;
  m.cdnM3u8RequestOkUseMs = 119;
  m.cdnBlockRequest = 120;
  m.cdnBlockRequestOk = 121;
  m.cdnBlockRequestOkUseMs = 122;

  // The trailing space belongs to the value: each number is followed by one.
  m.downTsList = "5 6 7 ";
  m.addPeer(fixturePeer(1, 100));
  m.addPeer(fixturePeer(2, 200));
  // Records 0, 2, 6 and 7 are used; 1 and 3..5 are empty.
  fillLts(m.ltsRecords[0], 0);
  // The argument repeats the slot number so that the values identify the slot. The gaps in use
  // tell a reader that skips empty records from one that stops at the first.
  fillLts(m.ltsRecords[2], 2);
  fillLts(m.ltsRecords[6], 6);
  fillLts(m.ltsRecords[7], 7);
}

void fillLive(LiveMetricBlock& b) {
  b.notifyState = 1;
  b.lastLevelFrom = 2;
  b.lastLevelTo = 3;
  b.playSeconds = 3600;
  // One hour after LoginTime in fillMain, which agrees with playSeconds above. Move them together.
  b.updateTime = 1700003600;  // 2023-11-14 23:13:20 UTC
  // 3 ok and 1 failed give 75 percent of 4.
  b.m_Period_Ok = 3;
  b.m_Period_Failed = 1;
  b.indexTotalTimes = 201;
  b.indexDelayTimes = 202;
  b.indexDelayNums = 203;
  // No successes against 5 failures gives a rate of zero with a non-zero total.
  b.m_playOk_1min = 0;
  b.m_playFail_1min = 5;
  // 8 ok and 2 failed give 80 percent of 10.
  b.recv_ts_ok_p = 8;
  b.recv_ts_fail_p = 2;
  b.cache1 = 301;
  b.cache2 = 302;
  b.bkNumsCur = 303;
  b.bkNumsMax = 304;
  b.lastRecvTs = 305;
  b.lastPushTs = 306;
  b.pubWaitTs = 307;
  b.lastPlayTs = 308;
  b.lastM3U8Ts = 309;
  b.PeriodMs = 310;
  b.m_m3u8_failP = 311;
  b.streamStatus = 312;
  b.maxBkLen = 313;
  b.maxMs = 314;
  b.bks = 315;
  b.pushFailTimes = 316;
  // Zero next to 9 failures: a rate that divided by m_playAll alone would divide by zero.
  b.m_playAll = 0;
  b.m_playAll_Failed = 9;
  b.pubTimeoutTs = 317;
  b.pubNotifyFailTs = 318;
  b.pubOverTimeTs = 319;
  b.pubOverTimeTsOk = 320;
  b.partTs = 321;
  b.gopA = 322;
  b.gopB = 323;
  b.syncServerD = 324;
  b.syncServerP = 325;
  b.syncServerX = 326;
  b.syncClientS3 = 327;
  b.syncClientS1 = 328;
  b.syncClientS2 = 329;
  b.syncClientP = 330;
  b.syncClientO = 331;
  b.syncClientF = 332;
  b.calcA = 333;
  b.calcMs = 334;
  b.calcB = 335;
}

void fillVod(VodMetricBlock& v) {
  VodResRecord& r0 = v.resources[0];
  // strcpy checks no bounds. The hash has 40 characters, so the field needs at least 41 bytes.
  std::strcpy(r0.resHash, "0123456789abcdef0123456789abcdef01234567");
  std::strcpy(r0.ttNum, "tt-1");
  std::strcpy(r0.netDisk, "nd-1");
  // Larger than 32 bits can hold, unlike the length 7 of the second resource.
  r0.length = 123456789012ull;
  r0.resA = 1;
  r0.cacheType = 2;
  r0.resB = 3;
  r0.totalBk = 100;
  // Half of the 100 blocks are ready here; the second resource has 10 of 10.
  r0.readyBk = 50;
  r0.shareTimes = 4;
  r0.shareLast = 1700000100;
  r0.resBits = 0xbeef;
  r0.shareBkP = 50;
  VodResRecord& r1 = v.resources[1];
  std::strcpy(r1.resHash, "fedcba9876543210fedcba9876543210fedcba98");
  std::strcpy(r1.ttNum, "tt-2");
  // A reader must stop at the size of the field, because strlen would run on into whatever
  // follows.
  std::memset(r1.netDisk, 'n', sizeof r1.netDisk);  // filled to the end, no NUL
  r1.length = 7;
  r1.cacheType = 1;
  r1.totalBk = 10;
  r1.readyBk = 10;
  r1.resBits = 0x1;
  r1.shareBkP = 100;
  // Must equal the number of resources filled above.
  v.resNums = 2;
  v.peerNums = 3;
  v.recvRate = 9;
  v.downWaitNum = 1;
  v.downState = 2;
  v.taskState = 3;
  v.taskLE = 4;
  v.taskLF = 5;
  v.taskLN = 6;
  v.publishCount = 7;
  v.flowerState = 8;
  v.flowBlockNum = 9;
  v.flowerCO = 10;
  v.flowerCF = 11;
  v.downTry = 12;
  v.downWaitTime = 13;
  v.playBlocks = 14;
  v.recvOkP = 15;
  v.recvBkFromStorageT = 16;
  v.recvBkFromStorageP = 17;
  v.storageReadP = 18;
  v.storageWriteP = 19;
  v.readWaitMs = 20;
  v.readMs = 21;
  v.readWait = 22;
  v.readDiscard = 23;
  v.memTotal = 24;
  v.memFree = 25;
  v.memAvail = 26;
  v.memCached = 27;
  v.memLeftHigh = 28;
  v.memLeftLow = 29;
  v.memLeftHighP = 30;
  v.memLeftLowP = 31;
  v.storageTotal = 32;
  v.storageLeft = 33;
  v.storageAutoUsed = 34;
  v.storageUserUsed = 35;
  v.storageAllowed = 36;
  v.storageMinFree = 37;
  v.storageReadT = 38;
  v.storageWriteT = 39;
  v.cpuUsage = 40;
  v.cpuHigh = 41;
  v.cpuLow = 42;
  v.cpuHighP = 43;
  v.cpuLowP = 44;
  v.updateTime = 1700003600;
  v.blockBegin = 45;
  v.blockWant = 46;
  v.lastPushBk = 47;
  v.blockDown = 48;
  v.blockLocalMax = 49;
  v.startMs = 50;
  v.playerSecs = 51;
  v.playRequestId = 52;
  v.playRequestB = 53;
  v.unusedPM = 54;
  v.unusedPC = 55;
  v.unusedPS = 56;
  v.unusedPP = 57;
  // The hash, ttNum, netDisk, length and cache type of the playing item repeat those of
  // resources[0], so change both places together.
  std::strcpy(v.playHash, "0123456789abcdef0123456789abcdef01234567");
  std::strcpy(v.playTtNum, "tt-1");
  std::strcpy(v.playNetDisk, "nd-1");
  v.playLength = 123456789012ull;
  v.playCacheType = 2;
  v.playSeconds = 58;
  v.playBufferingTimes = 59;
  v.playBufferingMs = 60;
  v.playAux = 61;
  v.playType = 2;
  v.requestMethod = 1;
  // The start and end values lie 250 apart.
  v.zeroTsStartMs = 1000;
  v.zeroTsMs = 1250;
  v.zeroTsNum = 62;
}

}  // namespace

MetricFixture::MetricFixture(Kind kind) {
  // Addresses are written as host-order numbers, highest octet first. self[1] is left as
  // initialised, so the used entries are not adjacent.
  self[0] = qz_sock_addr{2, 41000, 0x0A000001u};  // 10.0.0.1:41000
  self[2] = qz_sock_addr{2, 8080, 0xC0A80102u};   // 192.168.1.2:8080
  tracker[0] = qz_sock_addr{2, 9000, 0x01020304u};
  fillMain(metric);
  metric.selfAddr = self;
  metric.trAddr = tracker;
  // Only the chosen block is filled and attached. The pointer to the other one keeps what
  // constructing the metric gave it.
  if (kind == kLive) {
    fillLive(live);
    metric.liveBlock = &live;
  } else {
    fillVod(vod);
    metric.vodBlock = &vod;
  }
}

}  // namespace qztest
