/*
 * Builds and tears down the record of one remote peer and guards the two heap blocks it owns, the
 * address array and the account text. Each block's address widens a process-wide window on
 * allocation, and later uses check the pointer against that window first. The address pointer is
 * also kept three times; if the copies differ, the array is neither handed out nor freed. The
 * constructor must run init() before it stores addresses, because init() resets their count.
 */
#include "p2p/peer.h"

#include <atomic>
#include <cstring>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_thread.h"
#include "runtime/string_utils.h"

namespace {

char g_empty_account[1] = {'\0'};

// Lowest and highest address handed out for a record's addresses or account text. Pointers
// are compared as uintptr_t: heap addresses lie above 4 GiB on 64-bit hosts.
std::atomic<uintptr_t> g_guard_low{0x80000000u};
// The bounds start crossed, low above high, so nothing passes until a first block is recorded. An
// address of 0x7f0000001000 raises only the high bound.
std::atomic<uintptr_t> g_guard_high{4096u};

// A failed exchange reloads the bound and the loop tests again, so threads can only push the
// window outward.
void widen_guard(const void* p) {
  if (p == nullptr) return;
  auto v = reinterpret_cast<uintptr_t>(p);
  uintptr_t low = g_guard_low.load(std::memory_order_relaxed);
  while (v < low && !g_guard_low.compare_exchange_weak(low, v, std::memory_order_relaxed)) {
  }
  uintptr_t high = g_guard_high.load(std::memory_order_relaxed);
  while (v > high && !g_guard_high.compare_exchange_weak(high, v, std::memory_order_relaxed)) {
  }
}

bool within_guard(const void* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return p != nullptr && v >= g_guard_low.load(std::memory_order_relaxed) &&
         v <= g_guard_high.load(std::memory_order_relaxed);
}

char* copy_account(const char* account, uint32_t len) {
  if (account == nullptr) return g_empty_account;
  // A length beyond int range reads the text up to its NUL, as 0 does.
  int n = len > 0x7fffffffu ? 0 : static_cast<int>(len);
  char* copy = StringUtils::strmalloc(account, n);
  if (copy == nullptr) return g_empty_account;
  widen_guard(copy);
  return copy;
}

}  // namespace

Peer::Peer(uint64_t connectId, const qz_sock_addr* addrs, uint16_t count, uint8_t kind, const char* account,
           uint32_t accountLen)
    : remoteCertifyCode(0),
      account_(nullptr),
      addrs_(nullptr),
      addrsGuard1_(nullptr),
      addrsGuard2_(nullptr),
      life_(std::make_shared<const bool>(true)) {
  init(connectId, kind, account, accountLen);
  if (addrs == nullptr) count = 0;
  if (count > kMaxStoredAddrs) count = kMaxStoredAddrs;
  // One slot at least, so a record without addresses still has a valid (empty) array.
  uint32_t slots = count > 0 ? count : 1;
  auto* array = static_cast<qz_sock_addr*>(QZ_ZALLOC(static_cast<uint64_t>(slots) * sizeof(qz_sock_addr)));
  if (array != nullptr) {
    widen_guard(array);
    // count is at most 255 here, so the cast below loses nothing. If the allocation failed, the
    // count stays 0 and the three pointers are null.
    if (count > 0) std::memcpy(array, addrs, static_cast<size_t>(count) * sizeof(qz_sock_addr));
    addrCount = static_cast<uint8_t>(count);
  }
  addrs_ = addrsGuard1_ = addrsGuard2_ = array;
  piecesSinceCheck = 0;
  playIndex = 0;
  transStat1 = 0;
  recvMsgSeq = 0;
}

void Peer::init(uint64_t id, uint8_t k, const char* account, uint32_t accountLen) {
  connectId = id;
  kind = k;
  // The old text goes before the new one is copied, so account must not point into this record's
  // own text.
  freeAccount();
  account_ = copy_account(account, accountLen);
  ownCertifyCode = P2PUtils::genCertifyCode();
  // The start is 0 to 9999 and nextMsgSeq() increments first, so the first number sent is 1 to
  // 10000.
  msgSeq = static_cast<uint32_t>(qz_rand()) % kSeqBound;
  seederId = 0;
  connectedSec = 0;
  speedFigure = 0;
  transStat3 = 0;
  addrCount = 0;
  protocolVersion = 0;
  capacityHint = peerCount = sendTimes = sendRate = weight = 0;
  usable = 1;
  state = 1;
  ownRate = peerRate = kRateUnset;
}

// life_ is a member and is released after this body, so handles still read non-null while it runs.
Peer::~Peer() {
  if (find_valid_addrs() != nullptr) {
    free_ex(addrs_);
    addrs_ = addrsGuard1_ = addrsGuard2_ = nullptr;
    addrCount = 0;
  } else {
    QZ_LOG_LEVEL_ERR(1, "peer's addr is invalid,fail to free!%s", StringUtils::ul64tostr_unsafe(connectId, 16));
  }
  connectId = ~0ULL;
  freeAccount();
}

void Peer::freeAccount() {
  // A pointer outside the guard bounds was never ours to free.
  if (account_ != nullptr && account_ != g_empty_account && within_guard(account_)) free_ex(account_);
  account_ = nullptr;
}

qz_sock_addr* Peer::find_valid_addrs() {
  if (addrs_ == addrsGuard1_ && addrs_ == addrsGuard2_ && within_guard(addrs_)) return addrs_;
  QZ_LOG_LEVEL_ERR(1, "peer's addr is not same,%s,0x%x,0x%x,0x%x,peer addr:0x%x,%d",
                   StringUtils::ul64tostr_unsafe(connectId, 16),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(addrs_)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(addrsGuard1_)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(addrsGuard2_)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), addrCount);
  return nullptr;
}

qz_sock_addr* Peer::getAddresses(int& count) {
  qz_sock_addr* array = find_valid_addrs();
  if (array == nullptr) {
    count = 0;
    return nullptr;
  }
  // A server peer with 120 stored addresses reports 100, a common peer with 3 reports 1. A valid
  // record without addresses returns a non-null array and count 0.
  if (kind == kKindServer) {
    count = addrCount < kMaxServerAddrs ? addrCount : kMaxServerAddrs;
  } else {
    count = addrCount > 0 ? 1 : 0;
  }
  return array;
}

const char* Peer::getAccountId() const {
  // Tested before the window, since a static object may lie outside the heap range.
  if (account_ == g_empty_account) return account_;
  return within_guard(account_) ? account_ : kErrorAid;
}

const char* Peer::getAccountIdForLog() const {
  static constexpr size_t kMaxShown = 64;
  thread_local char shown[kMaxShown + 1];
  const char* text = getAccountId();
  size_t n = 0;
  for (; n < kMaxShown && text[n] != '\0'; ++n) {
    // Bytes from 0x7f up are masked too, so a two-byte UTF-8 character shows as two question
    // marks.
    auto c = static_cast<unsigned char>(text[n]);
    shown[n] = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  shown[n] = '\0';
  return shown;
}

void Peer::update_accountId(const char* account, uint32_t len) {
  // Copying before freeing lets account point at the current text.
  char* copy = copy_account(account, len);
  freeAccount();
  account_ = copy;
}

void Peer::averagePeerRate(uint8_t reported) {
  // After 80, a report of 91 gives 171 / 2 = 85, rounded down.
  peerRate = peerRate == kRateUnset ? reported : static_cast<uint8_t>((static_cast<unsigned>(peerRate) + reported) / 2);
}
