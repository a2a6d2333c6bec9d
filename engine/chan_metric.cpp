/*
 * Holds a channel's figures together with its peer list, kept as raw items in a vector and
 * searched one by one. Peer pointers handed out point into that vector, so they must not be kept
 * across reset().
 */
#include "engine/chan_metric.h"

namespace {
constexpr int kPeerItemSize = sizeof(PMData);
constexpr int kPeerGrowStep = 16;
}  // namespace

int compareForFindPeer(const PMData* a, uint64_t peerId) {
  return a->peerId == peerId ? 0 : 1;
}

CChanMetric::CChanMetric(int n)
    : ChanMetricMain(),
      ChanMetricPeriod(),
      peers(kPeerItemSize, static_cast<uint16_t>(n > 0 ? n : 0), kPeerGrowStep),
      serverDesc(nullptr),
      ltsRecords(),
      liveBlock(nullptr),
      vodBlock(nullptr) {
  // With n of 0 or less the list instead grows in steps of 16.
  if (n > 0) peers.fixed = 1;
}

CChanMetric::~CChanMetric() {
  peers.clear(0);
}

void CChanMetric::reset() {
  // Assigning through the base reference clears the period figures alone; the main part, segment
  // records and block pointers survive.
  ChanMetricPeriod& period = *this;
  period = ChanMetricPeriod();
  peers.clear(-1);
}

PMData* CChanMetric::getPeer(uint64_t peerId) {
  for (int i = 0; i < peerCount(); ++i) {
    PMData* p = const_cast<PMData*>(peerAt(i));
    if (compareForFindPeer(p, peerId) == 0) return p;
  }
  return nullptr;
}

PMData* CChanMetric::addPeer(const PMData& peer) {
  if (!peers.append(&peer)) return nullptr;
  return static_cast<PMData*>(peers.at(peers.count - 1u));
}

int CChanMetric::peerCount() const {
  return peers.count;
}

const PMData* CChanMetric::peerAt(int i) const {
  // Without this check the cast would turn -1 into 4294967295.
  if (i < 0) return nullptr;
  return static_cast<const PMData*>(peers.at(static_cast<uint32_t>(i)));
}
