// What the live P2P engine asks of its notify helper beyond CPeerNotifyBase: the 100 ms
// subscription work, the play levels, this node's own sharing record and its part of the
// log-server line. The live peer notify implements it beside CPeerNotifyBase; the engine
// finds it by a cross-cast and answers as without a helper when it is missing.
#pragma once

#include <cstdint>

class MeLiveSharing;

class ILivePeerNotify {
 public:
  virtual ~ILivePeerNotify() = default;
  // Every 100 ms, from the channel task through the engine.
  virtual void ProcTimer_100ms(uint64_t now) = 0;
  // The play level for the index numbered tsIdx: 0, 1 or 2.
  virtual uint8_t getPlayLevel(uint32_t tsIdx) = 0;
  // The play level a new channel starts with: 0, 1 or 2.
  virtual uint8_t getInitPlayLevel() = 0;
  // This node's own sharing record.
  virtual MeLiveSharing& meSharing() = 0;
  // The helper's part of the log-server line into buf (size bytes, NUL included); its length.
  virtual uint32_t build_logsrv_log(char* buf, uint32_t size) = 0;
};
