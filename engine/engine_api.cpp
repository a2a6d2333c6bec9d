#include "engine/engine_api.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/api_log.h"
#include "engine/engine_os.h"
#include "engine/setting_table.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/builtin_keys.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"

namespace {

std::atomic<int> g_init_flag{0};
std::atomic<int> g_start_counter{0};
// Starts and stops from host threads, one at a time. Engine threads never wait for it:
// a stop holding it joins them.
std::mutex g_lifecycle;
// A stop asked for on an engine thread, running on a thread of its own.
std::atomic<bool> g_stop_pending{false};
std::mutex g_stopper_mutex;
pthread_t g_stopper;
bool g_stopper_joinable = false;

void stop_engine() {
  qz_system_down();
  g_init_flag.store(0);
}

void* stopper_main(void*) {
  {
    std::lock_guard<std::mutex> guard(g_lifecycle);
    if (g_init_flag.load() != 0) stop_engine();
    API_LOG(3, "<-- engine uninit completed");
  }
  g_stop_pending.store(false);
  return nullptr;
}

// Waits for a stop handed to its own thread; only host threads call this.
void join_stopper() {
  std::lock_guard<std::mutex> guard(g_stopper_mutex);
  if (!g_stopper_joinable) return;
  pthread_join(g_stopper, nullptr);
  g_stopper_joinable = false;
}

}  // namespace

int init(const char* path, const char* data) {
  API_LOG(3, "<-- engine init");
  if (qz_thread_is_engine_thread()) {
    // Never wait here: a stop in progress is joining this very thread.
    if (g_stop_pending.load() || g_init_flag.load() == 0) {
      API_ERR(1, "engine init refused: the engine is stopping and this is one of its threads");
      return kInitOnStoppingThread;
    }
    API_LOG(3, "<-- engine init completed");
    return 0;
  }
  join_stopper();
  std::lock_guard<std::mutex> guard(g_lifecycle);
  if (g_init_flag.load() == 0) {
    g_init_flag.store(1);
    qz_fill_engine_info();
    qz_set_service_entries(service_init, service_uninit);
    int result = qz_system_init(path, data, nullptr);
    if (result != 0) {
      // Nothing runs: the next call tries afresh instead of pretending success.
      g_init_flag.store(0);
      API_FATERR(0, "qz_system_init failed");
      return result;
    }
    int length = 0;
    API_LOG(3, "engInfo: %s", getEngineCompileInfo(length));
    API_LOG(3, "<-- qz_system_init completed");
  }
  API_LOG(3, "<-- engine init completed");
  return 0;
}

// A stop handed to its own thread already counts: the engine is going away.
int isInit() { return g_init_flag.load() != 0 && !g_stop_pending.load() ? 1 : 0; }

int uninit() {
  API_LOG(3, "<-- engine uninit");
  if (qz_thread_is_engine_thread()) {
    // The stop joins every engine thread, this one too: it runs on a thread of its own.
    if (g_stop_pending.exchange(true)) return 0;
    std::lock_guard<std::mutex> guard(g_stopper_mutex);
    if (g_stopper_joinable) {  // an earlier stopper that has finished (its flag is down)
      pthread_join(g_stopper, nullptr);
      g_stopper_joinable = false;
    }
    if (pthread_create(&g_stopper, nullptr, stopper_main, nullptr) != 0) {
      g_stop_pending.store(false);
      API_ERR(1, "engine uninit on an engine thread: no thread for the stop");
      return 0;
    }
    g_stopper_joinable = true;
    API_LOG(3, "<-- engine uninit handed to its own thread");
    return 0;
  }
  join_stopper();
  std::lock_guard<std::mutex> guard(g_lifecycle);
  if (g_init_flag.load() != 0) stop_engine();
  API_LOG(3, "<-- engine uninit completed");
  return 0;
}

int setParam(const char* text) {
  if (text) config_system(text);
  return 0;
}

int setNetworkState(int state, const char* localIp) {
  if (!localIp) {
    API_ERR(1, "<-- set network state: localIp is null");
    return -1;
  }
  if (!*localIp) {
    API_ERR(1, "<-- set network state: localIp is empty");
    return -1;
  }
  API_LOG(3, "state = %d localIp:%s", state, localIp);
  update_localIP(localIp, state);
  return 0;
}

void setRunningMode(int mode) {
  if (mode < 0) {
    API_ERR(1, "error mode:%d", mode);
    return;
  }
  API_LOG(3, "mode:%d", mode);
  update_running_mode(mode);
}

int setTransMask(int mask) {
  API_LOG(3, "TransMask = %d", mask);
  set_protocol_rand(mask == -1 ? 1 : 0, static_cast<uint32_t>(mask));
  return 0;
}

int setLog(int screen, int level) {
  API_LOG(3, "engine setLog:%d", screen & 0xff);
  set_print_screen_log(static_cast<uint32_t>(screen), static_cast<uint32_t>(level));
  return 0;
}

int flushLog() {
  API_LOG(3, "engine flushLog");
  return 0;
}

int getRand() { return qz_rand(); }

int setUpnpResult(int chan, const char* result) {
  API_LOG(3, "engine uPnP's result:chan:%d,%s", chan, result ? result : "");
  return notify_upnp_result(chan, result);
}

void notifyBuffering(int chan, int count, int ms) {
  API_LOG(3, "engine notifyBuffering:%d,times:%u,%ums", chan, static_cast<unsigned>(count),
          static_cast<unsigned>(ms));
  if (chan > 0) notify_chan_buffering(chan, count, ms);
}

void sendFrontLog(int chan, const char* text) {
  if (chan < 1) {
    API_ERR(1, "chanId is not correct");
    return;
  }
  if (!text) {
    API_ERR(1, "frontLog is NULL");
    return;
  }
  if (!*text) {
    API_ERR(1, "frontLog length is 0, chanId:%d", chan);
    return;
  }
  send_front_log(chan, text);
}

int getDownSpeed(int chan) {
  if (chan > 0) return get_down_speed(chan);
  API_ERR(1, "chanId:%d is not correct", chan);
  return 0;
}

const char* getConnectToPmAesKey() {
  thread_local std::string key;
  key = qz_get_pm_aes_key();
  return key.c_str();
}

int engine_start_counter_next() { return g_start_counter.fetch_add(1) + 1; }
