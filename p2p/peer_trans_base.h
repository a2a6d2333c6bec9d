// The transfer coordinator of a channel's P2P engine: it owns the piece-transfer client and
// server (the kinds embed their own through getClient/getServer), hands out download tags,
// starts segment downloads for the download engine, sends and handles the segment-request
// messages (request 4041, end of download 4043, acknowledgement 4044, ranged request 4045)
// and accounts for every finished download and send (one-minute windows, per-peer records,
// the last six results, process-wide smoothed figures). Main reactor thread only: onTimer
// on every 100 ms engine tick, onMetricTimer every 10 s.
#pragma once

#include <cstdint>

#include "p2p/cdn_fetch_path.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "p2p/one_min_window.h"
#include "p2p/peer.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"

class CChanMetric;
class CP2PEngnieBase;
class CPTPClient;
class CPTPServer;
class IChanTask;
class IPeerLinks;
class qz_select_reactor;
struct ChannelGroupNode;
struct DownResultDetail;
struct StorageObject;
struct qz_sock_addr;

// One peer's transfer figures.
struct PeerTransV : qz_list_node {
  PeerTransV() : qz_list_node{nullptr, nullptr} {}
  PeerHandle peer;
  uint64_t connectId = 0;
  uint32_t results = 0;   // finished sends to it without error plus downloads it took part in
  uint32_t shareSum = 0;  // shares (%) of the segments sent to it
  uint16_t pctSum = 0;    // its shares (%) in downloads
  OneMinWindow resultsWindow;
  OneMinWindow shareWindow;
  OneMinWindow pctWindow;

  // The record's peer while alive and carrying the record's id.
  Peer* get() const {
    Peer* p = peer.get();
    return p != nullptr && p->connectId == connectId ? p : nullptr;
  }
};

// One finished download as the metric record keeps it (36 bytes, copied as a block).
struct TransHistory {
  uint32_t tsIdx;
  uint16_t pieceCount;
  uint16_t durationMs;
  uint16_t usedMs;
  uint16_t waitMs;
  uint16_t requests;
  uint16_t upRtt;
  uint16_t newPieces;
  uint16_t rate;  // bytes per ms
  uint8_t commonUsed;
  uint8_t upShare;
  uint8_t upRequests;
  uint8_t served;  // times the segment was then served to peers
  uint8_t firstRound;
  uint8_t kind;
  uint16_t retryPieces;
  uint32_t zero;
  uint16_t firstPieceMs;
  uint16_t startMinSec;
};
static_assert(sizeof(TransHistory) == 36, "a history record is the metric record's 36-byte unit");

// Process-wide smoothed figures: each average starts at its first value and then moves
// as (19 x old + new) / 20.
struct TransSmoothed {
  uint32_t rate = 0, lostRt = 0, mode = 0;                    // lost rate and mode x 100
  uint32_t directRate = 0, directLostRt = 0, directMode = 0;  // results without common peers
  uint32_t history = 0;                                       // 1 bits: results without common peers
  bool started = false, directStarted = false;
};

class CPeerTransBase : public qz_event_handler, public ICdnFetchOwner {
 public:
  static constexpr int kHistory = 6;
  static constexpr uint32_t kDefaultUsedMs = 12000;  // a download that reports 0 ms
  // 4041 and 4045 must hold these many bytes; 4043 and 4044 theirs.
  static constexpr uint32_t kRequestLen = 120;
  static constexpr uint32_t kRequestExLen = 100;
  static constexpr uint32_t kCancelLen = 68;
  static constexpr uint32_t kAckLen = 84;

  CPeerTransBase();
  ~CPeerTransBase() override;
  CPeerTransBase(const CPeerTransBase&) = delete;
  CPeerTransBase& operator=(const CPeerTransBase&) = delete;

  // ---- slots ----
  virtual void onMetricTimer();
  virtual CPTPClient* getClient() = 0;
  virtual CPTPServer* getServer() = 0;
  virtual void addrNotify(ChannelGroupNode* node) = 0;
  // A 4041 in the channel's send buffer; null (len 0) when it does not fit.
  virtual unsigned char* buildRequestMsg(uint32_t& len, StorageObject* obj, Peer* peer, uint32_t wantFinishMs,
                                         uint32_t seq, uint32_t downTag, uint8_t flag);
  // A redirect changed the CDN address (the VOD coordinator keeps it with its item).
  void saveNewCdnAddr() override {}

  // 0: stores the engine and task, draws the tag start, initialises the server and client,
  // makes and starts the CDN fetcher.
  int initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine);
  // The connection manager's side that the coordinator reads (the engine sets it).
  void setPeerLinks(IPeerLinks* links) { links_ = links; }
  IPeerLinks* peerLinks() const { return links_; }
  void start_work();
  void stop_work();
  // 1 once the client, the server and the CDN fetcher are done and stopped.
  int PreClose();
  // Every engine tick (100 ms): the CDN work.
  virtual void onTimer(uint32_t sec);

  // ---- the CDN side (the fetch path does the work) ----
  void changeHttpDownMode(uint8_t on) { cdn.changeHttpDownMode(on); }
  int downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t value, uint16_t timeoutSec, uint8_t resType) {
    return cdn.downloadBlockFromCdn(uri, tsIdx, value, timeoutSec, resType);
  }
  void downIndexFromCdn() { cdn.downIndexFromCdn(); }
  uint32_t getHttpTaskNum(uint32_t* out, uint32_t max) { return cdn.getHttpTaskNum(out, max); }
  void clearHttpTask(const uint32_t* keep = nullptr, uint32_t keepCount = 0) { cdn.clearHttpTask(keep, keepCount); }
  void updateGetCdnDataTime() { cdn.updateGetCdnDataTime(); }
  void updateCdnM3u8Inteval(uint32_t value, uint32_t code, uint32_t usedMs) {
    cdn.updateCdnM3u8Inteval(value, code, usedMs);
  }
  // ICdnFetchOwner: an index for the notify helper; a block counted as a download.
  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) override;
  void countCdnBlock(uint16_t usedMs) override;

  // 1 when a download task was started.
  int startDownloadFile(StorageObject* obj, Peer** peers, uint32_t waitMs, uint32_t multiplier, uint8_t kind);
  // The next download tag: 1 after 100000000, and never the push marker 99999999.
  uint32_t incAndGetTag();

  void proc_msg(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from);

  // True when every datagram went out whole.
  bool sendRequest(StorageObject* obj, Peer* peer, uint32_t wantFinishMs, uint32_t seq, uint32_t downTag, uint8_t flag);
  bool sendRequestEx(StorageObject* obj, Peer* peer, uint32_t downTag, uint32_t seq, uint32_t taskMs, uint32_t sendMs,
                     uint16_t maxPs, uint8_t sefoStart, uint8_t sefoEnd, uint8_t tryIdx);
  void sendDnldEnd(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t result, uint32_t validRt);
  // Answers only to the peer's own address, never to the datagram's source.
  void sendRequestAck(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t errorCode, const uint8_t* hash,
                      uint32_t timeStamp);

  void notifyReadyTs(Peer* peer, uint32_t tsIdx);
  Peer* getConnPeer(uint64_t connectId, const qz_sock_addr* from);
  // The linked peer at `from` with the code this side gave it (see coded_peer_at).
  Peer* getCodedConnPeer(uint64_t connectId, const qz_sock_addr& from, uint32_t cc, bool* wrongCode = nullptr);
  uint32_t getPeerMsgSeq(Peer* peer);
  void onPeerDisconnect(uint64_t connectId);
  void onSwitchStream();
  void clearDownTask();
  int isDowning();
  int isDowningTs(uint32_t tsIdx);

  // ---- statistics ----
  uint32_t getDFSData() const { return lastServerRate; }
  // The validWindow sum, with the sendsWindow sum in sendTimes.
  uint16_t getSendMetricOneMin(uint16_t& sendTimes) const;
  // The directWindow sum, with the mean lost rate and rate of those downloads.
  uint32_t getQosOneMin(uint8_t& lostRt, uint32_t& rate) const;
  uint32_t genQelLog(char* buf, uint32_t len);
  uint32_t build_logsrv_log(char* buf, uint32_t len);
  void getChanMetric(CChanMetric& metric);
  void notifySendResult(Peer* peer, uint32_t result, uint32_t tsIdx, uint32_t sent, uint32_t pieceCount,
                        uint32_t sentPct, uint32_t validRt, uint8_t status);
  void notifyRecvResult(uint32_t tag, uint32_t result, DownResultDetail* detail);
  // Shifts sendsWindow, okWindow and failWindow (the owner's period).
  void metricTimer();
  // The peer's record, made when missing or stale.
  PeerTransV* getPeer(Peer* peer);
  PeerTransV* find_peer(uint64_t connectId);
  void onPeerConnected(Peer* peer) { getPeer(peer); }
  void free_peer(PeerTransV*& rec);
  int peerRecordCount() const { return peers_.count; }
  static TransSmoothed smoothed();
  static void resetSmoothed();

  // ---- counters and windows (read by the metric record, the logs and tests) ----
  uint32_t lastServerRate = 0;
  uint32_t lastUsedMs = 0;
  uint32_t fmtErrorSegments = 0;
  OneMinWindow recvWindow, upShareWindow, piecesWindow, retryWindow, sentPiecesWindow, validWindow;
  OneMinWindow sendsWindow, okWindow, failWindow;
  OneMinWindow directWindow, directMsWindow, directLostWindow, directRateWindow;
  uint32_t received = 0, failed = 0, okWithUp = 0, commonUsed = 0, upShare = 0;
  uint32_t kind1 = 0, kind3 = 0, kind4 = 0, kindOther = 0, failedAbove2 = 0;
  uint32_t sends = 0, sentPctSum = 0, ackErrors = 0;
  uint32_t firstUsedMs = 0;
  uint8_t firstMode = 0, firstLostRt = 0;
  uint16_t firstUpRtt = 0;
  uint32_t recentUsed[kHistory] = {0, 0, 0, 0, 0, 0};
  uint32_t recentCount = 0;
  char recentText[64] = {0};
  TransHistory history[kHistory] = {};
  // The CDN address, the fetcher and its figures.
  CCdnFetchPath cdn;

 protected:
  void ProcRequestMessage(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcRequestExMessage(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcCancelMessage(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcRequestAckMessage(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  // The linked sender of a request whose header carries the code we gave it; with
  // `repeatCheck`, a request repeating the peer's last sequence is refused too.
  Peer* checkedSender(const uint8_t* data, bool repeatCheck);
  // The engine's notify helper learns a server peer's rate.
  virtual void notifySelfDFSData(uint32_t tsIdx, uint32_t rate);
  void onPeerApply(uint64_t connectId);
  bool sendToPeerAddrs(Peer* peer, unsigned char* msg, uint32_t len, uint32_t type);
  const char* shortName() const;

  CP2PEngnieBase* engine_ = nullptr;
  IChanTask* task_ = nullptr;
  IPeerLinks* links_ = nullptr;
  uint32_t stopped_ = 0;
  uint32_t tagCounter_ = 0;
  Qz_List<PeerTransV> peers_;

 private:
  void recordRecvHistory(uint32_t tag, uint32_t result, const DownResultDetail& d, uint32_t usedMs, uint16_t rate,
                         uint8_t upShare);
  void updateRecentText();
};
