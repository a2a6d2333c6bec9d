// ctest-labels: tsan
// The engine stopped and started again in one process: twenty init/uninit
// cycles through the flat API, each with settings and work-mode switches, leave
// no thread, descriptor or allocation behind and log and behave like the first;
// a subsystem with a thread of its own stops through a shut-down hook; uninit
// called back from the monitor, main and comm threads is handed to a thread of
// its own; the engine object is published only once it is started.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <qz_platform/log_capture.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/async_job_mng.h"
#include "runtime/engine_version.h"
#include "runtime/event_handler.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"
#include "runtime/thread_police.h"
#include "tests/engine/support/recording_facades.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::CallLog;

std::vector<std::string> dir_entries(const char* path, bool links) {
  std::vector<std::string> out;
  DIR* d = opendir(path);
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (links && std::atoi(e->d_name) == own) continue;
    std::string name = std::string(path) + "/" + e->d_name;
    if (links) {
      char target[512] = {0};
      ssize_t n = readlink(name.c_str(), target, sizeof(target) - 1);
      out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?"));
    } else {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> threads() { return dir_entries("/proc/self/task", false); }
std::vector<std::string> descriptors() { return dir_entries("/proc/self/fd", true); }

// Helper threads of the test itself (the facades' lock probe among them) may linger in
// /proc for a moment after they were joined, longer on a loaded machine.
bool settles(const std::function<bool(const std::vector<std::string>&)>& ok,
             const std::function<std::vector<std::string>()>& now, std::vector<std::string>* last) {
  for (int i = 0; i < 500; ++i) {
    *last = now();
    if (ok(*last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool settles_to(const std::vector<std::string>& want, const std::function<std::vector<std::string>()>& now,
                std::vector<std::string>* last) {
  return settles([&](const std::vector<std::string>& got) { return got == want; }, now, last);
}

// A thread's name as /proc shows it (empty once it is gone).
std::string thread_name(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string out;
  for (const auto& g : got) {
    if (std::binary_search(want.begin(), want.end(), g)) continue;
    out += " +" + g;
    // Thread ids carry their names, so a failure says which thread it was.
    if (g.find(' ') == std::string::npos) out += "(" + thread_name(g) + ")";
  }
  for (const auto& w : want)
    if (!std::binary_search(got.begin(), got.end(), w)) out += " -" + w;
  return out;
}

// A log line with its numbers (ports, ids, addresses, times) made one symbol.
std::string shape(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (std::isxdigit(static_cast<unsigned char>(line[i])) && std::isdigit(static_cast<unsigned char>(line[i]))) {
      while (i < line.size() && (std::isxdigit(static_cast<unsigned char>(line[i])) || line[i] == 'x')) ++i;
      out += '#';
    } else {
      out += line[i++];
    }
  }
  return out;
}

// A subsystem with a thread of its own, started on first use in a run, as the buffer
// manager starts its HTTP server: its shut-down hook stops and frees it.
class ThreadedSubsystem {
 public:
  static ThreadedSubsystem* get() {
    std::lock_guard<std::mutex> guard(mu());
    if (!instance()) {
      instance() = new ThreadedSubsystem();
      qz_add_shutdown_hook([](void*) { ThreadedSubsystem::stop(); }, nullptr);
    }
    return instance();
  }
  static bool running() {
    std::lock_guard<std::mutex> guard(mu());
    return instance() != nullptr;
  }
  static std::atomic<int>& stops() {
    static std::atomic<int> n{0};
    return n;
  }

 private:
  ThreadedSubsystem() : buffer_(new char[4096]) {
    thread_ = qz_thread_create([](void* self) -> void* {
      while (!static_cast<ThreadedSubsystem*>(self)->quit_.load()) qz_thread_sleep(2);
      return nullptr;
    }, this);
    sockets_[0] = socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~ThreadedSubsystem() {
    quit_.store(true);
    qz_thread_join(thread_);
    close(sockets_[0]);
    delete[] buffer_;
  }
  static void stop() {
    std::lock_guard<std::mutex> guard(mu());
    delete instance();
    instance() = nullptr;
    stops().fetch_add(1);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static ThreadedSubsystem*& instance() {
    static ThreadedSubsystem* p = nullptr;
    return p;
  }
  std::atomic<bool> quit_{false};
  qz_thread_t thread_ = 0;
  int sockets_[1];
  char* buffer_;
};

// The VOD facade of these tests starts the threaded subsystem when it opens.
class VodWithSubsystem : public qztest::RecordingVod {
 public:
  using RecordingVod::RecordingVod;
  int open(qz_select_reactor* reactor) override {
    ThreadedSubsystem::get();
    return RecordingVod::open(reactor);
  }
};

std::string make_work_dir() {
  char tmpl[] = "/tmp/qz_engine_restart_XXXXXX";
  return mkdtemp(tmpl);
}

class EngineRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ILiveNetPm::install(&live);
    IVodNetPm::install(&vod);
    dir = make_work_dir();
    // A first thread makes ThreadSanitizer start its own background thread now.
    std::thread([] {}).join();
  }
  void TearDown() override {
    uninit();
    ILiveNetPm::install(nullptr);
    IVodNetPm::install(nullptr);
    std::system(("rm -rf " + dir).c_str());
  }
  CallLog calls;
  qztest::RecordingLive live{calls};
  VodWithSubsystem vod{calls};
  std::string dir;
};

TEST_F(EngineRestart, TwentyCyclesLeaveNothingBehindAndBehaveLikeTheFirst) {
  std::vector<std::string> base_threads = threads();
  std::vector<std::string> base_fds = descriptors();
  std::vector<std::string> first_log;
  const std::vector<std::string> first_ops = {
      "live.open", "live.getDownSpeed", "live.close", "vod.open", "vod.getDownSpeed",
      "vod.close", "live.open",         "live.getDownSpeed",      "live.close"};
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<std::string> log;
    {
      qztest::LogCapture capture;
      calls.clear();
      ASSERT_EQ(init(dir.c_str(), nullptr), 0);
      ASSERT_EQ(isInit(), 1);
      CEngineOS* engine = CEngineOS::peekInstance();
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(zik_get_work_mod(), 1);
      // The four engine threads, once a lock probe that live.open made has left.
      std::vector<std::string> running;
      EXPECT_TRUE(settles([&](const std::vector<std::string>& t) { return t.size() == base_threads.size() + 4; },
                          threads, &running))
          << running.size() - base_threads.size() << " new threads:" << diff(base_threads, running);
      EXPECT_EQ(get_down_speed(3), 109);

      // Settings, a switch to VOD (which starts the threaded subsystem) and back.
      EXPECT_EQ(setParam("loghost=3:127.0.0.1:9&idR=1&wkm=2"), 0);
      EXPECT_EQ(zik_get_work_mod(), 2);
      EXPECT_TRUE(ThreadedSubsystem::running());
      EXPECT_EQ(get_down_speed(3), 209);
      EXPECT_EQ(setParam("wkm=1"), 0);
      EXPECT_EQ(get_down_speed(3), 109);
      EXPECT_EQ(setTransMask(0), 0);

      int stops = ThreadedSubsystem::stops().load();
      EXPECT_EQ(uninit(), 0);
      EXPECT_EQ(ThreadedSubsystem::stops().load(), stops + 1) << "the hook ran";
      EXPECT_FALSE(ThreadedSubsystem::running());
      EXPECT_EQ(isInit(), 0);
      EXPECT_EQ(zik_get_work_mod(), 0);
      EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
      EXPECT_EQ(get_down_speed(3), 0) << "no engine, no dispatch";
      EXPECT_EQ(calls.ops(), first_ops);
      for (const auto& l : capture.lines()) {
        // The watchdog reports a reactor that a loaded machine kept from running: not part of a run's shape.
        if (l.text.find("ThreadPolice,error!thread suspend!") != std::string::npos) continue;
        log.push_back(shape(l.text));
      }
    }
    std::vector<std::string> now;
    EXPECT_TRUE(settles_to(base_threads, threads, &now)) << "threads left:" << diff(base_threads, now);
    EXPECT_TRUE(settles_to(base_fds, descriptors, &now)) << "descriptors left:" << diff(base_fds, now);
    if (cycle == 0) {
      first_log = log;
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find(shape("start http task, port:1")) != std::string::npos;
      })) << "a run logs its start";
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("engine uninit completed") != std::string::npos;
      })) << "and its stop";
    } else {
      EXPECT_EQ(log, first_log) << "the cycle logs like the first";
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "allocations of the stopped runs are left";
#endif
}

// A host callback that calls uninit on an engine thread: the stop runs on a thread of its
// own (the stop joins the engine threads), uninit returns at once, and an init from that
// thread while the engine stops is refused rather than waiting for its own end.
TEST_F(EngineRestart, UninitFromACallbackOnAnEngineThread) {
  std::vector<std::string> base_threads = threads();
  struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<int> uninit_result{-100};
    std::atomic<int> init_result{-100};
    std::atomic<bool> engine_thread{false};
  };
  static Outcome* current = nullptr;
  auto call_back_into_the_api = [] {
    current->engine_thread.store(qz_thread_is_engine_thread());
    current->uninit_result.store(uninit());
    current->init_result.store(init("/tmp", nullptr));
    current->done.store(true);
  };
  struct MonitorTimer : call_handler {
    void (*fn)();
    int handle_timeout(void*) override { return fn(), 1; }
  };
  struct MainTimer : qz_event_handler {
    void (*fn)();
    int handle_timeout(void*) override { return fn(), -1; }
  };
  struct Case {
    const char* thread;
    std::function<void(void (*)())> schedule;
  };
  MonitorTimer on_monitor;
  MainTimer on_main;
  const Case cases[] = {
      {"monitor", [&](void (*fn)()) {
         on_monitor.fn = fn;
         CThreadPolice::instance()->async_schedule_timer(&on_monitor, "host-callback", 1);
       }},
      {"main", [&](void (*fn)()) {
         on_main.fn = fn;
         CEngineOS* engine = CEngineOS::peekInstance();
         std::lock_guard<critical_section> guard(engine->engine_lock());
         engine->reactor().schedule_timer(&on_main, "host-callback", 1);
       }},
      {"comm", [&](void (*fn)()) {
         static void (*job_fn)() = nullptr;
         job_fn = fn;
         CAsyncJobMng::instance()->push_job([](void*) -> uint32_t { return job_fn(), 0u; }, nullptr, nullptr, 5000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("callback on the ") + c.thread + " thread");
    qztest::LogCapture log;
    Outcome outcome;
    current = &outcome;
    ASSERT_EQ(init(dir.c_str(), nullptr), 0);
    c.schedule(+call_back_into_the_api);
    for (int i = 0; i < 1000 && !outcome.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(outcome.done.load());
    EXPECT_TRUE(outcome.engine_thread.load());
    EXPECT_EQ(outcome.uninit_result.load(), 0);
    EXPECT_EQ(outcome.init_result.load(), kInitOnStoppingThread);
    EXPECT_TRUE(log.contains("engine init refused: the engine is stopping and this is one of its threads"));
    EXPECT_TRUE(log.contains("<-- engine uninit handed to its own thread"));
    std::vector<std::string> now;
    EXPECT_TRUE(settles_to(base_threads, threads, &now)) << "threads left:" << diff(base_threads, now);
    EXPECT_EQ(isInit(), 0);
    EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
    EXPECT_TRUE(log.contains("<-- engine uninit completed"));
    // A host thread starts it again.
    ASSERT_EQ(init(dir.c_str(), nullptr), 0);
    EXPECT_EQ(zik_get_work_mod(), 1);
    EXPECT_EQ(uninit(), 0);
    current = nullptr;
  }
}

// While the engine starts, nothing else can reach it: a setting or channel call from
// another host thread must not meet a reactor that is not open yet.
TEST_F(EngineRestart, TheEngineIsPublishedOnlyOnceStarted) {
  struct Seen {
    std::atomic<int> lines{0};
    std::atomic<bool> visible{false};
  } seen;
  qz_platform_set_log_sink(
      [](int, const char*, const char* text, void* user) {
        Seen* s = static_cast<Seen*>(user);
        if (std::strstr(text, "start http task") == nullptr) return;
        s->lines.fetch_add(1);
        if (CEngineOS::peekInstance() != nullptr) s->visible.store(true);
      },
      &seen);
  ASSERT_EQ(init(dir.c_str(), nullptr), 0);
  qz_platform_set_log_sink(nullptr, nullptr);
  EXPECT_EQ(seen.lines.load(), 1);
  EXPECT_FALSE(seen.visible.load()) << "published while its threads were being started";
  EXPECT_NE(CEngineOS::peekInstance(), nullptr);
  EXPECT_EQ(uninit(), 0);
}

}  // namespace
