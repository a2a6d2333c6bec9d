#include "engine/engine_os.h"

#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "engine/i_live_net_pm.h"
#include "engine/i_vod_net_pm.h"
#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/engine_version.h"
#include "runtime/http_utils.h"
#include "runtime/log.h"
#include "runtime/qz_random.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"
#include "runtime/thin_http_client.h"
#include "runtime/thread_comm.h"
#include "runtime/thread_police.h"
#include "runtime/zlib_utils.h"

std::atomic<CEngineOS*> CEngineOS::s_instance{nullptr};
// The one engine object, made by the first start and kept for every later one.
std::atomic<CEngineOS*> CEngineOS::s_object{nullptr};

namespace {

std::atomic<uint16_t> g_http_port{0};
// The local server's port while it listens (low 16 bits), and kHttpStarting while it is
// on its way to listening.
std::atomic<uint32_t> g_http_listening{0};
constexpr uint32_t kHttpStarting = 1u << 16;
std::mutex g_start;  // starts and stops of the engine object

// Names the engine thread for the crash record and for /proc while it runs.
struct ThreadName {
  explicit ThreadName(const char* name) {
    pthread_setname_np(pthread_self(), name);
    register_thread_info(qz_thread_this(), name);
  }
  ~ThreadName() { unregister_thread_info(qz_thread_this()); }
};

void* mon_thread_func(void*) {
  ThreadName name("qz-monitor");
  CThreadPolice::instance()->run_loop();
  return nullptr;
}

void* public_work_thread_func(void*) {
  ThreadName name("qz-comm");
  CThreadComm::instance()->run_loop();
  return nullptr;
}

void* main_thread_func(void* engine) {
  ThreadName name("qz-main");
  static_cast<CEngineOS*>(engine)->work_loop();
  return nullptr;
}

}  // namespace

CEngineOS::CEngineOS() : m_mainThread(0), m_monThread(0), m_commThread(0) {}

CEngineOS::~CEngineOS() {
  m_mainThread = 0;
  m_monThread = 0;
  m_commThread = 0;
}

CEngineOS* CEngineOS::getInstance() {
  CEngineOS* engine = s_instance.load(std::memory_order_acquire);
  if (engine) return engine;
  std::lock_guard<std::mutex> guard(g_start);
  engine = s_instance.load(std::memory_order_acquire);
  if (engine) return engine;
  engine = s_object.load(std::memory_order_acquire);
  if (!engine) {
    engine = new CEngineOS();
    s_object.store(engine, std::memory_order_release);
  }
  if (!engine->start_work()) {
    engine->close();
    return nullptr;
  }
  // Published only now: a setting or channel call from another host thread never meets
  // a reactor or threads that are not up yet.
  s_instance.store(engine, std::memory_order_release);
  return engine;
}

int CEngineOS::releaseOS() {
  std::lock_guard<std::mutex> guard(g_start);
  CEngineOS* engine = s_instance.exchange(nullptr, std::memory_order_acq_rel);
  return engine ? engine->close() : 0;
}

qz_thread_t CEngineOS::start_work() {
  m_lock.initialize();
  CThreadPolice::instance()->open();
  start_mon_task();
  start_comm_task();
  start_http_task();
  m_reactor.open(400, 20, "main", &m_lock);
  m_mainThread = qz_thread_create(main_thread_func, this);
  return m_mainThread;
}

void CEngineOS::start_mon_task() {
  m_monThread = qz_thread_create(mon_thread_func, nullptr);
  if (!m_monThread) QZ_LOG_LEVEL_ERR(1, "CEngineOS::start_mon_task failed!");
}

void CEngineOS::start_comm_task() {
  CThreadComm* comm = CThreadComm::instance();
  comm->open();
  comm->schedule_timer(CAsyncJobMng::instance(), "commJob", 10);
  CSysLogSync* syslog = qz_singleton<CSysLogSync>::instance();
  syslog->start_work(31000);
  comm->schedule_timer(syslog, "sysLogSyn", 1000);
  m_commThread = qz_thread_create(public_work_thread_func, nullptr);
  if (!m_commThread) QZ_LOG_LEVEL_ERR(1, "CEngineOS::start_log_task failed!");
}

void CEngineOS::start_http_task() {
  if (g_http_port.load() == 0) {
    // Another caller may have set a port meanwhile: that one wins.
    uint16_t expected = 0;
    g_http_port.compare_exchange_strong(expected, qz_draw_http_port());
  }
  QZ_LOG_LEVEL_RECORD(3, "start http task, port:%d", g_http_port.load());
  CHttpUtils::initializeHttpUtils();
  http_client_initialze(1);
}

int CEngineOS::work_loop() { return m_reactor.run_reactor_event_loop(nullptr, nullptr); }

void CEngineOS::run_loop() {
  if (!m_mainThread) {
    QZ_LOG_LEVEL_FATERR(0, "CEngineOS::run_loop thread-null!");
    return;
  }
  qz_thread_resume(m_mainThread);
}

int CEngineOS::close() {
  // The channels go first, while every engine thread still runs: closing them may
  // need the monitor thread (receivers are released there) and the HTTP client.
  change_work_mode(0);
  qz_run_shutdown_hooks();
  if (m_mainThread) {
    m_reactor.end_reactor_event_loop();
    qz_thread_join(m_mainThread);
    m_mainThread = 0;
  }
  if (m_monThread) {
    CThreadPolice::instance()->close();
    qz_thread_join(m_monThread);
    m_monThread = 0;
  }
  CThreadPolice::destroy();
  if (m_commThread) {
    CThreadComm::instance()->close();
    qz_thread_join(m_commThread);
    m_commThread = 0;
  }
  // A job pushed from now on wakes no comm thread (one that never started kept its waker).
  if (CAsyncJobMng* jobs = qz_singleton<CAsyncJobMng>::peek()) jobs->set_timer_waker(nullptr);
  qz_singleton<CThreadComm>::destroy();
  // Jobs that never ran are completed with -2 so their owners can free what they passed.
  qz_singleton<CAsyncJobMng>::destroy();
  if (CSysLogSync* syslog = qz_singleton<CSysLogSync>::peek()) syslog->stop_work();
  http_client_uninitialze();
  m_reactor.close();
  return 0;
}

int CEngineOS::change_work_mode(uint8_t mode) {
  std::lock_guard<critical_section> guard(m_lock);
  uint8_t old = zik_get_work_mod();
  if (mode == old) return 0;
  if (old == 1) {
    if (ILiveNetPm* live = ILiveNetPm::instance()) live->close();
  } else if (old == 2) {
    if (IVodNetPm* vod = IVodNetPm::instance()) vod->close();
  }
  QZ_LOG_LEVEL_RECORD(3, "engine work mode %d --> %d", old, mode);
  zik_set_work_mod(mode);
  if (mode == 1) {
    if (ILiveNetPm* live = ILiveNetPm::instance()) live->open(&m_reactor);
  } else if (mode == 2) {
    if (IVodNetPm* vod = IVodNetPm::instance()) vod->open(&m_reactor);
  }
  return 0;
}

int service_init(const char*) {
  if (zik_get_work_mod() == 0) {
    CEngineOS* engine = CEngineOS::getInstance();
    if (!engine) return 0;
    // A "wkm" from another host thread may have come first once the engine was published.
    std::lock_guard<critical_section> guard(engine->engine_lock());
    if (zik_get_work_mod() == 0) engine->change_work_mode(1);
  }
  ZlibUtils::initZlib();
  return 1;
}

int service_uninit() { return CEngineOS::releaseOS(); }

uint16_t qz_set_and_get_http_port(int port, unsigned char force) {
  if (port < 1 || port > 65535) return g_http_port.load();
  uint16_t wanted = static_cast<uint16_t>(port);
  if (force) {
    g_http_port.store(wanted);
    return wanted;
  }
  uint16_t expected = 0;
  if (g_http_port.compare_exchange_strong(expected, wanted)) return wanted;
  return expected;
}

uint16_t qz_draw_http_port() {
  uint32_t r = 0;
  if (!qz_secure_random(&r, sizeof(r))) r = static_cast<uint32_t>(qz_clock()) * 2654435761u;
  return static_cast<uint16_t>(39000 + r % 10000);
}

void qz_set_http_listening(uint16_t port, bool starting) {
  g_http_listening.store(port != 0 ? port : (starting ? kHttpStarting : 0));
}

uint16_t qz_wait_http_listening(uint32_t ms) {
  const uint64_t deadline = qz_clock() + ms;
  for (;;) {
    const uint32_t state = g_http_listening.load();
    if (state != kHttpStarting || qz_clock() >= deadline) return static_cast<uint16_t>(state & 0xFFFF);
    qz_thread_sleep(5);
  }
}
