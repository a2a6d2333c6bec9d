// The flat API's live start and channel control: start, stop, update and query a
// channel through the work-mode dispatch.
#include <atomic>

#include "engine/api_log.h"
#include "engine/chan_api.h"
#include "engine/chan_reciever.h"
#include "engine/engine_api.h"
#include "engine/i_index_maps.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_redact.h"
#include "runtime/string_utils.h"
#include "runtime/url_parser.h"

namespace {

// Atomic because the maker may be installed on one thread while another starts a channel. While it
// is null, host channels start without a receiver.
std::atomic<qz_front_receiver_maker> g_liveFrontMaker{nullptr};

constexpr int kReceiverForHost = 1;
constexpr int kNoChanKey = -89;

}  // namespace

void qz_set_live_front_receiver_maker(qz_front_receiver_maker maker) { g_liveFrontMaker.store(maker); }

void delete_receiver(ChanReciever* reader) { delete reader; }

int proc_start_chan_cmd(const char* initAttr, const char* startParams) {
  int len = 0;
  const char* chan = url_parser::get_attribute_value(startParams, "chan", false, &len, '&');
  if (chan == nullptr) {
    // The parameters may carry tokens: only their redacted form is logged.
    API_ERR(1, "engine you must input the chan_id:%s", qz_redact_secrets(startParams).c_str());
    return kNoChanKey;
  }
  // Copied by length, because the value is followed by the rest of the parameters rather than by a
  // terminator.
  std::string chanText(chan, static_cast<size_t>(len));
  int maskLen = 0;
  const char* mask = url_parser::get_attribute_value(startParams, "mask", false, &maskLen, '&');
  // Applied before start_chan, so the value is set by the time the channel starts. A start without
  // "mask" leaves the earlier setting alone.
  if (mask != nullptr) {
    std::string maskText(mask, static_cast<size_t>(maskLen));
    uint64_t value = static_cast<uint64_t>(StringUtils::strtoul64(maskText.c_str(), 0));
    uint32_t low = static_cast<uint32_t>(value & 0xFFFFFFFFu);
    // Only the low 32 bits count. 4294967295 (all ones) passes 1 as the first argument; 5 passes 0
    // and 5.
    set_protocol_rand(low == 0xFFFFFFFFu ? 1 : 0, low);
  }
  int id = start_chan(initAttr, startParams);
  // Only 0 is logged here; negative results go back to the caller unchanged.
  if (id == 0) API_ERR(1, "engine fail to start chan:%s", chanText.c_str());
  return id;
}

extern "C" {

int startLiveChannel(const char* initAttr, const char* startParams, const char*, int recvType, CFrontReceiver* front) {
  API_LOG(3, "<-- engine startLiveChannel");
  engine_start_counter_next();
  API_LOG(3, "--> proc_start_chan_cmd");
  int id = proc_start_chan_cmd(initAttr, startParams);
  API_LOG(3, "<-- proc_start_chan_cmd completed:%d", id);
  // The results 0, -2 and -89 are not passed on: every start that yields no positive id ends in
  // the -1 below.
  if (id > 0) {
    // The lookup and the registration hold the engine lock together: a stop or a
    // same-key start on another thread cannot free the task in between.
    int found = use_chan_byid(id, [recvType, front](IChanTask* task) {
      // The callback returns 1 whether or not a receiver was attached, so a missing maker or a
      // refused registration does not fail the start.
      if (recvType != kReceiverForHost) return 1;
      qz_front_receiver_maker maker = g_liveFrontMaker.load();
      ChanReciever* receiver = maker != nullptr ? maker(front) : nullptr;
      // A result of 0 means the task did not take the receiver, so it still belongs to this
      // function and is deleted here. After any other result it must not be touched, as the
      // channel releases it.
      if (receiver != nullptr && task->register_reader(receiver) == 0) delete receiver;
      return 1;
    });
    // Not positive when the channel was already gone by the time of the lookup, for example
    // stopped by another thread; the start then reports -1.
    if (found > 0) {
      API_LOG(3, "<-- engine startLiveChannel completed");
      return id;
    }
  }
  API_ERR(1, "channMng getChannel failed.\n");
  return -1;
}

int stopChannel(int chan) {
  API_LOG(3, "engine stop channel<==%d", chan);
  // Ids of 0 or below are ignored, so the result of a failed start may be passed in; the answer is
  // 0 either way.
  if (chan > 0) {
    API_LOG(3, "<-- engine stop channel");
    stop_chan(chan, delete_receiver);
    // There may be no index maps at all, in which case nothing has to be forgotten.
    if (IIndexMaps* maps = IIndexMaps::instance()) maps->closeChannel(chan);
  }
  API_LOG(3, "engine stop channel==>%d", chan);
  return 0;
}

int updateChannel(int chan, const char* attributes) { return update_chan(chan, attributes); }

int setChannelState(const char* hash, int state, int value) {
  if (hash == nullptr) {
    API_ERR(1, "<-- engine set chan state: chanId is null");
    return -1;
  }
  API_LOG(3, "<-- setChannelState:%d,%d", state, value);
  return change_chan_state(hash, state, value);
}

char* getLocalChannels() { return get_local_channels(); }

char* getChannelM3u8(const char* hash) {
  if (hash == nullptr) {
    API_ERR(1, "<-- engine getChannelM3u8: chan hash is null");
    return nullptr;
  }
  // The text is passed through without a copy, so the caller owns it and frees it with free_ex.
  char* text = get_m3u8(hash);
  if (text == nullptr) API_ERR(1, "engine getChannelM3u8 return NULL hash<==%s", hash);
  return text;
}

}  // extern "C"
