/*
 * Gives a channel task its starting state and keeps the metric lock as one atomic byte.
 */
#include "engine/i_chan_task.h"

#include <cstring>

#include "runtime/qz_time.h"

IChanTask::IChanTask(const unsigned char* hash, uint32_t chanId)
    : m_created(qz_clock()),
      m_connectId(0),
      m_chanId(chanId),
      m_closeState(0),
      m_closeTicks(0),
      m_metricLock(0),
      m_playing(0),
      m_active(1),
      m_attribute(0),
      m_quitReason(1),
      m_taskType(0),
      m_cdnMode(0),
      m_dcp(0),
      m_solutionType(0),
      m_downloadKind(1) {
  std::memset(m_shortName, 0, sizeof(m_shortName));
  // A null hash leaves 20 zero bytes.
  if (hash)
    std::memcpy(m_chanHash, hash, sizeof(m_chanHash));
  else
    std::memset(m_chanHash, 0, sizeof(m_chanHash));
}

IChanTask::~IChanTask() {}

uint64_t IChanTask::getConnectId() { return m_connectId; }

void IChanTask::onReciveIndex(unsigned char*, uint16_t, uint32_t) {}

bool IChanTask::tryLockMetric() {
  uint8_t expected = 0;
  // Does not wait: if the byte is already 2 the exchange fails and the result is false. Acquire
  // pairs with the release in unlockMetric, so the next holder sees the previous one's writes.
  return m_metricLock.compare_exchange_strong(expected, 2, std::memory_order_acquire);
}

void IChanTask::unlockMetric() { m_metricLock.store(0, std::memory_order_release); }
