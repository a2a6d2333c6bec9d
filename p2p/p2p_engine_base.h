// A channel's P2P engine: the one object through which the channel task and its download
// engine reach peers. It owns three helpers, made by the kind (live, VOD) through its
// factory slots: the connection manager (links), the notify helper (have notices, peer
// choice, resource notices) and the transfer coordinator (requests, piece transfer, CDN).
// It receives every peer-control datagram of its channel and hands it on by message type.
// Main reactor thread only, with one 100 ms timer "P2PEngnieBase".
#pragma once

#include <cstdint>

#include "engine/i_p2p_engine.h"
#include "p2p/i_peer_conn_owner.h"
#include "runtime/event_handler.h"
#include "runtime/timeout.h"

class CChanMetric;
class CPeerConnBase;
class CPeerNotifyBase;
class CPeerTransBase;
class IChanTask;
class IPeerLinks;
class qz_select_reactor;

class CP2PEngnieBase : public qz_event_handler, public IP2PEngine, public IPeerConnOwner {
 public:
  static constexpr uint32_t kTickMs = 100;
  static constexpr int64_t kMetricMs = 10000;
  static constexpr int64_t kSecondMs = 1000;
  static constexpr const char* kTimerName = "P2PEngnieBase";
  static constexpr uint32_t kHeaderLen = 52;

  // Where a peer-control message type goes.
  enum Target { kToNone = 0, kToConn, kToNotify, kToTrans };
  static Target dispatchTarget(uint32_t msgType);

  CP2PEngnieBase();
  // Deletes the connection manager, the notify helper and the coordinator, in that order.
  ~CP2PEngnieBase() override;
  CP2PEngnieBase(const CP2PEngnieBase&) = delete;
  CP2PEngnieBase& operator=(const CP2PEngnieBase&) = delete;

  // 0; 1 when a helper's initialisation failed, 2 without a transport or when its handler is
  // refused, 3 without the timer.
  int initialize_base(qz_select_reactor* reactor, IChanTask* task);
  void start_work();
  // Once: the helpers stop, the timer ends.
  void close();
  int handle_timeout(void* name) override;

  // ---- IP2PEngine ----
  int selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char* resHash, Peer** peers, unsigned int* kind,
                 uint32_t& waitMs, uint32_t flags) override;
  // Starts a download of obj from peers: (tag, wait value, time-out multiplier, kind) as
  // the live download engine passes them; the tag is the coordinator's own.
  int startDownloadFile(StorageObject* obj, Peer** peers, uint32_t tag, uint32_t waitMs, uint32_t multiplier,
                        uint32_t kind) override;
  void cancelDownloadFile(const void*) override {}
  void notify_peers(vs_vector& peers, uint32_t count, uint32_t extra) override;
  void notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t remoteCC, const char* account,
                         uint32_t playIndex) override;
  // 1 when closed, or once the coordinator has nothing in flight (then closed).
  int PreClose() override;
  // In CDN mode the CDN block downloads, else the piece downloads; nums null asks the count.
  int getDownNums(unsigned int* nums, unsigned char max) override;
  uint16_t getCommPeerNums() override;

  virtual void getChanMetric(CChanMetric& metric);
  virtual void onDownEngineFailed();
  virtual void updateSelfDFSData(uint32_t segment, uint32_t rate);
  virtual void onExternIPChange(qz_sock_addr& addr);
  // True when the player's freeze lasted as long as the one reported before.
  virtual bool notify_chan_buffering(int count, int ms);
  virtual CPeerConnBase* createPeerConnHelper() = 0;
  virtual CPeerNotifyBase* createPeerNotifyHelper() = 0;
  virtual CPeerTransBase* createPeerTransHelper() = 0;

  // ---- datagrams ----
  void proc_msg(unsigned char* data, int length, qz_sock_addr& from);
  static int msg_callback_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, void* context);

  // ---- from the channel task and the helpers ----
  // force: bring a server peer online, 0. Else the task's switch; on success the helpers' too.
  uint8_t ProcSwitchStream(bool force, uint32_t streamId);
  void onUpdateLocalIP();
  void onPeerHave(Peer* peer);
  void onPeerApply(uint64_t connectId);
  // The owner's metric period (the live task every 3 s).
  void metricTimer();

  // ---- IPeerConnOwner ----
  int onCreate(Peer* peer) override;
  void onConnect(Peer* peer) override;
  void onDisconnect(uint64_t connectId) override;
  void onPeerActived(Peer* peer) override;
  uint32_t getQelMs() override;
  uint16_t getSendMetricOneMin(uint16_t& sendTimes) override;
  uint32_t getQosOneMin(uint8_t& flag, uint32_t& value) override;
  uint32_t genTransQelLog(char* buf, uint32_t len) override;
  uint32_t genNotifyQelLog(char* buf, uint32_t len) override;
  uint32_t getTransRecords(PeerConnTransRecord* out, uint32_t max) override;
  uint32_t getStreamStatus() override;
  void setStreamStatus(uint32_t status) override;

  CPeerConnBase* conn() const { return m_conn; }
  CPeerNotifyBase* notify() const { return m_notify; }
  CPeerTransBase* trans() const { return m_trans; }
  IChanTask* task() const { return m_task; }
  IPeerLinks* peerLinks() const;
  bool closed() const { return m_closed != 0; }
  int32_t firstHaveMs() const { return m_firstHaveMs; }
  int32_t firstConnectMs() const { return m_firstConnectMs; }

 protected:
  uint32_t m_closed = 0;
  IChanTask* m_task = nullptr;
  CPeerConnBase* m_conn = nullptr;
  CPeerNotifyBase* m_notify = nullptr;
  CPeerTransBase* m_trans = nullptr;
  int32_t m_firstHaveMs = 0;
  int32_t m_firstConnectMs = 0;
  CTimeout m_metricTimeout;
  CTimeout m_connTimeout;
  CTimeout m_notifyTimeout;
  // Set by an engine whose datagrams reach it through its channel manager (a VOD task on its
  // tracker's shared transport): it must not claim that transport's peer-control protocol.
  bool m_ownDatagramPath = false;

 private:
  const char* shortName() const;
  int32_t sinceStart() const;
  bool m_timerOn = false;
};
