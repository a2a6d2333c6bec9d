// The process-wide tracker client of VOD work (kind 1, "vod": VOD, DRM and
// MPT/MPQ items) and of catch-up (kind 2, "catchUp"). Made by the tracker
// manager on first use; the VOD manager gives it its host and the disk cache's
// records, then initialises and starts it. It owns the UDP transport every VOD
// task sends through, routes the peer and piece datagrams that arrive there to
// the host with its kind, builds the VOD connect, announce, resource report and
// play-information requests, and hands peer lists, address notices and
// cache-clear requests up. Main reactor thread only.
//
// Replies and notices (1004, 1014, 1016) are taken only from an address of the
// current tracker group, with this client's connect id and the tracker's cc.
#pragma once

#include <cstdint>

#include "p2p/tracker_base.h"
#include "p2p/tracker_msg_head.h"
#include "vod/vod_chan_comm.h"

class IVodTrackerHost;
class IVodTrackerRecords;
struct VodTrackerRecord;

class CVodTracker : public TrackerBase {
 public:
  static constexpr uint32_t kMinAnnounceReply = 78;  // header, counts, external address, channel id, server time
  static constexpr uint32_t kMinResReportReply = 37;
  static constexpr uint32_t kMaxRecords = 20;
  static constexpr uint8_t kMaxPeerGroupIndex = 10;
  static constexpr uint32_t kAnnounceAddrs = 4;  // self addresses 1 to 4

  explicit CVodTracker(uint8_t kind);
  ~CVodTracker() override;

  // Installed into the tracker manager for kinds 1 and 2.
  static TrackerBase* create_for_manager(uint32_t kind);

  // Set before initialize; either may be null (nothing is handed up, no cache records).
  void set_host(IVodTrackerHost* host) { m_host = host; }
  void set_records(IVodTrackerRecords* records) { m_records = records; }
  IVodTrackerHost* host() const { return m_host; }

  // ---- ITracker ----
  // -1 once stopped; otherwise the next tick announces asking for `count` peers of `hash`.
  int ask_peers(unsigned char* hash, int count) override;
  // Stores the status in the record of `hash`; a record without a server id asks
  // its task to request play information again; status 1 announces at once.
  void updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) override;

  // ---- TrackerBase ----
  // 0, or 1 transport, 2/3/4 a handler registration refused, or initializeBase's code.
  int initialize(qz_select_reactor* reactor, IChanTask* task, const char* addrText) override;
  void start() override;
  void sendResReportMsg() override;
  uint64_t getConnectId() override;
  unsigned char* getAccountId(uint16_t* length) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override;
  const char* getChannel() override;
  ICommBase* getCommCtrl() override;
  qz_sock_addr getSelfAddr() override;
  uint32_t buildConectReq(uint8_t* buffer, uint32_t capacity) override;
  uint32_t buildAnnouceReq(uint8_t* buffer, uint32_t capacity) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  void onExternIPChange(qz_sock_addr& addr) override;
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(unsigned char* chanHash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                         uint32_t rangeCC, const char* account, uint32_t playIdx) override;
  void ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  // 1011 is not taken by VOD trackers.
  void Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void Proc_AddrNotifyWithExtraHeader(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void ProcResponse_ResReport(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void notifyRequestInfoToPlay() override;

  // ---- own operations ----
  // Stops the base once (timer cancelled, logout sent), then closes the transport.
  void close(bool flag);
  const char* getTrackerTypeName() const;
  // Tracker addresses of all groups together.
  uint32_t getTrackerGroupNum() const { return allAddrCount(); }
  bool isConnectedToBackupTracker() const { return m_state == STATE_CONNECTED && m_curGroup != 0; }
  // A new local IPv4 address (the port stays the transport's); onUpdateLocalIP then
  // announces it.
  void setLocalAddr(const qz_sock_addr& addr) { m_selfAddr.ip = addr.ip; }
  // The peer-group index starts again at 1 when `hash` is the asked one.
  void resetPeerGroups(const unsigned char* hash);
  // 1015; 1 when sent, 0 when not connected or it does not build.
  int requestCatchUpInfoToPlay(const unsigned char* hash, uint32_t epgLength, const char* epgId, uint64_t start,
                               uint64_t duration, uint32_t seq);
  // 1017 with its eight texts (length, text; no NUL): file id, file key, title
  // number, play type, play source, net-disk user, net-disk password, login
  // type. 1 when sent, 0 when not.
  int requestInfoToPlay(const unsigned char* hash, uint64_t fileSize, uint16_t fileIdLen, const char* fileId,
                        uint16_t fileKeyLen, const char* fileKey, uint16_t ttNumLen, const char* ttNum,
                        uint16_t playTypeLen, const char* playType, uint16_t playSourceLen, const char* playSource,
                        uint16_t userLen, const char* user, uint16_t passwordLen, const char* password,
                        uint16_t loginTypeLen, const char* loginType, uint32_t seq);

  // Transport handlers (the tracker is the context); each returns 0.
  static int msg_callback_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, void* context);
  static int msg_callback_ptp_client(unsigned char* data, int length, qz_sock_addr& from, void* context);
  static int msg_callback_ptp_server(unsigned char* data, int length, qz_sock_addr& from, void* context);

  // ---- read access ----
  CVodChanComm& transport() { return m_transport; }
  // The server time of the last valid announce reply; the tasks store it as a last share time.
  uint64_t getServerTime() const { return m_serverTime; }
  const uint8_t* askedHash() const { return m_askedHash; }
  uint8_t peerGroupIndex() const { return m_peerGroupIndex; }

 private:
  // Whether a reply or notice comes from the current group with this login's connect id and cc.
  bool fromMyTracker(const uint8_t* data, const qz_sock_addr& from);
  // The announce's resource and server entries from the cache's records.
  void announceEntries(CTrackerMsgHead::VodResEntry* res, uint32_t& resCount, CTrackerMsgHead::ServerEntry* servers,
                       uint32_t& serverCount);
  bool clearRefused(const uint8_t* hash);

  CVodChanComm m_transport;
  uint8_t m_askedHash[20];
  uint8_t m_peerGroupIndex = 0;
  uint64_t m_serverTime = 0;
  qz_sock_addr m_selfAddr{2, 0, 0};
  IVodTrackerHost* m_host = nullptr;
  IVodTrackerRecords* m_records = nullptr;
  uint8_t m_sendBuf[2048];  // used only when the host has no shared buffer
};
