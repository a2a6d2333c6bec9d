// Start-up of the runtime: the work and app paths, the previous run's crash
// record, the answers of a failed and of a repeated start, starts after a
// shut-down, and the shut-down hooks.
#include "runtime/qz_system.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_manager.h"
#include "runtime/qz_singleton.h"

namespace {

// The work path is the given path with a separator at its end, in the style the path already uses,
// and none is added to a path that has one. The app path is cut just before the first component
// that begins with "dvip"; without such a component it equals the work path.
TEST(QzSystem, WorkAndAppPaths) {
  struct Case {
    std::string given, work, app;
  } cases[] = {
      {"/data/app/dvip/work", "/data/app/dvip/work/", "/data/app/"},
      {"C:\\x\\dvipdata", "C:\\x\\dvipdata\\", "C:\\x\\"},
      {"/data/data/com.example/files", "/data/data/com.example/files/", "/data/data/com.example/files/"},
      {"/tmp/work/", "/tmp/work/", "/tmp/work/"},
      {"/a/dvip/b/dvip/c", "/a/dvip/b/dvip/c/", "/a/"},  // the first "dvip" component cuts
      {"/a/dvipx", "/a/dvipx/", "/a/"},                  // a component that starts with "dvip"
      {"/a/Dvip/b", "/a/Dvip/b/", "/a/Dvip/b/"},         // case-sensitive
      {"", "/", "/"},
  };
  for (const Case& c : cases) {
    char work[kQzPathSize], app[kQzPathSize];
    ASSERT_TRUE(qz_split_work_path(c.given.c_str(), work, app)) << c.given;
    EXPECT_EQ(work, c.work) << c.given;
    EXPECT_EQ(app, c.app) << c.given;
  }
  // The longest accepted path has kQzMaxWorkPath characters. The added separator makes the result
  // one longer, and a single further input character is refused.
  std::string longest(kQzMaxWorkPath, 'a');
  longest[0] = '/';
  char work[kQzPathSize], app[kQzPathSize];
  EXPECT_TRUE(qz_split_work_path(longest.c_str(), work, app));
  EXPECT_EQ(std::strlen(work), static_cast<size_t>(kQzMaxWorkPath) + 1);
  EXPECT_FALSE(qz_split_work_path((longest + "b").c_str(), work, app));
}

// Runs `body` in a child process (the runtime starts once per process).
int in_child(int (*body)()) {
  pid_t pid = fork();
  // _exit ends the child at once with the body's result as its exit status. A plain return would
  // let the child carry on with the remaining tests.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is moved above the bodies' own small codes: SIGSEGV, 11 on Linux, is
  // reported as 111.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A global, because the bodies are lambdas without captures, passed as plain function pointers.
// The child sees the value the parent had at the fork.
char g_dir[64];

std::string make_dir() {
  // mkdtemp replaces the X characters in place, so the template has to be copied in afresh for
  // each directory.
  std::strcpy(g_dir, "/tmp/qz_system_XXXXXX");
  return mkdtemp(g_dir);
}

TEST(QzSystem, CrashRecordIsReadOnceAndDeleted) {
  std::string dir = make_dir();
  // The "<" format packs the fields little-endian without padding: 8 bytes of address, 4 of crash
  // time, 4 of run time and 16 of thread name, 32 in all. The name fills its 16 bytes and so has
  // no terminator.
  std::string py = "python3 -c \"import struct,sys; open(sys.argv[1],'wb').write(struct.pack('<QIi16s', "
                   "0xdeadbeef01, 1600000000, -5, b'qz-comm-thread-x'))\" " + dir + "/crash_time.log";
  ASSERT_EQ(std::system(py.c_str()), 0);
  int rc = in_child([]() -> int {
    // The first entry starts the services and reports success with a non-zero result; 0 is the
    // failure used in the next test.
    qz_set_service_entries([](const char*) { return 1; }, [] { return 0; });
    if (qz_system_init(g_dir, nullptr, nullptr) != 0) return 1;
    const qz_crash_record* r = qz_get_pre_crash_info();
    if (r->address != 0xdeadbeef01ull || r->crash_sec != 1600000000u || r->run_sec != -5) return 2;
    // Of the 16 name bytes the last, "x", is overwritten by the terminator, which leaves 15
    // characters.
    if (std::strcmp(r->thread_name, "qz-comm-thread-") != 0) return 3;  // last byte forced to 0
    struct stat st;
    if (stat((std::string(g_dir) + "/crash_time.log").c_str(), &st) == 0) return 4;
    if (stat((std::string(g_dir) + "/logs").c_str(), &st) != 0) return 5;
    if (qz_get_start_sec() == 0) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);

  // An empty record file is deleted and leaves the record zero.
  ASSERT_EQ(std::system(("touch " + dir + "/crash_time.log").c_str()), 0);
  // This child is forked from a parent that never started the runtime, so the first child's record
  // can't linger in its memory.
  rc = in_child([]() -> int {
    qz_set_service_entries([](const char*) { return 1; }, [] { return 0; });
    if (qz_system_init(g_dir, nullptr, nullptr) != 0) return 1;
    qz_crash_record zero;
    std::memset(&zero, 0, sizeof(zero));
    if (std::memcmp(qz_get_pre_crash_info(), &zero, sizeof(zero)) != 0) return 2;
    struct stat st;
    return stat((std::string(g_dir) + "/crash_time.log").c_str(), &st) == 0 ? 3 : 0;
  });
  EXPECT_EQ(rc, 0);
  std::system(("rm -rf " + dir).c_str());
}

// Each body returns 0 when all its checks hold, or else the number of the check that failed. Each
// runs in its own child, so no case inherits a started runtime from another.
TEST(QzSystem, FailedAndRepeatedStartsAnswerHonestlyAndStartAfresh) {
  std::string dir = make_dir();
  struct Case {
    const char* name;
    int (*body)();
  } cases[] = {
      {"services fail: 99, nothing runs, and the next call starts afresh", []() -> int {
         qz_set_service_entries([](const char*) { return 0; }, [] { return 0; });
         if (qz_system_init(g_dir, nullptr, nullptr) != kQzInitServicesFailed) return 1;
         // A failed start must leave neither a running state nor a log manager behind, or the next
         // call could be taken for a repeated start.
         if (qz_system_running() || qz_singleton<LogManager>::peek() != nullptr) return 2;
         qz_set_service_entries([](const char*) { return 1; }, [] { return 0; });
         if (qz_system_init(g_dir, nullptr, nullptr) != 0) return 3;
         return qz_system_running() ? 0 : 4;
       }},
      {"path too long: refused, then a good path starts", []() -> int {
         qz_set_service_entries([](const char*) { return 1; }, [] { return 0; });
         std::string path = "/tmp/" + std::string(300, 'p');
         if (qz_system_init(path.c_str(), nullptr, nullptr) != kQzInitPathTooLong) return 1;
         // Asked twice, since a start that is already running answers 0: the same refusal shows
         // that the first failure was not recorded as a start.
         if (qz_system_init(path.c_str(), nullptr, nullptr) != kQzInitPathTooLong) return 2;
         if (qz_system_init(g_dir, nullptr, nullptr) != 0) return 3;
         return std::string(qz_get_work_path()) == std::string(g_dir) + "/" ? 0 : 4;
       }},
      {"second start: 0 and paths untouched", []() -> int {
         qz_set_service_entries([](const char*) { return 1; }, [] { return 0; });
         if (qz_system_init(g_dir, nullptr, nullptr) != 0) return 1;
         // The new path is ignored, although the answer is 0.
         if (qz_system_init("/elsewhere", nullptr, nullptr) != 0) return 2;
         return std::string(qz_get_work_path()) == std::string(g_dir) + "/" ? 0 : 3;
       }},
      {"after shut-down: a new start, as the first one", []() -> int {
         // Static, so that the capture-free entries can count their calls. The counts start at 1,
         // so the start entry's result is non-zero and means success.
         static int ups = 0, downs = 0;
         qz_set_service_entries([](const char*) { return ++ups; }, [] { return ++downs; });
         for (int run = 1; run <= 3; ++run) {
           std::string work = std::string(g_dir) + "/run" + std::to_string(run);
           // A new directory for each run shows whether paths and logs follow the new start. The
           // codes combine run and step: 23 means that run 2 kept a wrong work path.
           if (mkdir(work.c_str(), 0700) != 0) return 10 * run;
           if (qz_system_init(work.c_str(), nullptr, nullptr) != 0) return 10 * run + 1;
           if (ups != run || !qz_system_running()) return 10 * run + 2;
           if (std::string(qz_get_work_path()) != work + "/") return 10 * run + 3;
           struct stat st;
           if (stat((work + "/logs").c_str(), &st) != 0) return 10 * run + 4;  // a log manager of its own
           qz_system_down();
           if (downs != run || qz_system_running()) return 10 * run + 5;
           qz_system_down();  // nothing runs: nothing to stop
           if (downs != run) return 10 * run + 6;
         }
         return 0;
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(in_child(c.body), 0) << c.name;
  std::system(("rm -rf " + dir).c_str());
}

// Hooks run once each at the next shut-down, newest first; a removed one never runs.
TEST(QzSystem, ShutdownHooks) {
  // Static, so that hooks without captures can reach it; cleared because a repeated run of the
  // test in one process would find the old entries.
  static std::vector<int> ran;
  ran.clear();
  // The hook's argument is a small number carried in the pointer itself and is not dereferenced.
  auto record = [](void* arg) { ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); };
  int a = qz_add_shutdown_hook(record, reinterpret_cast<void*>(1));
  int b = qz_add_shutdown_hook(record, reinterpret_cast<void*>(2));
  int c = qz_add_shutdown_hook(record, reinterpret_cast<void*>(3));
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
  // 0 is the answer to a null hook; the check on the first hook's id expects real ids to be above
  // it.
  EXPECT_EQ(qz_add_shutdown_hook(nullptr, nullptr), 0);
  qz_remove_shutdown_hook(b);
  // A hook that removes an older one and adds another.
  static int victim = a;
  // This hook is the newest and runs first: it records 4, removes hook 1 and adds the one that
  // records 5. That one is now the newest and runs next, then 3. Hook 2 was removed before the
  // run, so the order is 4, 5, 3.
  qz_add_shutdown_hook([](void*) {
    ran.push_back(4);
    qz_remove_shutdown_hook(victim);
    qz_add_shutdown_hook([](void*) { ran.push_back(5); }, nullptr);
  }, nullptr);
  qz_run_shutdown_hooks();
  EXPECT_EQ(ran, (std::vector<int>{4, 5, 3}));
  (void)c;
  ran.clear();
  qz_run_shutdown_hooks();
  EXPECT_TRUE(ran.empty()) << "each hook runs once";
}

}  // namespace
