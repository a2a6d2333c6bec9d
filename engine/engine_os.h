// The one engine object of the process: the engine lock, the main reactor and
// the engine's threads. It switches the work mode (zik_get_work_mod: 0 none,
// 1 live, 2 VOD) between the live and the VOD facade.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/qz_thread.h"
#include "runtime/select_reactor.h"

// The object is made once and kept: after uninit (releaseOS) the next init starts the same
// object again with a new set of threads, so no thread, descriptor, registration or
// allocation of a stopped run is left over, and a host thread that still holds the pointer
// never reaches freed memory.
class CEngineOS {
 public:
  // Starts the engine object (start_work) when no engine runs and publishes it once its
  // threads and reactor are up; the running object otherwise. Only service_init calls it:
  // everything else uses peekInstance, which never starts anything.
  static CEngineOS* getInstance();
  // The running engine object, or null before service_init, while it starts and after
  // releaseOS; never creates.
  static CEngineOS* peekInstance() { return s_instance.load(std::memory_order_acquire); }
  // Unpublishes the object and stops everything start_work started; 0 when none ran.
  static int releaseOS();

  // Starts, in order: monitor thread, comm thread (with "commJob" and "sysLogSyn"), HTTP
  // client, main reactor and its thread. Returns the main thread's handle, 0 when that
  // thread could not be created.
  qz_thread_t start_work();
  void start_mon_task();
  void start_comm_task();
  void start_http_task();
  // Stops what start_work started: the work mode's facade is closed (mode 0), the
  // subsystems' shut-down hooks run, then the main reactor, monitor, comm and HTTP client
  // threads end and are joined, the remote-log socket and the reactor are closed. Returns 0.
  int close();
  // Closes the facade of the old mode and opens the new one, under the engine lock.
  int change_work_mode(uint8_t mode);
  void run_loop();
  int work_loop();

  critical_section& engine_lock() { return m_lock; }
  qz_select_reactor& reactor() { return m_reactor; }
  qz_thread_t main_thread() const { return m_mainThread; }
  qz_thread_t monitor_thread() const { return m_monThread; }
  qz_thread_t comm_thread() const { return m_commThread; }

  virtual ~CEngineOS();

 private:
  CEngineOS();
  CEngineOS(const CEngineOS&) = delete;
  CEngineOS& operator=(const CEngineOS&) = delete;

  critical_section m_lock;
  qz_select_reactor m_reactor;
  qz_thread_t m_mainThread;
  qz_thread_t m_monThread;
  qz_thread_t m_commThread;

  static std::atomic<CEngineOS*> s_instance;
  static std::atomic<CEngineOS*> s_object;
};

// The engine's start entry point (called last by qz_system_init): starts the engine
// object and switches it to work mode 1 unless a mode was set meanwhile, then sets up the
// inflater. 1 on success; 0 when the engine could not start its main thread (what did
// start is stopped again).
int service_init(const char* data);
// The engine's stop entry point (called by qz_system_down).
int service_uninit();
// The local HTTP server port: with `force` 0 a port already set wins and is
// returned unchanged; otherwise `port` is stored. Ports outside 1..65535 are
// refused (the set port, or 0, is returned).
uint16_t qz_set_and_get_http_port(int port, unsigned char force);
// A port for the local HTTP server, 39000..48999, drawn from the runtime's random source
// (engines started in the same second must not all draw the same one).
uint16_t qz_draw_http_port();
// The local HTTP server tells its state: listening on `port` (0: not listening), or, with
// `starting`, on its way to listening.
void qz_set_http_listening(uint16_t port, bool starting);
// The port the local HTTP server listens on, waiting up to `ms` while it is on its way;
// 0 when it does not listen.
uint16_t qz_wait_http_listening(uint32_t ms);
