// One live channel: the channel's UDP transport, tracker client, storage and download
// engine as members, and a heap publisher that deletes itself once closed. The task
// reads the channel's init attributes and start parameters, brings its parts up in a
// fixed order, runs the channel's 100 ms timer, routes download results to the storage
// and the publisher and passes events between its parts.
//
// The live manager creates, starts, closes and deletes it. Everything runs on the main
// reactor thread, or on a host thread that holds the engine lock (the manager's calls);
// the publisher's monitor thread never reaches the task once the publisher is closed.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"
#include "live/i_live_chan_parts.h"
#include "live/i_live_index_sink.h"
#include "live/live_down_engine.h"
#include "live/live_p2p_engine.h"
#include "live/live_storage.h"
#include "live/live_tracker.h"
#include "p2p/chan_comm.h"
#include "p2p/channel_group.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"

class CLiveChanPublisher;
class RPDPlaylistBase;
class qz_select_reactor;

// "ssctype": 1 (the default) only reports a stream switch; any other value resets the
// publisher, the download engine and the storage for the new stream.
void set_swichStreamProcType(int type);
int get_swichStreamProcType();

class CLiveChanTask : public IChanTask, public ILiveChanParts, public ILiveIndexSink {
 public:
  static constexpr const char* kTimerName = "LiveChanTask";
  static constexpr uint32_t kTickMs = 100;
  static constexpr int64_t kMetricMs = 3000;
  static constexpr int64_t kSnapshotMs = 3000;
  static constexpr int64_t kSnapshotRetryBackdate = 200;  // next try 2.8 s later
  static constexpr int64_t kDefaultQelMs = 20000;
  static constexpr int64_t kP2PMs = 100;
  static constexpr int64_t kLogServerMs = 30000;
  static constexpr uint32_t kMsgBufSize = 2048;
  static constexpr uint32_t kStartTextBuffer = 20480;
  static constexpr uint32_t kLogServerRoom = 630;
  static constexpr uint32_t kLogServerP2PMax = 529;
  static constexpr uint16_t kDefaultPortBase = 41000;
  static constexpr uint16_t kDefaultPortRange = 100;
  static constexpr uint8_t kDefaultSolution = 3;
  static constexpr uint8_t kNothingPending = 9;

  // Start results besides 0.
  enum StartCode : int {
    kTransportFailed = 1,
    kTrackerFailed = 2,
    kStorageFailed = 3,
    kDownEngineFailed = 4,
    kP2PEngineFailed = 5,
    kPublisherFailed = 6,  // the publisher's monitor timer was refused
    kBadInitAttrs = 11,
    kBadStartParams = 12,
    kTimerFailed = -1,
  };

  // `hash`: the 20-byte channel key hash; `name`: the channel name (its part after the
  // last "/", cut to 31 characters, is the short name of the channel's log lines).
  CLiveChanTask(const unsigned char* hash, const char* name, uint32_t chanId);
  ~CLiveChanTask() override;

  // 0, or the StartCode of the first step that failed. Whatever was brought up before a
  // failure is closed by force_close (the manager calls it).
  int start(qz_select_reactor* reactor, const char* initText, const char* startText);
  void chanStopped();
  void notify_upnp_result(const char* text);
  // One init attribute by its id (see the table in live_chan_task_attrs.cpp); ids the
  // client context owns go there.
  void update_config(int id, const char* text);
  // 1, or 0 when the text holds no attribute.
  int loadInitParams(const char* text);
  void startFromDefaultQelAddr();

  // ---- ILiveIndexSink ----
  int pushRpdPlaylist(RPDPlaylistBase* playlist) override;

  // ---- ILiveChanParts ----
  Qz_List<ChannelGroupNode>& channelGroups() override { return m_groups; }
  CLiveTracker* liveTracker() override { return &m_tracker; }
  CPeerTransBase* liveTrans() override;
  uint32_t startTsOffset() override { return m_downEngine.getStartTsOffset(); }

  // ---- IChanTask ----
  int handle_timeout(void* name) override;
  void onReciveIndex(unsigned char* data, uint16_t length, uint32_t tsIdx) override;
  ICommBase* getCommCtrl() override { return &m_comm; }
  ITracker* getTrackerCtrl() override { return &m_tracker; }
  IResStorage* getStorageCtrl() override { return &m_storage; }
  IDownEngine* getDownEngine() override { return &m_downEngine; }
  IP2PEngine* getP2PEngine() override;
  CChanMetric* getLockChanMetric(uint32_t&, uint32_t&) override { return nullptr; }
  void releaseMetric(uint32_t) override {}
  int register_reader(ChanReciever* reader) override;
  int pushM3U8(RESIDXINFO_S* entries, uint32_t count) override;
  void notifyRecvResult(StorageObject* obj, uint32_t err, uint32_t tag, uint32_t part1, uint32_t part2) override;
  void notifyFailed(uint32_t tsIdx, uint32_t err, uint32_t resType) override;
  void release_reader(chan_reader_releaser releaser) override;
  void onUpdateLocalIP() override;
  void onDownEngineFailed() override;
  void onExternIPChange(qz_sock_addr& addr) override;
  void notifyReceverEvent(int code, const char* name, const char* value, uint32_t arg) override;
  int ProcSwitchStream(uint32_t type) override;
  uint32_t genQelLog(char* buffer, uint32_t size) override;
  void notify_have_data() override;
  void notify_chan_buffering(int count, int ms) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = kMsgBufSize;
    return m_msgBuf;
  }
  qz_sock_addr getSelfAddr() override { return m_selfAddr; }
  void force_close() override;
  int isAllTasksFreed() override { return 0; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* get_system_attr(uint16_t* length) override;
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void build_logsrv_log() override;
  unsigned char* getReleaseId(uint16_t* length) override;
  unsigned char* getMsId(uint16_t* length) override;
  uint32_t getChannelGroupId() override { return m_cgid; }
  const char* getUrlChannelId() override { return m_urlChanId; }
  void onUpdateResShare(uint32_t) override {}
  int pre_close() override;

  // ---- read by the manager, logs and tests ----
  bool closed() const { return m_closed != 0; }
  CLiveChanPublisher* publisher() const { return m_publisher; }
  CChanComm& comm() { return m_comm; }
  CLiveStorage& storage() { return m_storage; }
  CLiveDownEngine& downEngine() { return m_downEngine; }
  CLiveP2PEngine& p2pEngine() { return m_p2pEngine; }
  uint32_t upnpMs() const { return m_upnpMs; }
  uint16_t switchState() const { return m_switchState; }
  uint8_t solutionBrand() const { return m_solutionBrand; }
  const char* defaultQelAddr() const { return m_defaultQelAddr; }
  // One metric record handed to the publisher (ProcTimer_CheckMetric): 1, or 0 while the
  // previous one was not taken yet.
  int ProcTimer_CheckMetric();

  // Forgets the process-wide values shared by live tasks (the engine's shut-down; tests).
  static void resetSharedValues();
  // The last "cid" any live task was given.
  static uint64_t sharedConnectId();

 private:
  int initialize(const char* initText, const char* startText);
  void start_work();
  // "[%s] " of the channel's log lines.
  const char* name() const { return m_shortName; }
  static void setText(char*& field, uint16_t* length, const char* value, uint16_t extra);

  uint32_t m_closed = 0;
  uint32_t m_upnpMs = 0;
  uint64_t m_createdMs;
  uint16_t m_switchState = 0;
  uint8_t m_solutionBrand = 0;

  // Owned parts, built in this order and destroyed in reverse.
  CChanComm m_comm;
  CLiveTracker m_tracker;
  CLiveStorage m_storage;
  CLiveDownEngine m_downEngine;
  CLiveP2PEngine m_p2pEngine;
  CLiveChanPublisher* m_publisher = nullptr;

  CTimeout m_metricTimeout;
  CTimeout m_snapshotTimeout;
  CTimeout m_p2pTimeout;
  CTimeout m_defaultQelTimeout;
  CTimeout m_logServerTimeout;

  qz_sock_addr m_selfAddr = {};
  unsigned char m_msgBuf[kMsgBufSize];
  char* m_sysAttr = nullptr;  // "tkn"
  uint16_t m_sysAttrLen = 0;
  Qz_List<ChannelGroupNode> m_groups;
  char* m_releaseId = nullptr;  // "rid"
  uint16_t m_releaseIdLen = 0;
  char* m_msId = nullptr;  // "msid"
  uint16_t m_msIdLen = 0;
  char* m_urlChanId = nullptr;       // "chid"
  char* m_defaultQelAddr = nullptr;  // "ph"
  char* m_appVer = nullptr;
  char* m_rname = nullptr;
  uint32_t m_cgid = 0;
};
