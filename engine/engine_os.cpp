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
#include "runtime/qz_singleton.h"
#include "runtime/sys_log_sync.h"
#include "runtime/thin_http_client.h"
#include "runtime/thread_comm.h"
#include "runtime/thread_police.h"
#include "runtime/zlib_utils.h"

std::atomic<CEngineOS*> CEngineOS::s_instance{nullptr};
// Every engine object ever made stays reachable here: it is never deleted,
// and its threads may still run after releaseOS dropped s_instance.
std::atomic<CEngineOS*> CEngineOS::s_created{nullptr};

namespace {

std::atomic<uint16_t> g_http_port{0};

// Names the engine thread for the crash record and for /proc.
void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  register_thread_info(qz_thread_this(), name);
}

void* mon_thread_func(void*) {
  name_thread("qz-monitor");
  CThreadPolice::instance()->run_loop();
  return nullptr;
}

void* public_work_thread_func(void*) {
  name_thread("qz-comm");
  CThreadComm::instance()->run_loop();
  return nullptr;
}

void* main_thread_func(void* engine) {
  name_thread("qz-main");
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
  // The object is never deleted: threads started here keep using it.
  engine = new CEngineOS();
  s_created.store(engine, std::memory_order_release);
  s_instance.store(engine, std::memory_order_release);
  engine->start_work();
  return engine;
}

int CEngineOS::releaseOS() {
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
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Another caller may have set a port meanwhile: that one wins.
    uint16_t expected = 0;
    g_http_port.compare_exchange_strong(expected, static_cast<uint16_t>(39000 + qz_rand() % 10000));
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
  if (m_mainThread) {
    m_reactor.end_reactor_event_loop();
    qz_thread_join(m_mainThread);
    m_mainThread = 0;
  }
  if (m_monThread) {
    CThreadPolice::instance()->close();
    qz_thread_join(m_monThread);
    m_monThread = 0;
    CThreadPolice::destroy();
  }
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
    if (!engine->main_thread()) return 0;
    engine->change_work_mode(1);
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
