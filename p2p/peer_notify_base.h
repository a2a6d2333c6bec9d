// The base of a channel P2P engine's notify helper: the part that tells peers what this
// client holds (Have 4030, HaveAck 4036), learns what they hold, picks peers for a segment
// and turns what it learns into resource notices for the download engine. Nearly all of
// it is the live and VOD helpers' (the pure operations); the base gives the notice and the
// two messages. Main reactor thread only, driven by the engine's timer and by the
// peer-control messages 4030-4039, 4081-4100 and 4160-4180.
#pragma once

#include <cstdint>

#include "runtime/event_handler.h"

class CChanMetric;
class CP2PEngnieBase;
class IChanTask;
class Peer;
class qz_select_reactor;
struct qz_sock_addr;

class CPeerNotifyBase : public qz_event_handler {
 public:
  CPeerNotifyBase() = default;
  // Clears the task and the engine and marks the helper stopped.
  ~CPeerNotifyBase() override;
  CPeerNotifyBase(const CPeerNotifyBase&) = delete;
  CPeerNotifyBase& operator=(const CPeerNotifyBase&) = delete;

  // ---- the kinds' contract ----
  // Stores task and engine; 0 on success.
  virtual int initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine) = 0;
  virtual void start_work() = 0;
  // Called on every closing tick: repeatable.
  virtual void stop_work() = 0;
  // A segment came from a server peer at `rate` bytes per ms.
  virtual void updateSelfDFSData(uint32_t segment, uint32_t rate) = 0;
  virtual void getChanMetric(CChanMetric& metric) = 0;
  // The helper's part of the diagnostic text into buf (len bytes, NUL included); its length.
  virtual uint32_t genQelLog(char* buf, uint32_t len) = 0;
  virtual void metricTimer() = 0;
  // Fills the caller's zeroed array of eight peers (a server peer first, then common
  // peers; the first null ends them), sets the kind and returns how many were chosen.
  // `running` is the piece client's download count (2 while one is late); `flags` is the
  // download engine's, passed through.
  virtual uint32_t selectPeer(uint32_t segment, uint32_t resType, Peer** peers, uint32_t* kind, uint32_t& wait,
                              const uint8_t* resHash, uint32_t running, uint32_t flags) = 0;
  // 4030-4039, 4081-4100, 4160-4180: at least 52 bytes, major version 1.
  virtual void proc_msg(const uint8_t* data, int length, qz_sock_addr& from) = 0;
  virtual void onSwitchStream() = 0;
  // An index the CDN answered with status 200; the helper may take the buffer (mallocEx
  // memory) by clearing the pointer.
  virtual void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) = 0;
  virtual void onTimer(uint32_t sec) = 0;
  virtual int onCreate(Peer*) { return 0; }
  virtual void onConnect(Peer*) {}
  virtual void onDisconnect(uint64_t) {}
  virtual void onPeerActived(Peer*) {}
  virtual void onMetricTimer() {}
  virtual void notify_buffering(int, int) {}

  // ---- services of the base ----
  // First-have time and peer freshness, through the engine.
  void onPeerHave(Peer* peer);
  // A ResMessage {kind 0, the arguments, the channel's hash} to the task's download engine;
  // nothing without one. `parsed`: an index already read from the CDN, or null.
  void notify_res_ready(uint32_t source, uint32_t resType, uint32_t segment, const uint8_t* resHash,
                        const uint8_t* data, uint32_t length, void* parsed);
  // Have (4030) once to the peer's address in use, always from the main socket; false when
  // nothing went out (no transport, no valid address, no room).
  bool sendHaveMessage(Peer* peer, int resType, int segment, const uint8_t* resHash, uint32_t streamId);
  // HaveAck (4036) likewise, from the qel socket for a server peer.
  bool sendHaveResponse(Peer* peer, uint32_t segment, const uint8_t* resHash, uint32_t timestamp);

  IChanTask* chanTask() const { return m_task; }
  CP2PEngnieBase* engine() const { return m_engine; }
  uint32_t streamStatus() const { return m_status; }
  void setStreamStatus(uint32_t status) { m_status = status; }

 protected:
  IChanTask* m_task = nullptr;
  CP2PEngnieBase* m_engine = nullptr;
  uint32_t m_stopped = 0;
  uint32_t m_shareFlag = 1;  // the kinds set it at start_work from the client context
  uint32_t m_status = 0;     // the stream status, copied into the live metric block

 private:
  uint32_t nextSeq(Peer* peer);
  bool sendOnce(Peer* peer, const unsigned char* msg, uint32_t len, uint32_t type, bool qel);
};
