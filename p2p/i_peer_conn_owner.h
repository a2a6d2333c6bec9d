// What the connection manager asks of the P2P engine that owns it: the
// engine's reports of created, connected, lost and active peers, and the
// figures of its transfer coordinator and notify helper that the manager's
// keep-alives, QoS reports and diagnostic text carry. CP2PEngnieBase
// implements it by forwarding to its helpers.
#pragma once

#include <cstdint>

class Peer;

// One finished segment of the transfer coordinator, as the diagnostic text
// prints it: "ts=(tsIdx,a,b),CS(cs1,cs2),P(p1,p2),MS(ms1,ms2);".
struct PeerConnTransRecord {
  uint32_t tsIdx, a, b;
  uint32_t cs1, cs2;
  uint32_t p1, p2;
  uint32_t ms1, ms2;
};

class IPeerConnOwner {
 public:
  virtual ~IPeerConnOwner() {}

  // The notify helper learns of a new peer record.
  virtual int onCreate(Peer* peer) = 0;
  virtual void onConnect(Peer* peer) = 0;
  virtual void onDisconnect(uint64_t connectId) = 0;
  virtual void onPeerActived(Peer* peer) = 0;
  // The transfer coordinator's last measured server-peer rate (keep-alive time figure).
  virtual uint32_t getQelMs() = 0;
  // The coordinator's one-minute send rate, with the send count in sendTimes.
  virtual uint16_t getSendMetricOneMin(uint16_t& sendTimes) = 0;
  // The coordinator's one-minute QoS figures (a byte and a value); 0 means none to report.
  virtual uint32_t getQosOneMin(uint8_t& flag, uint32_t& value) = 0;
  // The coordinator's and the notifier's parts of the diagnostic text, written into
  // buf (at most len bytes, NUL included); their lengths.
  virtual uint32_t genTransQelLog(char* buf, uint32_t len) = 0;
  virtual uint32_t genNotifyQelLog(char* buf, uint32_t len) = 0;
  // The coordinator's last finished segments, newest first; how many were written (at most max).
  virtual uint32_t getTransRecords(PeerConnTransRecord* out, uint32_t max) = 0;
  // The notifier's stream status: stored from a server peer's keep-alive reply.
  virtual uint32_t getStreamStatus() = 0;
  virtual void setStreamStatus(uint32_t status) = 0;
};
