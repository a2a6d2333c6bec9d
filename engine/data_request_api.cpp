// The flat API's request of VOD data by byte offset: handed to the VOD manager through the
// work-mode dispatch.
#include "engine/chan_api.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/log.h"

extern "C" {

int requestData(int chan, uint64_t offset) {
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()requestData chanId < 0", __LINE__, __FUNCTION__);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(3, "L:%d %s()requestData chanId<==%d, offset<==%llu", __LINE__, __FUNCTION__, chan,
                      static_cast<unsigned long long>(offset));
  return request_chan_data(chan, offset);
}

}  // extern "C"
