// The gate in front of the costly part of a Hello's token check (an RSA call
// into the host): a token already verified for a sender address is taken
// again without a call until its limit, each sender address may start only a
// few calls per second, and all senders together a few dozen (forged rotating
// sources would otherwise each get their own). Main reactor thread only.
#pragma once

#include <cstdint>

class HelloTokenGate {
 public:
  static constexpr int kSenders = 32;         // sender addresses tracked
  static constexpr int kTokens = 32;          // verified tokens remembered
  static constexpr uint32_t kCallsPerWindow = 4;
  static constexpr uint32_t kCallsPerWindowAll = 32;
  static constexpr uint64_t kWindowMs = 1000;

  enum Verdict { KNOWN, CHECK, REFUSED };

  // KNOWN: this token was verified for this sender and is within its limit (in
  // `limit`); CHECK: verify it, then report with verified(); REFUSED: the sender
  // used up its calls for this window, or all senders together did.
  Verdict ask(uint32_t senderIp, const uint8_t* token, uint32_t len, uint64_t nowMs, uint64_t nowSec, uint64_t& limit);
  // A token that passed the check, good until `limit` (absolute second).
  void verified(uint32_t senderIp, const uint8_t* token, uint32_t len, uint64_t limit, uint64_t nowMs);
  uint32_t refusals() const { return refusals_; }

 private:
  struct Sender {
    uint32_t ip;
    uint32_t calls;
    uint64_t windowStart;  // 0: unused slot
  };
  struct Known {
    uint32_t ip;
    uint8_t digest[20];
    uint64_t limit;     // absolute second; 0: unused slot
    uint64_t lastUsed;  // ms, for eviction
  };

  Sender senders_[kSenders] = {};
  Known known_[kTokens] = {};
  uint32_t refusals_ = 0;
  uint32_t allCalls_ = 0;
  uint64_t allWindowStart_ = 0;  // 0: none yet
};
