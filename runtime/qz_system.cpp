/*
 * Brings the runtime up and down as one unit, keeping its state in file-level variables guarded by
 * atomics or a mutex. Starting splits the paths first, because the crash record is looked up under
 * the work path, then starts the log, the frame and last the installed services; the running and
 * ready flags are set only when all of that has worked. A crash writes a fixed-size record that
 * the next start reads once and deletes. Shut-down hooks form a separate list with its own lock,
 * which neither start nor stop touches directly.
 */
#include "runtime/qz_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/log_manager.h"
#include "runtime/qz_os.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"

namespace {

// Set at each start and forced to at least 1; crash records measure their run time from it.
std::atomic<uint32_t> g_start_sec{0};
std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_ready{0};
char g_work_path[kQzPathSize];
char g_app_path[kQzPathSize];
qz_crash_record g_pre_crash_info;
std::atomic<qz_service_init_fn> g_service_init{nullptr};
std::atomic<qz_service_uninit_fn> g_service_uninit{nullptr};

const char kCrashFile[] = "crash_time.log";

struct Hook {
  int id;
  qz_shutdown_hook fn;
  void* arg;
};
std::mutex g_hooks_mutex;
std::vector<Hook> g_hooks;
int g_next_hook_id = 0;

// Takes in the record left by the last run, then deletes the file, so one crash is reported to one
// start only. A missing, empty or short file leaves the record all zero.
void read_previous_crash() {
  std::memset(&g_pre_crash_info, 0, sizeof(g_pre_crash_info));
  // sizeof(kCrashFile) counts the terminating null, so the longest work path and the file name fit
  // uncut.
  char name[kQzPathSize + sizeof(kCrashFile)];
  std::snprintf(name, sizeof(name), "%s%s", g_work_path, kCrashFile);
  struct stat st;
  if (::stat(name, &st) == 0 && st.st_size != 0) {
    if (FILE* f = std::fopen(name, "rb")) {
      qz_crash_record record;
      if (std::fread(&record, 1, sizeof(record), f) == sizeof(record)) {
        // The bytes come from disk, so the name is terminated here before it is used as a string.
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

// "/data/dvip/x" gives the work path "/data/dvip/x/" and the app path "/data/": the slash at index
// 5 is followed by "dvip", so the cut is 6. Only the first match counts, and it is a prefix test,
// so "dvip2" matches too. Without a match both paths are the same. A null path succeeds with two
// empty strings, which makes later file names relative to the current directory.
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
      // Remembers the last separator seen up to the cut, so the one appended below is of the same
      // kind as the path's own.
      sep = c;
      if (std::strncmp(given + i + 1, "dvip", 4) == 0) {
        cut = i + 1;
        cut_found = true;
      }
    }
  }
  std::memcpy(work, given, n);
  work[n] = 0;
  // At most 240 characters plus a separator and the null stay within kQzPathSize.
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
  if (g_running.load()) return 0;
  uint32_t now = static_cast<uint32_t>(qz_time_sec());
  g_start_sec.store(now ? now : 1);
  // A path that is too long returns before the log manager starts, so this exit has no log
  // shut-down, unlike the two below.
  if (!qz_split_work_path(work_path, g_work_path, g_app_path)) {
    QZ_LOG_LEVEL_ERR(1, "work path longer than %d characters", kQzMaxWorkPath);
    g_work_path[0] = 0;
    g_app_path[0] = 0;
    return kQzInitPathTooLong;
  }
  read_previous_crash();
  qz_singleton<LogManager>::instance()->init_log_manager(work_path, "logs");
  int frame = qz_frame_init(work_path, data, extra);
  if (frame < 0) {
    system_log_shutdown();
    return frame;
  }
  qz_service_init_fn service = g_service_init.load();
  // The start entry reports failure with 0, the opposite of this function's own result. Having no
  // entry installed counts as a failure as well.
  if (!service || service(data) == 0) {
    system_log_shutdown();
    return kQzInitServicesFailed;
  }
  // Running is set before ready, so a thread released by the ready flag already finds the runtime
  // running.
  g_running.store(true);
  qz_set_system_ready();
  return 0;
}

void qz_system_down() {
  if (!g_running.load()) return;
  shut_memory();
  if (qz_service_uninit_fn uninit = g_service_uninit.load()) uninit();
  // The log goes down after the services, so it is still up while they stop.
  system_log_shutdown();
  g_ready.store(0);
  g_running.store(false);
}

bool qz_system_running() { return g_running.load(); }

int qz_add_shutdown_hook(qz_shutdown_hook hook, void* arg) {
  // 0 stands for "no hook"; ids count up from 1.
  if (hook == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_hooks_mutex);
  int id = ++g_next_hook_id;
  if (id <= 0) id = g_next_hook_id = 1;
  g_hooks.push_back(Hook{id, hook, arg});
  return id;
}

// An id that is not listed, such as 0 or that of a hook already taken off to run, changes nothing.
void qz_remove_shutdown_hook(int id) {
  std::lock_guard<std::mutex> guard(g_hooks_mutex);
  for (auto it = g_hooks.begin(); it != g_hooks.end(); ++it) {
    if (it->id == id) {
      g_hooks.erase(it);
      return;
    }
  }
}

void qz_run_shutdown_hooks() {
  // Newest first, each taken off the list before it runs (outside the lock), so a hook may
  // add or remove hooks, and one removed by an earlier hook does not run.
  for (;;) {
    Hook hook;
    {
      std::lock_guard<std::mutex> guard(g_hooks_mutex);
      if (g_hooks.empty()) return;
      hook = g_hooks.back();
      g_hooks.pop_back();
    }
    hook.fn(hook.arg);
  }
}

const char* qz_get_work_path() { return g_work_path; }
const char* qz_get_app_path() { return g_app_path; }
uint32_t qz_get_start_sec() { return g_start_sec.load(); }
// Never null: with no earlier crash it points to a zeroed record. The next start overwrites the
// same storage.
const qz_crash_record* qz_get_pre_crash_info() { return &g_pre_crash_info; }
void qz_set_system_ready() { g_ready.store(1); }

// Has no time-out: if the start fails and nobody else sets the flag, the caller stays here.
uint32_t qz_wait_system_ready() {
  while (g_ready.load() == 0) qz_thread_sleep(10);
  return g_ready.load();
}

void qz_write_crash_string(const char* text, uint32_t size, uint32_t crash_second, uint64_t address,
                           const char* thread_name) {
  char name[kQzPathSize + 32];
  std::snprintf(name, sizeof(name), "%scrash/crash_info.log", g_app_path);
  // The two files are independent: failing to open this one does not stop the record from being
  // written. An existing file is emptied even when there is no text.
  if (FILE* f = std::fopen(name, "wb+")) {
    if (text && size) std::fwrite(text, 1, size, f);
    std::fclose(f);
  }
  qz_crash_record record;
  std::memset(&record, 0, sizeof(record));
  record.address = address;
  record.crash_sec = crash_second;
  // The unsigned difference is read as signed: start 1000 and crash 1360 give 360, while a crash
  // second of 990, after the clock stepped back, gives -10.
  record.run_sec = static_cast<int32_t>(crash_second - g_start_sec.load());
  // Copies at most 15 characters into the zeroed field, so the name stays terminated.
  if (thread_name) std::strncpy(record.thread_name, thread_name, sizeof(record.thread_name) - 1);
  std::snprintf(name, sizeof(name), "%s%s", g_work_path, kCrashFile);
  if (FILE* f = std::fopen(name, "wb+")) {
    std::fwrite(&record, 1, sizeof(record), f);
    std::fclose(f);
  }
}

void _AssertExit() {
  // Raising the signal lets an installed crash handler run. If that handler returns, _Exit still
  // ends the process, without running exit handlers, and so keeps the noreturn promise.
  std::raise(SIGSEGV);
  std::_Exit(1);
}
