#include "runtime/qz_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/log_manager.h"
#include "runtime/qz_os.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"

namespace {

std::atomic<uint32_t> g_start_sec{0};
std::atomic<int> g_init_result{0};
std::atomic<bool> g_shut_down{false};
std::atomic<uint32_t> g_ready{0};
char g_work_path[kQzPathSize];
char g_app_path[kQzPathSize];
qz_crash_record g_pre_crash_info;
std::atomic<qz_service_init_fn> g_service_init{nullptr};
std::atomic<qz_service_uninit_fn> g_service_uninit{nullptr};

const char kCrashFile[] = "crash_time.log";

void read_previous_crash() {
  std::memset(&g_pre_crash_info, 0, sizeof(g_pre_crash_info));
  char name[kQzPathSize + sizeof(kCrashFile)];
  std::snprintf(name, sizeof(name), "%s%s", g_work_path, kCrashFile);
  struct stat st;
  if (::stat(name, &st) == 0 && st.st_size != 0) {
    if (FILE* f = std::fopen(name, "rb")) {
      qz_crash_record record;
      if (std::fread(&record, 1, sizeof(record), f) == sizeof(record)) {
        record.thread_name[sizeof(record.thread_name) - 1] = 0;
        g_pre_crash_info = record;
      }
      std::fclose(f);
    }
  }
  ::unlink(name);
}

}  // namespace

void qz_set_service_entries(qz_service_init_fn init, qz_service_uninit_fn uninit) {
  g_service_init.store(init);
  g_service_uninit.store(uninit);
}

bool qz_split_work_path(const char* given, char work[kQzPathSize], char app[kQzPathSize]) {
  work[0] = 0;
  app[0] = 0;
  if (!given) return true;
  size_t n = std::strlen(given);
  if (n > static_cast<size_t>(kQzMaxWorkPath)) return false;
  char sep = '/';
  size_t cut = 0;
  bool cut_found = false;
  for (size_t i = 0; i < n; ++i) {
    char c = given[i];
    if ((c == '/' || c == '\\') && !cut_found) {
      sep = c;
      if (std::strncmp(given + i + 1, "dvip", 4) == 0) {
        cut = i + 1;
        cut_found = true;
      }
    }
  }
  std::memcpy(work, given, n);
  work[n] = 0;
  if (n == 0 || work[n - 1] != sep) {
    work[n] = sep;
    work[n + 1] = 0;
  }
  size_t app_len = cut_found ? cut : n;
  std::memcpy(app, given, app_len);
  app[app_len] = 0;
  if (app_len == 0 || app[app_len - 1] != sep) {
    app[app_len] = sep;
    app[app_len + 1] = 0;
  }
  return true;
}

int qz_system_init(const char* work_path, const char* data, const char* extra) {
  if (g_shut_down.load()) return kQzInitAfterShutdown;
  if (g_start_sec.load() != 0) return g_init_result.load();
  uint32_t now = static_cast<uint32_t>(qz_time_sec());
  g_start_sec.store(now ? now : 1);
  if (!qz_split_work_path(work_path, g_work_path, g_app_path)) {
    QZ_LOG_LEVEL_ERR(1, "work path longer than %d characters", kQzMaxWorkPath);
    g_work_path[0] = 0;
    g_app_path[0] = 0;
    g_init_result.store(kQzInitPathTooLong);
    return kQzInitPathTooLong;
  }
  read_previous_crash();
  qz_singleton<LogManager>::instance()->init_log_manager(work_path, "logs");
  int frame = qz_frame_init(work_path, data, extra);
  if (frame < 0) {
    g_init_result.store(frame);
    return frame;
  }
  qz_service_init_fn service = g_service_init.load();
  if (!service || service(data) == 0) {
    g_init_result.store(kQzInitServicesFailed);
    return kQzInitServicesFailed;
  }
  qz_set_system_ready();
  return 0;
}

void qz_system_down() {
  shut_memory();
  if (qz_service_uninit_fn uninit = g_service_uninit.load()) uninit();
  system_log_shutdown();
  if (g_start_sec.load() != 0) g_shut_down.store(true);
}

const char* qz_get_work_path() { return g_work_path; }
const char* qz_get_app_path() { return g_app_path; }
uint32_t qz_get_start_sec() { return g_start_sec.load(); }
const qz_crash_record* qz_get_pre_crash_info() { return &g_pre_crash_info; }
void qz_set_system_ready() { g_ready.store(1); }

uint32_t qz_wait_system_ready() {
  while (g_ready.load() == 0) qz_thread_sleep(10);
  return g_ready.load();
}

void qz_write_crash_string(const char* text, uint32_t size, uint32_t crash_second, uint64_t address,
                           const char* thread_name) {
  char name[kQzPathSize + 32];
  std::snprintf(name, sizeof(name), "%scrash/crash_info.log", g_app_path);
  if (FILE* f = std::fopen(name, "wb+")) {
    if (text && size) std::fwrite(text, 1, size, f);
    std::fclose(f);
  }
  qz_crash_record record;
  std::memset(&record, 0, sizeof(record));
  record.address = address;
  record.crash_sec = crash_second;
  record.run_sec = static_cast<int32_t>(crash_second - g_start_sec.load());
  if (thread_name) std::strncpy(record.thread_name, thread_name, sizeof(record.thread_name) - 1);
  std::snprintf(name, sizeof(name), "%s%s", g_work_path, kCrashFile);
  if (FILE* f = std::fopen(name, "wb+")) {
    std::fwrite(&record, 1, sizeof(record), f);
    std::fclose(f);
  }
}

void _AssertExit() {
  std::raise(SIGSEGV);
  std::_Exit(1);
}
