// Per-channel snapshot of counters, times and states that the metric and
// state maps are built from. Components write their own fields on each tick;
// the publisher reads the record and hands it to the receiver.
#pragma once

#include <cstdint>

#include "runtime/qz_os.h"
#include "runtime/vs_vector.h"

// One peer of the channel.
struct PMData {
  uint64_t peerId;
  uint64_t did;
  uint8_t state;
  uint8_t kind;
  uint16_t port;
  uint32_t ip;
  uint32_t joinTime;
  uint16_t rttA;
  uint16_t flags;
  uint32_t lossA;
  uint32_t lossB;
  uint32_t tsOut;
  uint32_t tsIn;
  uint32_t tsBusy;
  uint32_t piecesBad;
  uint32_t piecesValid;
  uint32_t piecesPending;
  uint32_t spare;
};
static_assert(sizeof(PMData) == 72, "PMData is a 72-byte vector item");

// One segment transfer; ltsTsIdx 0 marks an empty record.
struct LtsRecord {
  uint32_t ltsTsIdx;
  uint16_t ltsB2;
  uint8_t spare1[2];
  uint16_t ltsG;
  uint16_t ltsD;
  uint16_t ltsCTotal;
  uint16_t ltsR;
  uint8_t spare2[4];
  uint8_t ltsC1;
  uint8_t ltsSPercent;
  uint8_t ltsS1;
  uint8_t ltsO;
  uint8_t ltsD2;
  uint8_t ltsD1;
  uint16_t ltsP1;
  uint32_t ltsP2;
  uint16_t ltsF;
  uint16_t ltsB3;
};
static_assert(sizeof(LtsRecord) == 36, "LtsRecord is 36 bytes");

// Figures only a live channel has; zeroed when the live publisher starts.
struct LiveMetricBlock {
  uint8_t notifyState;
  uint8_t lastLevelFrom;
  uint8_t lastLevelTo;
  uint16_t notifyA;
  uint16_t notifyB;
  uint32_t playSeconds;
  uint32_t updateTime;
  uint32_t m_Period_Ok;
  uint32_t m_Period_Failed;
  uint32_t indexTotalTimes;
  uint32_t indexDelayTimes;
  uint32_t indexDelayNums;
  uint32_t m_playOk_1min;
  uint32_t m_playFail_1min;
  uint32_t recv_ts_ok_p;
  uint32_t recv_ts_fail_p;
  uint32_t cache1;
  uint32_t cache2;
  uint32_t bkNumsCur;
  uint32_t bkNumsMax;
  uint32_t lastRecvTs;
  uint32_t lastPushTs;
  uint32_t pubWaitTs;
  uint32_t lastPlayTs;
  uint32_t lastM3U8Ts;
  uint32_t PeriodMs;
  uint32_t m_m3u8_failP;
  uint32_t streamStatus;
  uint32_t maxBkLen;
  uint32_t maxMs;
  uint32_t bks;
  uint32_t pushFailTimes;
  uint32_t m_playAll;
  uint32_t m_playAll_Failed;
  uint32_t pubTimeoutTs;
  uint32_t pubNotifyFailTs;
  uint32_t pubOverTimeTs;
  uint32_t pubOverTimeTsOk;
  uint32_t partTs;
  uint32_t gopA;
  uint32_t gopB;
  uint32_t syncServerD;
  uint32_t syncServerP;
  uint32_t syncServerX;
  uint32_t syncClientS3;
  uint32_t syncClientS1;
  uint32_t syncClientS2;
  uint32_t syncClientP;
  uint32_t syncClientO;
  uint32_t syncClientF;
  uint32_t calcA;
  uint32_t calcMs;
  uint32_t calcB;
  uint64_t notifyTimes[6];
};

constexpr int kVodResHashSize = 41;
constexpr int kVodResTtNumSize = 129;
constexpr int kVodResNetDiskSize = 38;
constexpr int kVodPlayNetDiskSize = 34;
constexpr int kVodMetricResources = 20;

// One item of the VOD manager's resource list.
struct VodResRecord {
  char resHash[kVodResHashSize];
  char ttNum[kVodResTtNumSize];
  char netDisk[kVodResNetDiskSize];
  uint64_t length;
  uint8_t resA;
  uint8_t cacheType;
  uint8_t resB;
  uint8_t spare;
  uint16_t totalBk;
  uint16_t readyBk;
  uint32_t shareTimes;
  uint32_t shareLast;
  uint32_t resBits;
  uint32_t shareBkP;
};
static_assert(sizeof(VodResRecord) == 240, "VodResRecord is 240 bytes");

// Figures only a VOD channel has; created with the VOD channel task.
struct VodMetricBlock {
  VodResRecord resources[kVodMetricResources];
  uint8_t resNums;
  uint8_t peerNums;
  int8_t recvRate;
  uint8_t downWaitNum;
  uint8_t downState;
  uint8_t taskState;
  uint8_t taskLE;
  uint8_t taskLF;
  uint8_t taskLN;
  uint8_t publishCount;
  uint8_t flowerState;
  uint8_t flowBlockNum;
  uint8_t flowerCO;
  uint8_t flowerCF;
  uint16_t downTry;
  uint32_t downWaitTime;
  uint32_t playBlocks;
  uint32_t recvOkP;
  uint32_t recvBkFromStorageT;
  uint32_t recvBkFromStorageP;
  uint32_t storageReadP;
  uint32_t storageWriteP;
  uint32_t readWaitMs;
  uint32_t readMs;
  uint32_t readWait;
  uint32_t readDiscard;
  uint32_t memTotal;
  uint32_t memFree;
  uint32_t memAvail;
  uint32_t memCached;
  uint32_t memLeftHigh;
  uint32_t memLeftLow;
  uint32_t memLeftHighP;
  uint32_t memLeftLowP;
  uint32_t storageTotal;
  uint32_t storageLeft;
  uint32_t storageAutoUsed;
  uint32_t storageUserUsed;
  uint32_t storageAllowed;
  uint32_t storageMinFree;
  uint32_t storageReadT;
  uint32_t storageWriteT;
  uint32_t cpuUsage;
  uint32_t cpuHigh;
  uint32_t cpuLow;
  uint32_t cpuHighP;
  uint32_t cpuLowP;
  uint32_t updateTime;
  uint32_t blockBegin;
  uint32_t blockWant;
  uint32_t lastPushBk;
  uint32_t blockDown;
  uint32_t blockLocalMax;
  uint32_t startMs;
  uint32_t playerSecs;
  uint32_t playRequestId;
  uint32_t playRequestB;
  uint32_t unusedPM;
  uint32_t unusedPC;
  uint32_t unusedPS;
  uint32_t unusedPP;
  char playHash[kVodResHashSize];
  char playTtNum[kVodResTtNumSize];
  char playNetDisk[kVodPlayNetDiskSize];
  uint64_t playLength;
  uint8_t playCacheType;
  uint32_t playSeconds;
  uint32_t playBufferingTimes;
  uint32_t playBufferingMs;
  uint16_t playAux;
  uint8_t playType;       // 1 MPT, 2 MPQ
  uint8_t requestMethod;  // MPQ: 0 push, 1 pull
  uint8_t spare[4];
  uint64_t zeroTsStartMs;
  uint64_t zeroTsMs;
  uint8_t zeroTsNum;
};

constexpr int kChanMetricSelfAddrs = 5;
constexpr int kChanMetricTrAddrs = 2;
constexpr int kChanMetricLtsRecords = 8;

// The figures of one period; reset() zeroes them.
struct ChanMetricPeriod {
  uint32_t send_ts_ok_t;
  uint32_t send_ts_failed_t;
  uint32_t send_ps_t_total;
  uint32_t send_ps_t_retry;
  uint32_t sendTsSpare;
  uint32_t send_ts_ok_p;
  uint32_t sendTsSpare2;
  uint32_t send_ts_fail_p;
  uint32_t send_ps_all_p;
  uint32_t send_ps_try_p;
  uint32_t recv_ts_ok_t;
  uint32_t recv_ts_try_t;
  uint32_t recv_ts_ok_t_fp;
  uint32_t recv_ts_ok_t_fs;
  uint32_t recv_ts_failed_t;
  uint32_t recv_ts_failed_t_fs;
  uint32_t recv_ts_failed_t_fp;
  uint32_t recv_ts_ok_peer_p;
  uint32_t recv_ts_ok_qel_p;
  uint32_t recv_ps_all_p;
  uint32_t recv_ps_try_p;
  uint32_t connectedPeers;
  uint32_t chokePeers;
  uint32_t downTsUsedMs;
  uint32_t downTsUsedMsDFS;
  uint32_t seederTsNums;
  uint32_t seederTsUsedMs;
  uint32_t seederTsAvgMs;
  uint8_t seederAvgPieces;
  uint32_t cdnMode;
  uint32_t cdnM3u8Request;
  uint32_t cdnM3u8RequestOk;
  uint32_t cdnM3u8RequestOkUseMs;
  uint32_t cdnBlockRequest;
  uint32_t cdnBlockRequestOk;
  uint32_t cdnBlockRequestOkUseMs;
};

// The main part of the record: everything except the peer list, which owns memory.
struct ChanMetricMain {
  const char* pubTsList;
  const char* downTsList;
  uint32_t sendPktTotal;
  uint32_t recvPktTotal;
  uint64_t selfDid;
  const qz_sock_addr* selfAddr;  // kChanMetricSelfAddrs entries, or null
  uint32_t LoginTime;
  uint16_t netType;
  uint16_t qelStart;
  uint16_t firstM3u8Ms;
  uint16_t firstConnMs;
  uint16_t tsUseMs;
  uint16_t flowTsMs;
  uint16_t flowGopMs;
  uint16_t firstAddrTrMs;
  uint64_t firstRqxDrmIndexMs;
  uint64_t firstGetDrmIndexMs;
  uint64_t firstRqxDrmInitMs;
  uint64_t firstGetDrmInitMs;
  uint64_t firstRqxDrmSegMs;
  uint64_t firstGetDrmSegMs;
  uint16_t tRRtt;
  uint16_t qelRtt;
  uint16_t tsRtt;
  uint8_t qelTimes;
  uint8_t tRTimes;
  uint8_t tsTryTimes;
  uint8_t tsLostRt;
  uint8_t metricState;
  uint32_t pttServerTimes;
  uint32_t pttServerTsData;
  uint32_t pttServerTsTask;
  uint32_t pttServerTsTaskDone;
  uint32_t pttServerRes;
  uint32_t pttClientTimes;
  uint32_t pttClientTs;
  uint32_t pttClientPeers;
  uint32_t connTotal;
  uint32_t connHave;
  uint32_t connCommon;
  uint32_t connActive;
  uint32_t connHighRate;
  uint32_t connHaveOut;
  uint32_t connBusy;
  uint32_t connHighRateOut;
  uint32_t connCommonOut;
  uint8_t qelConNum;
  uint8_t trState;
  uint8_t pubStt;
  uint8_t pubBfs;
  uint8_t qelActives;
  uint8_t peersLocked;
  const qz_sock_addr* trAddr;  // kChanMetricTrAddrs entries, or null
  uint16_t peersAutoClose;
  uint16_t qelConnLimit;
  uint16_t localPort;
  uint16_t commPeers;
  uint16_t longSpeedT;
  uint16_t longSpeedQel;
  uint8_t longLostRtT;
  uint8_t longTryTimeT;
  uint8_t longLostRtQel;
  uint8_t longTryTimeQel;
  uint8_t latestTsNumsQel;
  uint8_t trStateInfo;
  uint32_t tsFmtError;
  uint32_t recvQelPkt;
  uint32_t sendQelPkt;
  uint16_t sendPeerPkt;
  uint16_t sendAddrPkt;
  uint32_t pttServerResNew;
  uint32_t pttResFailed;
  uint32_t pttClientTasks;
  uint32_t pttClientSpare;
  uint32_t pttClientTryEx;
  uint32_t pttServerTryEx;
  uint16_t chokeDown;
  uint16_t chokeError;
  uint16_t chokeUnused;
  uint16_t chokeIdle;
};

// The record itself. The main part and the period block are inherited so that
// their fields read as the record's own (metric.selfDid, metric.recv_ts_ok_t).
class CChanMetric : public ChanMetricMain, public ChanMetricPeriod {
public:
  // n > 0 makes the peer list a ring of n entries that drops its oldest.
  explicit CChanMetric(int n);
  ~CChanMetric();
  CChanMetric(const CChanMetric&) = delete;
  CChanMetric& operator=(const CChanMetric&) = delete;

  // Zeroes the period block and empties the peer list.
  void reset();
  // The first peer entry with this id, or null.
  PMData* getPeer(uint64_t peerId);
  // Appends a peer entry (a full ring drops its oldest); null when the list cannot grow.
  PMData* addPeer(const PMData& peer);
  int peerCount() const;
  const PMData* peerAt(int i) const;

  vs_vector peers;
  const char* serverDesc;
  LtsRecord ltsRecords[kChanMetricLtsRecords];
  LiveMetricBlock* liveBlock;  // owned by the live publisher
  VodMetricBlock* vodBlock;    // owned by the VOD channel task
};

// 0 when both entries carry the same peer id.
int compareForFindPeer(const PMData* a, uint64_t peerId);
