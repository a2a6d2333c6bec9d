// How a live node obtains each segment: the weights that rank it among its common peers,
// the play and net levels, the delivery type of a new segment (1 no common peer, 2 now, 3
// wait and subscribe to a better-placed peer, 4 download and announce as the best-placed
// one), the PDFS notices and the subscription handshake on both sides.
#include <algorithm>
#include <cstring>

#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "live/i_live_down_engine.h"
#include "live/live_peer_notify.h"
#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_trans_base.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

using Msg = CP2PMsgHeader;

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Adds one but stays at the type's highest value, so a uint8_t counter at 255 remains 255 instead
// of wrapping to 0 and turning a crowded count into an empty one.
template <typename T>
void inc_sat(T& v) {
  if (v != static_cast<T>(~T(0))) ++v;
}

uint8_t sat8(uint32_t v) { return v > 0xFF ? 0xFF : static_cast<uint8_t>(v); }
uint16_t sat16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

}  // namespace

// ---- weights and levels ----

uint16_t CLivePeerNotify::calcWeight(const PeerV& v, uint32_t g) {
  // The speed picks a band of three steps and a base; the run time picks the step, and peer count
  // and sending add to it. Speed 150, 100 run seconds, 5 peers and nothing sent give the middle
  // step 200 plus 200 for the peers, so 400.
  uint32_t high, middle, low, base;
  const uint32_t s = v.speed;
  if (s <= 100) {
    high = 200, middle = 100, low = 0, base = 500;
  } else if (s <= 200) {
    high = 300, middle = 200, low = 100, base = 600;
  } else if (s <= 300) {
    high = 500, middle = 400, low = 300, base = 800;
  } else if (s <= 500) {
    high = 700, middle = 600, low = 500, base = 1000;
  } else {
    high = 1200, middle = 1100, low = 1000, base = 1500;
  }
  // Without common peers, run time and sending don't count: the band's base is the whole weight,
  // 500 for a speed of 0.
  if (v.peers == 0) return static_cast<uint16_t>(base);
  uint32_t w = v.runSec > 300 ? high : (v.runSec <= 60 ? low : middle);
  w += v.peers >= 8 ? 400 : (v.peers >= 4 ? 200 : (v.peers == 1 ? 0 : 100));
  const uint32_t t = v.sendTimes;
  const uint32_t r = v.sendRate;
  // Integer division by the number of new indexes: 10 sends over 4 indexes count as 2 and add 400.
  // With g at 0 both ratio tests are skipped, so there is no division by zero.
  if (g > 0 && t / g >= 5) {
    w += 700;
  } else if (g > 0 && t / g >= 2) {
    w += 400;
  } else if (t == 0) {
    return sat16(w + (r > 0 ? 200 : 0));
  } else {
    w += 200;
  }
  // The product is widened to 64 bits before the division and is 0 when g is 0, which skips the
  // step. A rate of 900 with 10 sends and 3 indexes gives 30 and adds 400.
  const uint64_t tg = static_cast<uint64_t>(t) * g;
  if (tg > 0) {
    uint64_t q = r / tg;
    if (q > 40) return sat16(w + 700);
    if (q >= 20) return sat16(w + 400);
  }
  return sat16(w + (r > 0 ? 200 : 0));
}

// Ranks a peer by the figures held on its record, but divides by this node's own count of new
// indexes, the same divisor ownWeightNow uses, so that both weights are on one scale.
uint16_t CLivePeerNotify::getWeight(Peer* p) {
  PeerV v{p->speedFigure, p->connectedSec, p->peerCount, p->sendTimes, p->sendRate};
  return calcWeight(v, newIdxWin.sum);
}

// Inputs whose source is null stay 0. Without a connection object the peer count is 0, so
// calcWeight returns the base of the speed band.
uint16_t CLivePeerNotify::ownWeightNow() {
  PeerV v{0, 0, 0, 0, 0};
  if (m_engine != nullptr) v.speed = m_engine->getQelMs();
  if (CPeerConnBase* c = conn()) {
    v.runSec = c->runSeconds();
    v.peers = c->getCommPeerNums();
  }
  // The call also fills sendTimes through its reference argument, so it has to run before the
  // weight is calculated.
  if (CPeerTransBase* t = trans()) v.sendRate = t->getSendMetricOneMin(v.sendTimes);
  return calcWeight(v, newIdxWin.sum);
}

// Sets k, the highest number of better-placed peers this node may have and still subscribe, and
// the slack used to tell whether it stands near the bottom of the ranking.
void CLivePeerNotify::rankLimits(uint32_t n, uint32_t& k, uint32_t& slack, bool forDecision) const {
  const uint8_t rp = resParam().rankPercent;
  k = n > 0 ? n - 1 : 0;
  // Below 100 percent k ends up smaller than n - 1. Six peers at 50 percent give (5 * 50 + 49) /
  // 100 = 2; at 99 percent the rounding gives 5 again, so n - 2 = 4 is taken. With two peers or
  // fewer, or a percentage of 0, a decision gets k = 0.
  if (rp < 100) {
    if (k > 1 && rp > 0) {
      uint32_t scaled = (k * rp + 49) / 100;
      k = scaled >= k ? n - 2 : scaled;
    } else if (forDecision) {
      k = 0;
    }
  }
  slack = n >= 8 ? 2 : (n > 1 ? 1 : 0);
}

// Besides returning the level this refreshes ownWeight and, on the ranking path, the weight stored
// on each linked peer. The early returns count no level for the net level; with five or more
// common peers that is left to getDelayType.
uint8_t CLivePeerNotify::getPlayLevel(uint32_t tsIdx) {
  const LiveResNotifyParam prm = resParam();
  if (prm.fixedPlayLevel <= 2) return prm.fixedPlayLevel;
  ownWeight = ownWeightNow();
  CPeerConnBase* c = conn();
  const uint32_t run = c != nullptr ? c->runSeconds() : 0;
  // In the first 18 seconds the level is 1 whatever the peers, and the net-level timer is reset on
  // each such call.
  if (run < 18) {
    netLevelTimer.reset();
    return 1;
  }
  const uint32_t peers = c != nullptr ? c->getCommPeerNums() : 0;
  if (peers >= 5) return 0;
  uint8_t level = 1;
  if (peers > 0) {
    if (ownWeight >= prm.weightThreshold) {
      level = 0;
    } else {
      const uint64_t self = m_task != nullptr ? m_task->getConnectId() : 0;
      uint32_t n = 0, above = 0;
      uint16_t best = 0;
      const char* bestAid = "";
      for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
        PeerLiveSharing* rec = node->share;
        if (!linked(rec)) continue;
        Peer* p = rec->getPeer();
        // Server peers take no part in the ranking; they are given this node's own weight.
        if (p->kind != Peer::kKindCommon) {
          p->weight = ownWeight;
          continue;
        }
        ++n;
        uint16_t w = getWeight(p);
        p->weight = w;
        if (w > best) {
          best = w;
          bestAid = p->getAccountIdForLog();
        }
        if (w > ownWeight || (w == ownWeight && (p->connectId < self || p->connectId == lastSourceCid))) ++above;
      }
      // No linked common peer ranks above this node, or none is linked although the connection
      // counts some.
      if (above == 0 || n == 0) {
        level = 0;
      } else {
        // The same scaling as in rankLimits, except that a case that cannot be scaled is flagged
        // and ends in level 1.
        uint32_t k = n - 1;
        bool scaled = true;
        if (resParam().rankPercent < 100) {
          if (k > 1 && prm.rankPercent > 0) {
            uint32_t s = (k * prm.rankPercent + 49) / 100;
            k = s >= k ? n - 2 : s;
          } else {
            scaled = false;
          }
        }
        const uint32_t slack = n >= 8 ? 2 : 1;
        if (!scaled || n < 2) {
          // Level 2 needs more than k peers above and at most `slack` peers not above. With n = 4
          // at 50 percent, k is 1 and slack 1: three peers above give level 2, two give level 1
          // because 4 > 1 + 2.
          level = 1;
        } else if (k > 0 && k < above && n <= slack + above) {
          level = 2;
          CSysLogSync::static_syslog_to_server(
              3, "[%s] get-level,compare result:L2!tsIdx:[%u,%u],me:%u,Peer:[%u,%u,%u,%u],best:[%u,%s]", name(), tsIdx,
              notifyIdx(), ownWeight, n, above, k, slack, best, bestAid);
        } else {
          level = 1;
        }
      }
    }
  }
  // Only counts the result towards the net level; the returned level is not altered by it.
  set_latest_block_level(level);
  return level;
}

uint8_t CLivePeerNotify::initPlayLevel() {
  uint8_t fixed = resParam().fixedPlayLevel;
  return fixed <= 2 ? fixed : levelNet();
}

void CLivePeerNotify::countLevel(uint8_t level) {
  if (level == 0) {
    inc_sat(levelCount0);
  } else if (level == 1) {
    inc_sat(levelCount1);
  } else {
    inc_sat(levelCount2);
  }
}

// Counts a level after bounding it by the weight: over the threshold it counts as 0, from 1001 up
// to the threshold a 2 counts as 1, at exactly 1000 it stands, and below that a 0 counts as 1. The
// threshold test comes first, so it wins when the threshold is under 1001.
void CLivePeerNotify::set_latest_block_level(uint8_t level) {
  const uint32_t threshold = resParam().weightThreshold;
  if (ownWeight > threshold) {
    countLevel(0);
  } else if (ownWeight >= 1001) {
    countLevel(level == 0 ? 0 : 1);
  } else if (ownWeight == 1000) {
    countLevel(level);
  } else {
    countLevel(level <= 1 ? 1 : 2);
  }
}

void CLivePeerNotify::check_metric_level(uint64_t now) {
  if (!netLevelTimer.timeout(static_cast<int64_t>(kNetLevelMs), static_cast<int64_t>(now))) return;
  // A level becomes the target only with more than two thirds of the counts, so at most one can
  // qualify. Counts 10, 2 and 1 give t = 8 and target 0; counts 2, 1 and 0 give t = 2 and no
  // target, as do all zeros.
  const uint32_t t = (uint32_t(levelCount0) + levelCount1 + levelCount2) * 2 / 3;
  int target = t < levelCount0 ? 0 : (t < levelCount1 ? 1 : (t < levelCount2 ? 2 : -1));
  if (target >= 0) {
    uint8_t level = levelNet();
    // The level moves by one step per period: from 2 with target 0 it becomes 1 now, and reaches 0
    // only if a later period again points lower.
    if (level > target) {
      --level;
    } else if (level < target) {
      ++level;
    }
    setLevelNet(level);
    CSysLogSync::static_syslog_to_server(3, "[%s] change net level!level:[%u,%u],times:[%u,%u,%u,%u]", name(), level,
                                         static_cast<unsigned>(target), levelCount0, levelCount1, levelCount2, t);
  }
  // Cleared even when no target was found, so that each period is judged by its own counts.
  levelCount0 = levelCount1 = levelCount2 = 0;
}

// ---- which peers hold a segment ----

void CLivePeerNotify::search_peer_readys_info(uint32_t tsIdx, search_info& info, uint64_t preferredCid,
                                              bool resetStates) {
  // Counts the linked peers for one segment. With own weight 800, a holder of weight 300, an
  // announcer of 400, a peer of 900 and one of 700 give counted 4 and above 3: holding or
  // announcing outranks weight.
  std::memset(&info, 0, sizeof info);
  ownWeight = ownWeightNow();
  CPeerConnBase* c = conn();
  info.runSec = sat8(std::min<uint32_t>(c != nullptr ? c->runSeconds() : 0, 200));
  const uint64_t self = m_task != nullptr ? m_task->getConnectId() : 0;
  for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
    PeerLiveSharing* rec = node->share;
    if (!linked(rec)) continue;
    Peer* p = rec->getPeer();
    if (p->kind != Peer::kKindCommon) {
      p->weight = ownWeight;
      // A server peer shows up only as an upper holder and never adds to `counted` or `above`, so
      // it cannot make this node wait for common peers.
      if (rec->haveTs(tsIdx)) inc_sat(info.upHolders);
      continue;
    }
    // The handshake states belong to the previous segment; left in place, an old refusal would
    // keep a peer from being asked for this one.
    if (resetStates) rec->subState = PeerLiveSharing::SUB_NONE;
    info.peerSum = sat8(uint32_t(info.peerSum) + p->peerCount);
    const PDFS_STATE* ps = rec->get_pdfs_state(tsIdx, false);
    uint16_t w = getWeight(p);
    p->weight = w;
    inc_sat(info.counted);
    if (p->protocolVersion > kNewerProtocol) inc_sat(info.newer);
    // Either source of knowledge is enough: a mark on the notice record or the peer's own sharing
    // record. A holder is not counted as an announcer too.
    if ((ps != nullptr && (ps->marks & PeerLiveSharing::markHolds) != 0) || rec->haveTs(tsIdx)) {
      inc_sat(info.holders);
      rec->subState = PeerLiveSharing::SUB_HOLDS;
      inc_sat(info.above);
    } else if (ps != nullptr && (ps->marks & PeerLiveSharing::markAnnounced) != 0) {
      inc_sat(info.announcers);
      // The preferred peer is offered only if it has announced the segment, since the caller sends
      // it a request at once.
      if (p->connectId == preferredCid) info.preferred = rec;
      inc_sat(info.above);
    } else if (w > ownWeight || (w == ownWeight && p->connectId >= self)) {
      // At equal weights the connect id alone orders two peers, alike on both sides: ranking
      // the last source above too would leave a last source of a lower id and this node each
      // waiting for the other, neither downloading. It keeps its turn once it announces.
      inc_sat(info.above);
    }
  }
}

// Fills `peers` with holders of the segment and returns their number. Slot 0 is kept for a server
// peer and up to seven common peers follow, so the array needs eight entries.
uint32_t CLivePeerNotify::searchTs(uint32_t tsIdx, Peer** peers, PeerLiveSharing* exclude) {
  const uint64_t now = qz_clock();
  // Only the newest announced index can be held back for a seeder; an older one gets 2000, which
  // fails the `wait < 2000` test below.
  const uint64_t wait = tsIdx == notifyIdx() ? now - meShare.lastNotifyMs : 2000;
  bool seederUsable = false, useSeeder = false, upHolds = false;
  uint32_t commons = 0;
  peers[0] = nullptr;
  for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
    PeerLiveSharing* rec = node->share;
    if (rec == exclude || !valid(rec)) continue;
    Peer* p = rec->getPeer();
    // Noted before the holder test: it tells that a usable TCP seeder exists, even if it does not
    // hold the segment yet.
    if (p->isTcpSeeder() && p->canUse()) seederUsable = true;
    if (!rec->haveTs(tsIdx)) continue;
    if (p->kind == Peer::kKindCommon) {
      if (commons < 7) peers[1 + commons++] = p;
    } else if (p->connectId != 0) {
      // A usable TCP seeder that holds the segment replaces a server peer already in slot 0;
      // another server peer takes the slot only while it is empty.
      if (p->isTcpSeeder() && p->canUse()) {
        peers[0] = p;
        useSeeder = true;
      } else {
        upHolds = true;
        if (peers[0] == nullptr) peers[0] = p;
      }
    }
  }
  // Only other server peers hold the segment, but a usable seeder exists that may soon get it. For
  // up to two seconds after the notice the answer is "none", so the caller asks again; a single
  // common holder ends this wait.
  if (upHolds && !useSeeder && seederUsable && wait < 2000 && commons == 0) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] QelEngine,wait cp seeder info-->ts:%d,waitMs:%u,cp:%u,up:%u,usecp:%u,nums:%u,waitMs:%u",
                        name(), static_cast<int>(tsIdx), static_cast<unsigned>(wait), seederUsable ? 1u : 0u,
                        upHolds ? 1u : 0u, useSeeder ? 1u : 0u, commons, static_cast<unsigned>(wait));
    peers[0] = nullptr;
    return 0;
  }
  const bool httpMode = m_task != nullptr && m_task->m_cdnMode != 0;
  if (peers[0] != nullptr && !httpMode) {
    uint32_t n = 1 + commons;
    // The list ends in null only while there is room. One server peer and seven common peers fill
    // all eight slots, so callers must go by the returned count.
    if (n < 8) peers[n] = nullptr;
    return n;
  }
  // Without a server peer, or when the CDN mode leaves it out, the common peers move down one slot
  // to close the gap at 0.
  for (uint32_t i = 0; i < commons; ++i) peers[i] = peers[i + 1];
  peers[commons] = nullptr;
  return commons;
}

// ---- the delivery type of a segment ----

void CLivePeerNotify::cancelDownTypeToReady(const char* reason) {
  // Logged before the fields change, so that the record shows the type and state that were given
  // up.
  QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,cancel wait(%s),ts:%u,type:%u,state:%u", name(), reason, curTs,
                      delayType, state);
  // Type 2 also ends any serving of the segment, because servingRecord accepts only types 3 and 4.
  delayType = kTypeNow;
  relayLevel = 1;
  state = kDecided;
}

uint8_t CLivePeerNotify::getDelayTypeCheck(uint32_t) {
  // Repeated calls for the current segment end up here. A settled decision is returned as it is;
  // until then the result is 0, even when the type is already 3 and the handshake is running.
  if (state == kDecided) return delayType;
  const uint64_t now = qz_clock();
  // The test for at least one holder matters because the threshold is 0 when k is 0, and would
  // otherwise be met with nobody holding the segment.
  if (readyCommon > 0 && readyThreshold <= readyCommon) {
    cancelDownTypeToReady("Down-ready");
  } else if (now >= decisionStartMs + totalWaitMs) {
    cancelDownTypeToReady("total timeout");
  } else if (state == 1 || state == kArrived) {
    QZ_LOG_LEVEL_RECORD(6, "subscribe,state is overtime,direct to start!cur:%u,wait:%ums,state:%u", curTs,
                        totalWaitMs, state);
    delayType = kTypeNow;
    return kTypeNow;
  } else {
    return 0;
  }
  return delayType;
}

uint8_t CLivePeerNotify::getDelayType(uint32_t tsIdx, uint32_t downNums, uint32_t waitMs, const uint8_t* hash) {
  if (tsIdx == curTs) return getDelayTypeCheck(tsIdx);
  meShare.getDowningBk(tsIdx, true);
  // A wait of one second at least; the duration comes from the index, the field is 16 bits.
  waitMs = std::min<uint32_t>(std::max<uint32_t>(waitMs, 1000), 0xFFFF);
  // A new segment discards the whole decision state of the last one. lastSourceCid is kept,
  // because the peer that delivered before is the one preferred next.
  const uint64_t now = qz_clock();
  if (hash != nullptr) std::memcpy(curHash, hash, sizeof curHash);
  curTs = tsIdx;
  decisionStartMs = now;
  subscribeTimer.start = static_cast<int64_t>(now);
  state = kWaitPdfs;
  relayLevel = 1;
  subscribedFromCid = 0;
  delayType = 0;
  totalWaitMs = static_cast<uint16_t>(waitMs);
  subDownTag = 0;
  subSeq = 0;
  meShare.watchSubscribe = 0;

  search_info info;
  search_peer_readys_info(tsIdx, info, lastSourceCid, true);
  const uint32_t n = info.counted;
  CPeerConnBase* c = conn();
  const bool recordLevel = (c != nullptr ? c->runSeconds() : 0) > 18 && n >= 5;
  uint32_t k, slack;
  rankLimits(n, k, slack, true);
  pdfsCount = info.announcers;
  readyCommon = info.holders;
  readyServer = info.upHolders;
  // At most three holders are asked for before the wait ends. Six peers at 50 percent give k = 2,
  // so two holders are enough.
  readyThreshold = static_cast<uint8_t>(std::min<uint32_t>(k, 3));
  aboveCount = info.above;

  // The peers above all speak a protocol too old for subscribing. Type 0 and kWaitPdfs remain, and
  // the wait ends through enough holders or the total time.
  if (aboveCount > 0 && info.newer == 0 && downNums > 0) return 0;
  // Has to come before the test for `aboveCount`, which is also 0 here and would make this node
  // the best placed among nobody.
  if (n == 0) {
    delayType = kTypeNoCommon;
    state = kDecided;
    return delayType;
  }
  if (aboveCount == 0) {
    delayType = kTypeBest;
    state = kDecided;
    if (recordLevel) set_latest_block_level(0);
    return delayType;
  }
  if (info.newer > 0) {
    uint8_t level;
    if (aboveCount <= k) {
      delayType = kTypeSubscribe;
      state = kWaitPdfs;
      // A subscription gets half the time, leaving the rest for an ordinary download. With waitMs
      // 4000 and two peers above, the total is 2000 and requests start after 400 ms at the latest.
      totalWaitMs = static_cast<uint16_t>(waitMs / 2);
      const uint32_t stagger = (uint32_t(aboveCount) - 1) * 100 + 300;
      // The lower limit of 1000 on waitMs keeps this subtraction from wrapping: half is at least
      // 500, so at least 200 remains. With waitMs 1000 and four peers above, the stagger of 600
      // exceeds 500 and 200 is used.
      retryMs = static_cast<uint16_t>(waitMs / 2 < stagger ? waitMs / 2 - 300 : stagger);
      level = 0;
    } else {
      // Too many peers rank above to subscribe, so the type stays 0 and this node waits for
      // holders. The level here is only recorded for the net level.
      level = slack > 0 && k > 0 && aboveCount + slack >= n ? 2 : 1;
    }
    if (recordLevel) set_latest_block_level(level);
  }
  // A segment other than the newest announced one is downloaded at once if enough peers hold it;
  // otherwise its waits are cut to 300 and 100 ms, replacing those set above.
  if (tsIdx != notifyIdx()) {
    if (readyCommon > 0 && readyThreshold <= readyCommon) {
      delayType = kTypeNow;
      return delayType;
    }
    totalWaitMs = 300;
    retryMs = 100;
  }
  // The last source has already announced this segment, so it is asked without waiting for the
  // other notices.
  if (delayType == kTypeSubscribe && info.preferred != nullptr) {
    state = kRequested;
    retryMs = 300;
    info.preferred->subState = PeerLiveSharing::SUB_REQUESTED;
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,check-delay-type.begin to subscribe(Pre).tsIdx:%u,level:%u,%s", tsIdx,
                        relayLevel, info.preferred->getPeer()->getAccountIdForLog());
    sendSyncReq(info.preferred->getPeer(), tsIdx);
  }
  return delayType;
}

uint32_t CLivePeerNotify::selectPeer(uint32_t tsIdx, uint32_t type, Peer** peers, uint32_t* outType,
                                     uint32_t& waitMs, const uint8_t* hash, uint32_t downNums, uint32_t) {
  if (peers == nullptr) return 0;
  if (type == 4) {
    // A DRM init: a server peer only.
    for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
      Peer* p = node->share->getPeer();
      if (p != nullptr && p->kind != Peer::kKindCommon && p->connectId != 0) {
        peers[0] = p;
        return 1;
      }
    }
    return 0;
  }
  const uint8_t dt = getDelayType(tsIdx, downNums, waitMs, hash);
  // waitMs goes in as the time allowed and comes out as the milliseconds since this segment's
  // decision began.
  waitMs = tsIdx == curTs ? static_cast<uint32_t>(qz_clock() - decisionStartMs) : 0;
  if (dt == 0 || dt == kTypeSubscribe) {
    // With no peers returned, *outType is 1 for an open decision and 4 for a subscription. The 4
    // also stands for the best-placed type below, but there the peer count is above 0.
    if (outType != nullptr) *outType = dt + 1u;
    return 0;
  }
  uint32_t n = searchTs(tsIdx, peers, nullptr);
  if (n == 0) {
    // A 0 here tells that the type was settled but no usable holder was found.
    if (outType != nullptr) *outType = 0;
    QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,find no peer,type:%u,tsIdx:%u,dfs:%ums", name(), dt, tsIdx, waitMs);
    return 0;
  }
  if (ME_BK_STATE* bk = meShare.getDowningBk(tsIdx, false)) {
    bk->deliveryType = dt;
    bk->level = relayLevel;
  }
  if (outType != nullptr) *outType = dt;
  // Announced only after a source was found, so that peers are not made to wait for a node that
  // cannot start.
  if (dt == kTypeBest) notifyPeersPDFSMsg(tsIdx, hash);
  // getDelayTypeCheck can answer "now" for a segment in kArrived without changing the state; it is
  // settled here once there are peers.
  if (state <= kArrived) state = kDecided;
  return n;
}

// ---- PDFS notices ----

bool CLivePeerNotify::sendSubsMsg(Peer* peer, unsigned char* buf, uint32_t len, uint32_t type) {
  ICommBase* comm = m_task != nullptr ? m_task->getCommCtrl() : nullptr;
  qz_sock_addr* to = peer != nullptr ? peer->find_valid_addrs() : nullptr;
  // A null peer gives a null address, so the test stops before reading addrCount. A crafted length
  // of 0 is refused as well.
  if (comm == nullptr || buf == nullptr || len == 0 || to == nullptr || peer->addrCount == 0) return false;
  return comm->sendmsg_to(buf, static_cast<int>(len), &to[0], Msg::PROTOCOL_ID, type, peer->kind != Peer::kKindCommon,
                          false) == static_cast<int>(len);
}

template <typename Craft>
void CLivePeerNotify::sendWith(Peer* peer, uint32_t type, Craft craft) {
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  // Checked before craft runs, since the builders use m_task and the peer without tests of their
  // own. The send result is dropped; notices, requests and confirmations are repeated by the 100
  // ms pass.
  if (buf == nullptr || peer == nullptr) return;
  sendSubsMsg(peer, buf, craft(buf, cap), type);
}

void CLivePeerNotify::sendPDFSNotify(Peer* peer, uint32_t tsIdx, const uint8_t* hash) {
  sendWith(peer, Msg::MsgPDFSNotify::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::MsgPDFSNotify::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, peer->nextMsgSeq(), 2,
                                     tsIdx, hash != nullptr ? hash : curHash, meShare.getDFSeederTs(),
                                     meShare.getDFSeederUsedMs(), peer->playIndex, relayLevel, delayType, 0);
  });
}

void CLivePeerNotify::notifyPeersPDFSMsg(uint32_t tsIdx, const uint8_t* hash) {
  constexpr uint8_t kAnswered =
      PeerLiveSharing::markHolds | PeerLiveSharing::markAcked | PeerLiveSharing::markAnnounced;
  for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
    PeerLiveSharing* rec = node->share;
    if (!linked(rec) || rec->getPeer()->kind != Peer::kKindCommon) continue;
    // The record is made with the first notice: the 100 ms pass resends to the records that
    // have no answer yet, so a lost notice is resent too.
    const PDFS_STATE* ps = rec->get_pdfs_state(tsIdx, true);
    if ((ps->marks & kAnswered) == 0) sendPDFSNotify(rec->getPeer(), tsIdx, hash);
  }
  meShare.watchSubscribe = 1;
}

void CLivePeerNotify::ProcPDFSNotifyMsg(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::MsgPDFSNotify::Fields f;
  if (!Msg::MsgPDFSNotify::parse(data, len, f)) return;
  Peer* p = rec->getPeer();
  const uint64_t now = qz_clock();
  rec->updatePDFS(f.tsIdx, f.fromType, f.rtt);
  // This figure is the speed input of getWeight, so a notice can change the sender's rank in the
  // next search.
  p->speedFigure = f.DFSUsedMs;
  const uint32_t askTs = Msg::parse_ask_timeStamp(data);
  // The answer goes out for any segment and for repeated notices too, because a lost answer makes
  // the sender repeat its notice.
  sendWith(p, Msg::MsgPDFSNotifyAck::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::MsgPDFSNotifyAck::craft(buf, cap, m_task->getConnectId(), p->remoteCertifyCode, p->nextMsgSeq(),
                                        f.tsIdx, 0, p->playIndex, askTs);
  });
  PDFS_STATE* ps = rec->get_pdfs_state(f.tsIdx, true);
  // A repeated notice must not raise pdfsCount again, or requests would start before all the peers
  // above had announced.
  const bool fresh = (ps->marks & PeerLiveSharing::markAnnounced) == 0;
  ps->level = f.rtt;
  ps->fromType = f.fromType;
  ps->marks |= PeerLiveSharing::markAnnounced;
  if (f.tsIdx != curTs || (delayType != kTypeSubscribe && delayType != kTypeBest)) return;
  if (fresh) inc_sat(pdfsCount);
  // A new notice from a peer that refused earlier makes it eligible for a request again.
  if (rec->subState == PeerLiveSharing::SUB_REFUSED) rec->subState = PeerLiveSharing::SUB_NONE;
  if (state == kWaitPdfs) {
    if (isCanStartSubscribe(now)) {
      state = kRequested;
      lastSubscribeMs = now;
      retryMs = 300;
      rec->subState = PeerLiveSharing::SUB_REQUESTED;
      subScribeTs(curTs, curHash);
    } else if (p->connectId == lastSourceCid) {
      state = kRequested;
      retryMs = 300;
      rec->subState = PeerLiveSharing::SUB_REQUESTED;
      sendSyncReq(p, curTs);
    }
  } else if (state == kRequested && rec->subState == PeerLiveSharing::SUB_NONE) {
    rec->subState = PeerLiveSharing::SUB_REQUESTED;
    sendSyncReq(p, curTs);
  }
}

void CLivePeerNotify::ProcPDFSNotifyAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::MsgPDFSNotifyAck::Fields f;
  if (!Msg::MsgPDFSNotifyAck::parse(data, len, f)) return;
  // This mark stops the 100 ms pass from repeating the notice to this peer.
  rec->get_pdfs_state(f.tsIdx, true)->marks |= PeerLiveSharing::markAcked;
}

bool CLivePeerNotify::isCanStartSubscribe(uint64_t now) {
  // With two peers above, the first notice leaves the node waiting until retryMs has run out,
  // while the second starts the requests at once. aboveCount is fixed at the decision.
  if (pdfsCount >= aboveCount) return true;
  if (retryMs == 0) {
    subscribeTimer.start = static_cast<int64_t>(now);
    return true;
  }
  return subscribeTimer.timeout(retryMs, static_cast<int64_t>(now));
}

void CLivePeerNotify::subScribeTs(uint32_t tsIdx, const uint8_t*) {
  for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
    PeerLiveSharing* rec = node->share;
    if (!valid(rec)) continue;
    Peer* p = rec->getPeer();
    // Peers that refused and peers whose protocol is too old for the handshake are passed over.
    // All the others that announced are asked together, and the first acceptance wins in
    // ProcSyncReqAck.
    if (p->kind != Peer::kKindCommon || rec->subState == PeerLiveSharing::SUB_REFUSED ||
        p->protocolVersion <= kSubscribeProtocol) {
      continue;
    }
    const PDFS_STATE* ps = rec->get_pdfs_state(tsIdx, false);
    if (ps == nullptr || (ps->marks & PeerLiveSharing::markAnnounced) == 0) continue;
    rec->subState = PeerLiveSharing::SUB_REQUESTED;
    sendSyncReq(p, tsIdx);
  }
  lastSubscribeMs = qz_clock();
}

// ---- subscription messages ----

void CLivePeerNotify::sendSyncReq(Peer* peer, uint32_t tsIdx) {
  // The request carries curHash whatever index is passed, so tsIdx has to be the current segment.
  sendWith(peer, Msg::CPsSyncSubsReq::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::CPsSyncSubsReq::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, peer->nextMsgSeq(),
                                      curHash, tsIdx, peer->playIndex);
  });
}

void CLivePeerNotify::sendSyncReqAck(Peer* peer, uint32_t tsIdx, uint32_t result, uint8_t rtt, uint8_t type,
                                     uint32_t askTs) {
  sendWith(peer, Msg::CPsSyncSubsReqAck::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::CPsSyncSubsReqAck::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode,
                                         peer->nextMsgSeq(), tsIdx, peer->playIndex, result, rtt, type, askTs);
  });
}

void CLivePeerNotify::sendSyncSure(Peer* peer, uint32_t tsIdx, uint32_t result) {
  // Carries subDownTag and subSeq as they are now; for an acceptance both have to be set before
  // the call.
  sendWith(peer, Msg::CPsSyncSubsSure::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::CPsSyncSubsSure::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, peer->nextMsgSeq(),
                                       tsIdx, subDownTag, subSeq, peer->playIndex, result);
  });
}

void CLivePeerNotify::sendSyncSureAck(Peer* peer, uint32_t tsIdx, uint32_t result) {
  sendWith(peer, Msg::CPsSyncSubsSureAck::TYPE, [&](unsigned char* buf, uint32_t cap) {
    return Msg::CPsSyncSubsSureAck::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode,
                                          peer->nextMsgSeq(), tsIdx, peer->playIndex, result);
  });
}

// Subscriber side: the segment's holder answered a request.
void CLivePeerNotify::ProcSyncReqAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::CPsSyncSubsReqAck::Fields f;
  if (!Msg::CPsSyncSubsReqAck::parse(data, len, f)) return;
  Peer* p = rec->getPeer();
  // A refusal is noted for any segment index, and frees the source slot if this peer held it.
  if (f.result != 0) {
    if (subscribedFromCid == p->connectId) subscribedFromCid = 0;
    rec->subState = PeerLiveSharing::SUB_REFUSED;
    if (PDFS_STATE* ps = rec->get_pdfs_state(f.tsIdx, false)) ps->marks |= PeerLiveSharing::markRefused;
    return;
  }
  if (f.tsIdx != curTs || delayType != kTypeSubscribe) return;
  uint32_t sure;
  if (state == kRequested) {
    // Taken before the subscription starts, so that the confirmation can carry the number to the
    // holder.
    subSeq = p->nextMsgSeq();
    // One level below the holder: a holder at level 1 makes this node level 2, capped at 255.
    relayLevel = static_cast<uint8_t>(std::min<uint32_t>(f.rtt + 1u, 0xFF));
    const uint32_t ms = static_cast<uint32_t>(qz_clock() - meShare.lastNotifyMs);
    // A tag left from a confirmation that was denied means the download already exists, so the new
    // source is added to it instead of starting a second one.
    uint32_t tag = subDownTag != 0 ? addSubscribeBk(f.tsIdx, subDownTag, relayLevel, ms, p)
                                   : startSubscribeBk(f.tsIdx, 0, relayLevel, ms, p);
    if (tag != 0) {
      subDownTag = tag;
      if (ME_BK_STATE* bk = meShare.getDowningBk(f.tsIdx, false)) {
        bk->deliveryType = kTypeSubscribe;
        bk->level = relayLevel;
        bk->subState = 0;
      }
      subscribedFromCid = p->connectId;
      state = kConfirming;
      rec->subState = PeerLiveSharing::SUB_CONFIRMING;
      subscribeTimer.start = static_cast<int64_t>(qz_clock());
      sure = 0;
    } else {
      CSysLogSync::static_syslog_to_server(
          1, "[%s] LivePeerNotify,subscribe,recv SubsReqAck,failed to start!tsIdx:%u,type:%u,downTag:%u", name(),
          f.tsIdx, delayType, tag);
      subscribedFromCid = 0;
      // No download could be started: the type falls back to 2, and the peer is told with result 4
      // so that it frees its record.
      state = kWaitPdfs;
      delayType = kTypeNow;
      sure = 4;
    }
  } else {
    // A repeated answer from the chosen source needs nothing, as the 100 ms pass repeats the
    // confirmation. Any other peer that accepted gets result 2, which makes its ProcSyncSure
    // release the claim.
    if (p->connectId == subscribedFromCid) return;
    sure = 2;
  }
  sendSyncSure(p, f.tsIdx, sure);
}

void CLivePeerNotify::ProcSyncSureAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::CPsSyncSubsSureAck::Fields f;
  if (!Msg::CPsSyncSubsSureAck::parse(data, len, f) || f.tsIdx != curTs) return;
  Peer* p = rec->getPeer();
  if (p->connectId != subscribedFromCid) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,subscribe,recv SubsSureAck,not same peer!tsIdx:%u,result:%u,%llx,%llx",
                        f.tsIdx, f.result, ull(p->connectId), ull(subscribedFromCid));
    return;
  }
  if (delayType != kTypeSubscribe || state != kConfirming) return;
  // The chosen peer withdrew. It is marked refused before the new round so that subScribeTs skips
  // it, and subDownTag stays so that the next source joins the same download.
  if (f.result != 0) {
    rec->subState = PeerLiveSharing::SUB_REFUSED;
    state = kRequested;
    subscribedFromCid = 0;
    CSysLogSync::static_syslog_to_server(3, "[%s] subscribe,recv sureAck-deny!ts:%u,type:%u,tag:%u", name(), f.tsIdx,
                                         delayType, subDownTag);
    subScribeTs(curTs, curHash);
    return;
  }
  // From here servingRecord accepts requests, so this node can have a subscriber of its own for
  // the segment.
  state = kDecided;
  rec->subState = PeerLiveSharing::SUB_SUBSCRIBED;
  lastSourceCid = subscribedFromCid;
  subscribeTimer.start = static_cast<int64_t>(qz_clock());
  if (ME_BK_STATE* bk = meShare.getDowningBk(f.tsIdx, false)) {
    bk->level = relayLevel;
    bk->deliveryType = delayType;
    bk->subscriber = 0;
  }
  // This node now relays the segment.
  notifyPeersPDFSMsg(f.tsIdx, curHash);
  QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,subscribe,recv SubsSureAck,success to bk,tsIdx:%u,downTag:%u,%s", f.tsIdx,
                      subDownTag, p->getAccountIdForLog());
}

uint32_t CLivePeerNotify::startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint8_t level, uint32_t ms, Peer* peer) {
  ILiveDownEngine* down = live_down_engine(m_task);
  if (down == nullptr || peer == nullptr) return 0;
  Peer* found[8] = {nullptr};
  // The confirmed peer is excluded from the search because it is placed first in the list. At most
  // seven others follow, so the ninth entry stays null.
  uint32_t n = searchTs(tsIdx, found, getPeerSharePtr(peer));
  Peer* list[9] = {nullptr};
  list[0] = peer;
  for (uint32_t i = 0; i < n && i < 7; ++i) list[1 + i] = found[i];
  return down->SubscribeBk(tsIdx, tag, level, ms, list);
}

uint32_t CLivePeerNotify::addSubscribeBk(uint32_t tsIdx, uint32_t tag, uint8_t level, uint32_t ms, Peer* peer) {
  ILiveDownEngine* down = live_down_engine(m_task);
  if (down != nullptr && down->isHeadTs(tsIdx)) return startSubscribeBk(tsIdx, tag, level, ms, peer);
  CLivePTPClient* client = liveClient();
  return client != nullptr ? client->addSubscribeBk(tsIdx, tag, level, ms, peer) : 0;
}

bool CLivePeerNotify::notifySubscriber(uint32_t tsIdx, uint32_t downTag, uint32_t msgSeq, uint32_t askTs,
                                       Peer* peer) {
  CLivePTPServer* server = liveServer();
  return server != nullptr && server->notifySubscriber(tsIdx, downTag, msgSeq, askTs, peer);
}

void CLivePeerNotify::notify_client_ready(uint32_t tsIdx, uint8_t type, uint64_t cid) {
  if (tsIdx != curTs) return;
  // A mismatch is only logged; the values of the notice are taken over all the same.
  if (state > kDecided || type != delayType) {
    CSysLogSync::static_syslog_to_server(4, "[%s] subscribe,recv ready,but state is not ok!ts:%u,type:[%u,%u],state:%u,%llx,%llx",
                                         name(), tsIdx, type, delayType, state, ull(cid), ull(subscribedFromCid));
  }
  delayType = type;
  ME_BK_STATE* bk = meShare.getDowningBk(tsIdx, false);
  if (bk != nullptr) bk->deliveryType = type;
  // Covers types 3 and 4, the two that may serve subscribers. The other types forget the source,
  // so the next segment has no preferred peer.
  if (type >= kTypeSubscribe) {
    subscribeTimer.start = static_cast<int64_t>(qz_clock());
    if (bk != nullptr) {
      bk->level = relayLevel;
      // A peer's claim on the record stands: the best placed announced the segment before its
      // first piece came, so a claim may be older than this notice, and a claim without its
      // claimant would refuse every subscriber of the segment for good.
      if (bk->subState == 0) bk->subscriber = 0;
    }
    subscribedFromCid = lastSourceCid = cid;
    notifyPeersPDFSMsg(tsIdx, curHash);
  } else {
    subscribedFromCid = lastSourceCid = 0;
  }
  state = kDecided;
}

// Serving side: a peer wants this node to push a segment it downloads or relays.
ME_BK_STATE* CLivePeerNotify::servingRecord(uint32_t tsIdx, uint32_t& result) {
  ME_BK_STATE* bk = meShare.getDowningBk(tsIdx, false);
  // The refusal code is set in advance and is still 2 when a record is returned, so the caller has
  // to overwrite it once it accepts.
  result = bk == nullptr ? 1 : 2;
  // Only a segment this node decided to download (or relay) for others is served.
  if (bk == nullptr || (delayType != kTypeSubscribe && delayType != kTypeBest) || state != kDecided) return nullptr;
  return bk;
}

void CLivePeerNotify::ProcSyncReq(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::CPsSyncSubsReq::Fields f;
  if (!Msg::CPsSyncSubsReq::parse(data, len, f)) return;
  Peer* p = rec->getPeer();
  uint32_t result;
  if (ME_BK_STATE* bk = servingRecord(f.tsIdx, result)) {
    // A segment has one subscriber at a time and the first to ask gets it. Another peer's request
    // leaves result at 2 and is refused.
    if (bk->subState == 0) {
      bk->subscriber = p->connectId;
      bk->subState = MeLiveSharing::kSubAccepted;
      bk->deadline = qz_clock();
      meShare.watchSubscribe = 1;
      result = 0;
    } else if (bk->subscriber == p->connectId) {
      bk->deadline = qz_clock();
      result = 0;
    }
  }
  // Looked up again because servingRecord returns null for a record that exists but may not be
  // served; a refusal reports its level and type too.
  const ME_BK_STATE* held = meShare.getDowningBk(f.tsIdx, false);
  sendSyncReqAck(p, f.tsIdx, result, held != nullptr ? held->level : 0, held != nullptr ? held->deliveryType : 0,
                 Msg::parse_ask_timeStamp(data));
}

void CLivePeerNotify::ProcSyncSure(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::CPsSyncSubsSure::Fields f;
  if (!Msg::CPsSyncSubsSure::parse(data, len, f)) return;
  Peer* p = rec->getPeer();
  uint32_t result;
  if (ME_BK_STATE* bk = servingRecord(f.tsIdx, result)) {
    // A claim that was released in the meantime is taken up again by this confirmation.
    if (bk->subscriber == 0) bk->subscriber = p->connectId;
    if (bk->subscriber != p->connectId) {
      result = 3;
    } else if (f.result != 0) {
      // The subscriber could not take it: the record is free again, nothing is answered.
      bk->subscriber = 0;
      bk->subState = 0;
      return;
    } else if (bk->subState == MeLiveSharing::kSubServed) {
      result = 0;
    } else {
      // If the server part cannot take the subscriber, no answer is sent and the record stays
      // unserved, so the confirmation that the subscriber repeats gives another try.
      if (!notifySubscriber(f.tsIdx, f.downTag, f.downMsgSeq, Msg::parse_ask_timeStamp(data), p)) return;
      bk->subState = MeLiveSharing::kSubServed;
      bk->deadline = qz_clock();
      result = 0;
    }
  }
  sendSyncSureAck(p, f.tsIdx, result);
}

// ---- every 100 ms ----

void CLivePeerNotify::check_cond_in_wait(uint64_t now) {
  if (delayType == kTypeSubscribe) {
    // The state moves on even if no peer has announced yet; ProcPDFSNotifyMsg then asks each one
    // as its notice comes in.
    if (isCanStartSubscribe(now)) {
      state = kRequested;
      retryMs = 300;
      subScribeTs(curTs, curHash);
    }
  } else if (readyCommon > 0 && readyThreshold <= readyCommon) {
    cancelDownTypeToReady("100ms-check");
  }
}

void CLivePeerNotify::ProcTimer_100ms(uint64_t now) {
  // Runs before the returns below, as claims on served segments need watching whatever the state
  // of the current decision. The total wait is not tested in this pass; selectPeer does that
  // through getDelayTypeCheck.
  if (meShare.watchSubscribe != 0) meShare.check_subscribe(now);
  if (state <= kArrived || curTs == 0 || m_stopped != 0) return;
  if (state == kWaitPdfs) {
    check_cond_in_wait(now);
    return;
  }
  if (delayType != kTypeSubscribe && delayType != kTypeBest) return;
  constexpr uint8_t kAnswered = PeerLiveSharing::markAcked | PeerLiveSharing::markAnnounced;
  for (PeerShareNode* node = peerShares.front(); node != nullptr; node = peerShares.next(node)) {
    PeerLiveSharing* rec = node->share;
    if (!linked(rec) || rec->getPeer()->kind != Peer::kKindCommon) continue;
    const PDFS_STATE* ps = rec->get_pdfs_state(curTs, false);
    // Without a record no notice has passed between the two nodes for this segment, and a holder
    // needs no more messages about it.
    if (ps == nullptr || (ps->marks & PeerLiveSharing::markHolds) != 0) continue;
    Peer* p = rec->getPeer();
    // Each state repeats its own message until the peer answers: the notice once decided, the
    // request while requested, the confirmation while confirming.
    if (state == kDecided && (ps->marks & kAnswered) == 0) {
      sendPDFSNotify(p, curTs, curHash);
    } else if (state == kRequested && rec->subState == PeerLiveSharing::SUB_REQUESTED) {
      sendSyncReq(p, curTs);
    } else if (state == kConfirming && rec->subState == PeerLiveSharing::SUB_CONFIRMING) {
      sendSyncSure(p, curTs, 0);
    }
  }
}
