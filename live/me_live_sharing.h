// What this node knows about its own sharing on one live channel: the newest index it
// accepted, the last segment it took from a server peer and how fast, the (at most two)
// segments it is downloading with the subscriber served from each, and the last five
// segments it stored. Plain bookkeeping for the live peer notify, which owns one per
// channel; it sends nothing and keeps no timer. Main reactor thread only.
#pragma once

#include <cstdint>

// One segment being downloaded, and the peer subscribed to it.
struct ME_BK_STATE {
  uint32_t tsIdx;  // 0: free
  uint8_t subState;  // 0 none, 6 a subscriber's request was accepted, 3 confirmed and served
  uint8_t level;  // relay level
  uint8_t deliveryType;
  uint64_t subscriber;  // connect id
  uint64_t deadline;  // ms of the last subscriber activity
};

// One locally stored segment.
struct LiveReadyTs {
  uint32_t tsIdx;
  uint8_t hash[20];
};

class MeLiveSharing {
 public:
  static constexpr int kRing = 5;
  static constexpr uint32_t kDefaultSpeed = 6000;  // bytes per ms
  static constexpr uint64_t kSubscribeLapseMs = 300;
  // Subscriber states.
  static constexpr uint8_t kSubAccepted = 6;
  static constexpr uint8_t kSubServed = 3;

  MeLiveSharing();
  virtual ~MeLiveSharing();

  // True (and the index is kept, stamped now) when `idx` is newer than the kept one.
  bool setNotifyM3U8Idx(uint32_t idx, int* restart);
  void updateSelfDFSData(uint32_t tsIdx, uint32_t speed);
  uint32_t getDFSeederTs() const { return dfsTs; }
  uint32_t getDFSeederUsedMs() const { return dfsSpeed; }
  // Keeps the stored segment (the oldest of five drops out) and ends its download record.
  void putLocalTs(uint32_t tsIdx, const uint8_t* hash20);
  // False when nothing is kept or `tsIdx` is newer than the newest kept; else whether kept.
  bool haveTs(uint32_t tsIdx) const;
  uint32_t size() const { return readyCount; }
  const LiveReadyTs* ready(uint32_t i) const { return i < readyCount ? &readyRing[i] : nullptr; }
  bool isDowning(uint32_t tsIdx) const;
  // The record of `tsIdx` (bkA first). With `create` a missing one is made: a free record
  // takes it, else bkA's segment moves to bkB (dropping bkB's) and bkA takes it.
  ME_BK_STATE* getDowningBk(uint32_t tsIdx, bool create);
  // The download engine started a segment.
  void onStartBk(uint32_t tsIdx) { getDowningBk(tsIdx, true); }
  // Clears the record of the segment, if any.
  void onStopBk(uint32_t tsIdx);
  // Drops accepted subscribers that stayed silent for 300 ms; clears watchSubscribe once
  // no record waits for a confirmation.
  void check_subscribe(uint64_t now);
  void onSwitchStream();
  // Compares the leading 32-bit words of two ring entries; 0 when equal.
  static int compare_for_find(const void* key, const void* element);

  uint64_t lastNotifyMs;
  uint32_t notifyIdx;
  uint32_t dfsTs;
  uint32_t dfsSpeed;
  uint8_t watchSubscribe;
  ME_BK_STATE bkA;
  ME_BK_STATE bkB;

 private:
  static bool waitsForConfirmation(const ME_BK_STATE& r) {
    return r.tsIdx != 0 && r.subState != 0 && r.subState != kSubServed;
  }

  LiveReadyTs readyRing[kRing];  // oldest first
  uint32_t readyCount;
};
