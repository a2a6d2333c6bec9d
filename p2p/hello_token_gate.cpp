/*
 * Limits costly token checks: ask() answers from remembered digests first, then charges the
 * sender's window and the shared one. A caller told CHECK verifies the token and reports success
 * through verified(), which lets later asks skip the charge.
 */
#include "p2p/hello_token_gate.h"

#include <cstring>

#include "runtime/p2p_utils.h"

HelloTokenGate::Verdict HelloTokenGate::ask(uint32_t ip, const uint8_t* token, uint32_t len, uint64_t nowMs,
                                            uint64_t nowSec, uint64_t& limit) {
  uint8_t digest[20];
  P2PUtils::calculateSha1Hash(token, len, digest);
  for (auto& k : known_) {
    if (k.limit != 0 && k.ip == ip && k.limit >= nowSec && std::memcmp(k.digest, digest, 20) == 0) {
      k.lastUsed = nowMs;
      limit = k.limit;
      return KNOWN;
    }
  }
  // The sender's window, or the slot of the sender seen longest ago.
  Sender* slot = nullptr;
  for (auto& s : senders_) {
    if (s.windowStart != 0 && s.ip == ip) {
      slot = &s;
      break;
    }
    // Unused slots have windowStart 0, so they are taken before a live sender is displaced.
    if (!slot || s.windowStart < slot->windowStart) slot = &s;
  }
  if (slot->ip != ip || slot->windowStart == 0 || nowMs >= slot->windowStart + kWindowMs) {
    slot->ip = ip;
    slot->calls = 0;
    // Zero marks a free slot, so a clock reading of 0 is stored as 1.
    slot->windowStart = nowMs ? nowMs : 1;
  }
  if (allWindowStart_ == 0 || nowMs >= allWindowStart_ + kWindowMs) {
    allWindowStart_ = nowMs ? nowMs : 1;
    allCalls_ = 0;
  }
  if (slot->calls >= kCallsPerWindow || allCalls_ >= kCallsPerWindowAll) {
    // Refusals are not charged; a window opened at 5000 admits calls again at 6000.
    ++refusals_;
    return REFUSED;
  }
  ++slot->calls;
  ++allCalls_;
  return CHECK;
}

void HelloTokenGate::verified(uint32_t ip, const uint8_t* token, uint32_t len, uint64_t limit, uint64_t nowMs) {
  Known* slot = &known_[0];
  for (auto& k : known_) {
    if (k.limit == 0) {
      slot = &k;
      break;
    }
    if (k.lastUsed < slot->lastUsed) slot = &k;
  }
  slot->ip = ip;
  P2PUtils::calculateSha1Hash(token, len, slot->digest);
  slot->limit = limit;
  slot->lastUsed = nowMs;
}
