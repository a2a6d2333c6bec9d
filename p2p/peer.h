// What the engine knows about one remote peer: ids, certify codes, addresses, kind and the
// figures the links and transfers keep. Owned by its link node (PeerConnect) on the channel's
// reactor thread; anything that keeps a peer past one call holds a PeerHandle instead.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/qz_os.h"

class PeerHandle;

class Peer {
 public:
  // Connect id of a server-peer record until the first quick-connect reply names the real one.
  static constexpr uint64_t kServerPlaceholderId = 0xFC150DE69B66256CULL;
  static constexpr uint8_t kKindCommon = 0;
  static constexpr uint8_t kKindServer = 1;
  static constexpr uint8_t kKindTcpSeeder = 2;
  // A server peer offers at most this many of its addresses for a send.
  static constexpr int kMaxServerAddrs = 100;
  // The address count is a byte: longer lists keep their first 255 entries.
  static constexpr uint16_t kMaxStoredAddrs = 255;
  static constexpr uint32_t kSeqBound = 10000;
  static constexpr uint8_t kRateUnset = 255;
  // Peers whose protocol version is above this get 4061 as their keep-alive.
  static constexpr uint32_t kPeerActiveVersion = 0x10007;
  static constexpr const char* kErrorAid = "error aid";
  static constexpr const char* kServerAccount = "super-seeder";

  // account: its first accountLen characters (0: up to its NUL); null means none.
  Peer(uint64_t connectId, const qz_sock_addr* addrs, uint16_t count, uint8_t kind, const char* account,
       uint32_t accountLen);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Ids, texts and codes of a fresh record: a new own certify code from the CSPRNG, a random
  // sequence below 10000, rates unset, usable and state 1, statistics cleared.
  void init(uint64_t connectId, uint8_t kind, const char* account, uint32_t accountLen);

  // The address array, or null (logged) when the three copies of its pointer disagree or lie
  // outside the bounds of the guarded allocations.
  qz_sock_addr* find_valid_addrs();
  // The valid array; count: min(address count, 100) for a server peer, 1 for any other
  // record with an address, 0 when invalid.
  qz_sock_addr* getAddresses(int& count);
  // The account text, or "error aid" when its pointer lies outside the guard bounds.
  const char* getAccountId() const;
  // The account text fit for a log line: non-printable bytes as '?', at most 64 characters;
  // a per-thread buffer, valid until the next call on the thread.
  const char* getAccountIdForLog() const;
  void update_accountId(const char* account, uint32_t len);
  bool canUse() const { return kind != kKindTcpSeeder || usable != 0; }
  bool isTcpSeeder() const { return kind == kKindTcpSeeder; }
  bool isServerPeer() const { return kind == kKindServer; }
  // The sequence number of the next message to this peer (incremented before use).
  uint32_t nextMsgSeq() { return ++msgSeq; }
  // A reference that reads null once this record is destroyed.
  PeerHandle handle();

  // Folds a rate the peer reports for this side into peerRate: the first replaces the unset
  // value, later ones average with it.
  void averagePeerRate(uint8_t reported);

  uint64_t connectId;
  uint64_t seederId;
  uint32_t connectedSec;
  uint32_t transStat1;  // kept by the transfer coordinator
  uint32_t msgSeq;
  uint32_t recvMsgSeq;  // the sequence of the last request received from the peer (repeat check)
  uint32_t protocolVersion;
  uint32_t playIndex;
  uint32_t remoteCertifyCode;  // the code the peer expects in our headers
  uint32_t ownCertifyCode;     // the code the peer's messages must carry
  uint32_t speedFigure;        // common: time-stamp figure; server: bytes per ms of the last segment
  uint32_t transStat3;         // kept by the transfer coordinator
  uint32_t piecesSinceCheck;
  uint16_t capacityHint;
  uint16_t peerCount;
  uint16_t sendTimes;
  uint16_t sendRate;
  uint16_t weight;
  uint8_t ownRate;   // this side's success rate of the peer, percent; 255 unset
  uint8_t peerRate;  // the rate the peer reports for this side, averaged; 255 unset
  uint8_t addrCount;
  uint8_t kind;
  uint8_t usable;
  uint8_t state;

 private:
  friend struct PeerTestAccess;
  void freeAccount();

  char* account_;
  qz_sock_addr* addrs_;
  qz_sock_addr* addrsGuard1_;
  qz_sock_addr* addrsGuard2_;
  // Expires with the record; handles watch it.
  std::shared_ptr<const bool> life_;
};

// A non-owning reference to a Peer that reads null once the record is destroyed. The record
// and its handles stay on one thread (the channel's reactor), so get() cannot race the free.
class PeerHandle {
 public:
  PeerHandle() = default;
  Peer* get() const { return life_.expired() ? nullptr : peer_; }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    peer_ = nullptr;
    life_.reset();
  }

 private:
  friend class Peer;
  PeerHandle(Peer* peer, const std::shared_ptr<const bool>& life) : peer_(peer), life_(life) {}
  Peer* peer_ = nullptr;
  std::weak_ptr<const bool> life_;
};

inline PeerHandle Peer::handle() { return PeerHandle(this, life_); }
