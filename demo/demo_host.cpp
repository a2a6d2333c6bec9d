// A tiny host: starts the runtime, runs the main reactor with the monitor and comm threads
// for a moment, stops them cleanly and writes log lines in the engine's own format.
#include <atomic>
#include <cstdio>

#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"
#include "runtime/select_reactor.h"
#include "runtime/sys_log_sync.h"
#include "runtime/thread_comm.h"
#include "runtime/thread_police.h"

namespace {

struct Ticker : qz_event_handler {
  std::atomic<int> ticks{0};
  int handle_timeout(void*) override {
    ticks.fetch_add(1);
    return 0;
  }
};

std::atomic<int> g_jobs_done{0};

void* run_reactor(void* reactor) {
  static_cast<qz_select_reactor*>(reactor)->run_reactor_event_loop(nullptr, nullptr);
  return nullptr;
}

void* run_police(void*) {
  CThreadPolice::instance()->run_loop();
  return nullptr;
}

void* run_comm(void*) {
  CThreadComm::instance()->run_loop();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* work = argc > 1 ? argv[1] : ".";
  std::printf("demo host, work directory %s\n", work);
  QZ_LOG_LEVEL_RECORD(6, "demo host started, work path %s", work);
  set_app_platform(2);
  QZ_LOG_LEVEL_ERR(1, "an error line at level %d", 1);
  void* p = mallocEx(1024, "alloc", 3, 0);
  free_ex(p);

  // The engine's threads, in the engine's order: monitor, comm, then the main reactor.
  critical_section engine_lock;
  CThreadPolice::instance()->open();
  qz_thread_t police = qz_thread_create(run_police, nullptr);
  CThreadComm* comm = CThreadComm::instance();
  comm->open();
  comm->schedule_timer(CAsyncJobMng::instance(), "commJob", 10);
  CSysLogSync::instance()->start_work(CSysLogSync::kBasePort);
  comm->schedule_timer(CSysLogSync::instance(), "sysLogSyn", 1000);
  qz_thread_t comm_thread = qz_thread_create(run_comm, nullptr);
  qz_select_reactor reactor;
  reactor.open(400, 20, "main", &engine_lock);
  Ticker ticker;
  reactor.schedule_timer(&ticker, "demoTick", 10);
  qz_thread_t main_thread = qz_thread_create(run_reactor, &reactor);

  CAsyncJobMng::instance()->push_job([](void*) -> uint32_t { return 7; },
                                     [](void*, uint32_t result) { g_jobs_done.fetch_add(result == 7); }, nullptr,
                                     5000);
  qz_thread_sleep(300);

  reactor.end_reactor_event_loop();
  qz_thread_join(main_thread);
  CThreadPolice::instance()->close();
  qz_thread_join(police);
  comm->close();
  qz_thread_join(comm_thread);
  reactor.close();
  CThreadPolice::destroy();
  std::printf("reactor ticks %d, jobs done %d; reactor, monitor and comm threads stopped\n", ticker.ticks.load(),
              g_jobs_done.load());
  QZ_LOG_LEVEL_RECORD(6, "demo host done");
  return ticker.ticks.load() > 0 && g_jobs_done.load() == 1 ? 0 : 1;
}
