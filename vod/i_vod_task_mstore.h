// What a VOD channel task asks of its memory storage (CVodMStorage behind it): its
// IResStorage face, the block loads from the disk cache, the close, and its parts of the
// metric record and the remote-log line. The loaded blocks come back to the task.
#pragma once

#include <cstdint>

#include "engine/i_res_storage.h"

class CChanMetric;
class IChanTask;
class CVodChanTask;
class qz_select_reactor;

class IVodTaskMStore {
 public:
  virtual ~IVodTaskMStore() = default;
  // 0, or non-zero when it cannot work.
  virtual int initialize(qz_select_reactor* reactor, CVodChanTask* task) = 0;
  virtual IResStorage* resStorage() = 0;
  // Asks for block n; a block in memory is reported at once through notify_file_loaded.
  virtual int loadBlock(uint32_t n) = 0;
  virtual uint32_t getResNums() = 0;
  virtual void close(bool force) = 0;
  virtual uint32_t freeMemory() = 0;
  virtual void getChanMetric(CChanMetric& metric) = 0;
  virtual uint32_t build_logsrv_log(char* buf, uint32_t size) = 0;
};
