// One process, one engine life: before init, init (threads, work mode 1,
// paths, crash record, HTTP port), the work-mode switches of "wkm", the
// dispatch of every channel operation in each mode, uninit (every engine
// thread ends), and an init after uninit that starts the engine again.
// ctest-labels: tsan
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/client_context.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/alloc.h"
#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"
#include "tests/engine/support/recording_facades.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::CallLog;

struct Task {
  int tid;
  std::string name;
};

std::vector<Task> tasks() {
  std::vector<Task> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({std::atoi(e->d_name), name});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.tid < b.tid; });
  return out;
}

// "VER-2.8T14 compile:" and the compiler's date and time, "Mmm dd yyyy hh:mm:ss".
bool looks_like_build_info(const std::string& info) {
  const std::string prefix = "VER-2.8T14 compile:";
  if (info.compare(0, prefix.size(), prefix) != 0) return false;
  std::string when = info.substr(prefix.size());
  const char* shape = "Aaa #9 9999 99:99:99";  // A upper, a lower, 9 digit, # digit or blank
  if (when.size() != std::strlen(shape)) return false;
  for (size_t i = 0; i < when.size(); ++i) {
    char c = when[i], k = shape[i];
    bool ok = k == 'A' ? std::isupper(static_cast<unsigned char>(c)) != 0
            : k == 'a' ? std::islower(static_cast<unsigned char>(c)) != 0
            : k == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
            : k == '#' ? (c == ' ' || std::isdigit(static_cast<unsigned char>(c)) != 0)
                       : c == k;
    if (!ok) return false;
  }
  return true;
}

std::string log_text(const qztest::LogCapture& log) {
  std::string all;
  for (const auto& l : log.lines()) all += l.text + "\n";
  return all;
}

std::string text_result(char* p) {
  if (!p) return "null";
  std::string s(p);
  free_ex(p);
  return s;
}

struct Expect {
  std::string result;
  std::string op;  // the facade operation that must be reached, "" for none
};

struct Row {
  const char* name;
  std::function<std::string()> call;
  Expect mode0, mode1, mode2;
};

int g_live_task_tag, g_vod_task_tag;

std::vector<Row> dispatch_rows() {
  auto task_name = [](IChanTask* t) -> std::string {
    if (!t) return "null";
    if (t == reinterpret_cast<IChanTask*>(&g_live_task_tag)) return "live-task";
    if (t == reinterpret_cast<IChanTask*>(&g_vod_task_tag)) return "vod-task";
    return "other";
  };
  auto num = [](int v) { return std::to_string(v); };
  return {
      {"start_chan", [=] { return num(start_chan("a=1", "chan=x")); },
       {"0", ""}, {"101", "live.start_chan"}, {"201", "vod.start_chan"}},
      {"stop_chan", [=] { return num(stop_chan(3, nullptr)); },
       {"0", ""}, {"0", "live.stop_chan"}, {"0", "vod.stop_chan"}},
      {"update_chan", [=] { return num(update_chan(3, "tkn=1")); },
       {"0", ""}, {"0", "live.update_chan"}, {"0", "vod.update_chan"}},
      {"get_chan_byid", [=] { return task_name(get_chan_byid(3)); },
       {"null", ""}, {"live-task", "live.get_chan_byid"}, {"vod-task", "vod.get_chan_byid"}},
      {"notify_chan_buffering", [=] { return num(notify_chan_buffering(3, 2, 500)); },
       {"0", ""}, {"0", "live.notify_chan_buffering"}, {"0", "vod.notify_chan_buffering"}},
      {"send_front_log", [=] { return num(send_front_log(3, "x")); },
       {"0", ""}, {"108", "live.sendFrontLog"}, {"0", "vod.sendFrontLog"}},
      {"get_down_speed", [=] { return num(get_down_speed(3)); },
       {"0", ""}, {"109", "live.getDownSpeed"}, {"209", "vod.getDownSpeed"}},
      {"update_localIP", [=] { return num(update_localIP("10.1.2.3", 1)); },
       {"0", ""}, {"0", "live.onUpdateLocalIP"}, {"0", "vod.onUpdateLocalIP"}},
      {"notify_upnp_result", [=] { return num(notify_upnp_result(3, "ok")); },
       {"0", ""}, {"0", "live.notify_upnp_result"}, {"2", ""}},
      {"change_chan_state", [=] { return num(change_chan_state("all", 1, 0)); },
       {"-1", ""}, {"-1", ""}, {"210", "vod.change_chan_state"}},
      {"request_chan_data", [=] { return num(request_chan_data(3, 1ull << 40)); },
       {"-1", ""}, {"-1", ""}, {"211", "vod.request_data"}},
      {"request_chan_block", [=] { return num(request_chan_block(3, 7, 1)); },
       {"-1", ""}, {"-1", ""}, {"212", "vod.request_block"}},
      {"request_chan_isolated_block", [=] { return num(request_chan_isolated_block(3, 7, 2)); },
       {"-1", ""}, {"-1", ""}, {"213", "vod.request_isolated_block"}},
      {"is_block_cached", [=] { return num(is_block_cached(3, 7)); },
       {"0", ""}, {"0", ""}, {"217", "vod.isBlockCached"}},
      {"save_m3u8", [=] { return num(save_m3u8("k", "#EXTM3U", 7)); },
       {"-1", ""}, {"-1", ""}, {"215", "vod.save_m3u8"}},
      {"save_m3u8 without key", [=] { return num(save_m3u8(nullptr, "#EXTM3U", 7)); },
       {"-1", ""}, {"-1", ""}, {"-1", ""}},
      {"save_m3u8 of length 0", [=] { return num(save_m3u8("k", "#EXTM3U", 0)); },
       {"-1", ""}, {"-1", ""}, {"-1", ""}},
      {"get_m3u8", [=] { return text_result(get_m3u8("k")); },
       {"null", ""}, {"null", ""}, {"#EXTM3U vod", "vod.get_m3u8"}},
      {"get_m3u8 without key", [=] { return text_result(get_m3u8(nullptr)); },
       {"null", ""}, {"null", ""}, {"null", ""}},
      // The disk cache is listed in live mode too, but not while no engine runs.
      {"get_local_channels", [=] { return text_result(get_local_channels()); },
       {"null", ""}, {"[vod-list]", "vod.getLocalChannels"}, {"[vod-list]", "vod.getLocalChannels"}},
  };
}

void check_dispatch(CallLog& log, int mode) {
  for (const Row& row : dispatch_rows()) {
    const Expect& want = mode == 0 ? row.mode0 : mode == 1 ? row.mode1 : row.mode2;
    log.clear();
    EXPECT_EQ(row.call(), want.result) << row.name << " in mode " << mode;
    std::vector<std::string> ops = log.ops();
    if (want.op.empty()) {
      EXPECT_TRUE(ops.empty()) << row.name << " in mode " << mode << " reached " << ops.front();
    } else {
      EXPECT_EQ(ops, std::vector<std::string>{want.op}) << row.name << " in mode " << mode;
    }
  }
}

bool lock_free_for_others() {
  bool taken = false;
  std::thread t([&] {
    critical_section& lock = CEngineOS::peekInstance()->engine_lock();
    if (lock.try_lock(2000) == 0) {
      taken = true;
      lock.unlock();
    }
  });
  t.join();
  return taken;
}

// The device-state and notice functions of the flat API (engine running, live mode).
void check_device_api(CallLog& calls, qztest::LogCapture& log) {
  CClientContext* ctx = qz_singleton<CClientContext>::instance();
  ctx->set_net_state(1);
  uint32_t ip_before = ctx->local_ip();
  struct Net {
    const char* ip;
    int result;
    const char* line;
  } nets[] = {
      {nullptr, -1, "<-- set network state: localIp is null"},
      {"", -1, "<-- set network state: localIp is empty"},
  };
  for (const Net& n : nets) {
    calls.clear();
    log.clear();
    EXPECT_EQ(setNetworkState(2, n.ip), n.result);
    EXPECT_TRUE(log.contains(n.line)) << n.line;
    EXPECT_EQ(ctx->net_state(), 1);  // unchanged
    EXPECT_EQ(ctx->local_ip(), ip_before);
    EXPECT_TRUE(calls.ops().empty());
  }
  calls.clear();
  log.clear();
  EXPECT_EQ(setNetworkState(2, "10.9.8.7"), 0);
  EXPECT_NE(log_text(log).find("setNetworkState() state = 2 localIp:10.9.8.7"), std::string::npos);
  EXPECT_NE(log_text(log).find("L:"), std::string::npos);
  EXPECT_EQ(ctx->net_state(), 2);
  EXPECT_EQ(ctx->local_ip(), (10u << 24) | (9u << 16) | (8u << 8) | 7u);
  EXPECT_EQ(calls.ops(), std::vector<std::string>{"live.onUpdateLocalIP"});
  ctx->set_net_state(0);

  ctx->set_running_mode(0);
  log.clear();
  setRunningMode(-1);
  EXPECT_TRUE(log.contains("error mode:-1"));
  EXPECT_EQ(ctx->running_mode(), 0);
  setRunningMode(1);
  EXPECT_EQ(ctx->running_mode(), 1);
  EXPECT_TRUE(log.contains("set run mode:1"));
  setRunningMode(0);

  // Masking words: -1 draws random ones, other values are the fixed word.
  EXPECT_EQ(setTransMask(1234), 0);
  EXPECT_EQ(P2PUtils::getProtolRand(), 1234u);
  EXPECT_EQ(setTransMask(0), 0);
  EXPECT_EQ(P2PUtils::getProtolRand(), 0u);
  EXPECT_EQ(setTransMask(-1), 0);
  std::set<uint32_t> words;
  for (int i = 0; i < 8; ++i) words.insert(P2PUtils::getProtolRand());
  EXPECT_GT(words.size(), 1u);
  EXPECT_EQ(words.count(0u), 0u);
  setTransMask(0);

  EXPECT_EQ(setLog(1, 5), 0);
  EXPECT_TRUE(P2PUtils::isEnablePrintScreen());
  EXPECT_EQ(setLog(0, 5), 0);
  EXPECT_FALSE(P2PUtils::isEnablePrintScreen());
  log.clear();
  EXPECT_EQ(flushLog(), 0);
  EXPECT_TRUE(log.contains("engine flushLog"));
  EXPECT_GE(getRand(), 0);

  // Channel notices: refused ids only log, good ones reach the live facade.
  struct Notice {
    const char* name;
    int (*call)();
    int result;
    const char* line;
    std::vector<std::string> ops;
  } notices[] = {
      {"notifyBuffering(0)", [] { notifyBuffering(0, 2, 300); return 0; }, 0,
       "engine notifyBuffering:0,times:2,300ms", {}},
      {"notifyBuffering(3)", [] { notifyBuffering(3, 2, 300); return 0; }, 0,
       "engine notifyBuffering:3,times:2,300ms", {"live.notify_chan_buffering"}},
      {"sendFrontLog(0)", [] { sendFrontLog(0, "x"); return 0; }, 0, "chanId is not correct", {}},
      {"sendFrontLog(null)", [] { sendFrontLog(3, nullptr); return 0; }, 0, "frontLog is NULL", {}},
      {"sendFrontLog(empty)", [] { sendFrontLog(3, ""); return 0; }, 0, "frontLog length is 0, chanId:3", {}},
      {"sendFrontLog(3)", [] { sendFrontLog(3, "hello"); return 0; }, 0, "", {"live.sendFrontLog"}},
      {"getDownSpeed(0)", [] { return getDownSpeed(0); }, 0, "chanId:0 is not correct", {}},
      {"getDownSpeed(3)", [] { return getDownSpeed(3); }, 109, "", {"live.getDownSpeed"}},
      {"setUpnpResult(3)", [] { return setUpnpResult(3, "mapped"); }, 0, "engine uPnP's result:chan:3,mapped",
       {"live.notify_upnp_result"}},
  };
  for (const Notice& n : notices) {
    calls.clear();
    log.clear();
    EXPECT_EQ(n.call(), n.result) << n.name;
    if (*n.line) {
      EXPECT_TRUE(log.contains(n.line)) << n.name;
    }
    EXPECT_EQ(calls.ops(), n.ops) << n.name;
  }
}

std::string make_work_dir() {
  char tmpl[] = "/tmp/qz_engine_lifecycle_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  return dir;
}

// Runs first, before any thread exists: a child whose start fails. Nothing is
// left running, the flag is down, and the next call reports the failure again or,
// given a good path, starts the engine.
TEST(EngineLifecycle, AFailedStartClearsTheFlagAndTheNextCallStartsAfresh) {
  std::string dir = make_work_dir();
  pid_t pid = fork();
  if (pid == 0) {
    std::string too_long = "/tmp/" + std::string(300, 'w');
    int first = init(too_long.c_str(), nullptr);
    if (first == 0) _exit(1);
    if (isInit() != 0) _exit(2);
    if (CEngineOS::peekInstance() != nullptr) _exit(3);
    if (init(too_long.c_str(), nullptr) != first) _exit(4);  // the failure, not a pretended success
    if (init(dir.c_str(), nullptr) != 0) _exit(5);
    if (isInit() != 1 || CEngineOS::peekInstance() == nullptr || zik_get_work_mod() != 1) _exit(6);
    uninit();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::system(("rm -rf " + dir).c_str());
}

TEST(EngineLifecycle, FromLoadToUninit) {
  qztest::LogCapture log_lines;
  CallLog calls;
  qztest::RecordingLive live(calls);
  qztest::RecordingVod vod(calls);
  live.task = reinterpret_cast<IChanTask*>(&g_live_task_tag);
  vod.task = reinterpret_cast<IChanTask*>(&g_vod_task_tag);
  ILiveNetPm::install(&live);
  IVodNetPm::install(&vod);

  // Before init: no engine, no mode, nothing dispatched.
  EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
  EXPECT_EQ(zik_get_work_mod(), 0);
  EXPECT_EQ(isInit(), 0);
  int info_length = -1;
  getEngineCompileInfo(info_length);
  EXPECT_EQ(info_length, 0);
  check_dispatch(calls, 0);
  setParam("wkm=2");  // must not create the engine before init
  EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
  EXPECT_EQ(zik_get_work_mod(), 0);
  EXPECT_TRUE(calls.ops().empty());

  // A port set before init is the one the engine uses.
  EXPECT_EQ(qz_set_and_get_http_port(47001, 0), 47001);

  // The previous run's crash record, written independently of the engine.
  std::string dir = make_work_dir();
  std::string record = dir + "/crash_time.log";
  std::string py = "python3 -c \"import struct,sys; open(sys.argv[1],'wb').write(struct.pack('<QIi16s', "
                   "0x7f0012345678, 1700000000, 42, b'qz-main'))\" " + record;
  ASSERT_EQ(std::system(py.c_str()), 0);

  // A first thread makes ThreadSanitizer start its own background thread now,
  // so that it is not counted as one of the engine's.
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<Task> before = tasks();
  calls.clear();
  ASSERT_EQ(init(dir.c_str(), nullptr), 0);
  EXPECT_EQ(isInit(), 1);
  CEngineOS* engine = CEngineOS::peekInstance();
  ASSERT_NE(engine, nullptr);

  // Four new threads, started in order: monitor, comm, HTTP client, main.
  // (Helper threads of the test itself may linger in /proc for a moment.)
  std::vector<Task> after, fresh;
  for (int i = 0; i < 300; ++i) {
    after = tasks();
    fresh.clear();
    for (const Task& t : after)
      if (std::none_of(before.begin(), before.end(), [&](const Task& b) { return b.tid == t.tid; }))
        fresh.push_back(t);
    bool named = std::count_if(fresh.begin(), fresh.end(), [](const Task& t) {
                   return t.name == "qz-monitor" || t.name == "qz-comm" || t.name == "qz-main";
                 }) == 3;
    if (named && fresh.size() == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh[0].name, "qz-monitor");
  EXPECT_EQ(fresh[1].name, "qz-comm");
  EXPECT_NE(fresh[2].name, "qz-main");  // the HTTP client's
  EXPECT_EQ(fresh[3].name, "qz-main");
  EXPECT_NE(engine->main_thread(), 0u);
  EXPECT_NE(engine->monitor_thread(), 0u);
  EXPECT_NE(engine->comm_thread(), 0u);

  // Work mode 1: the live facade opened on the main reactor, under the engine lock.
  EXPECT_EQ(zik_get_work_mod(), 1);
  ASSERT_EQ(calls.ops(), std::vector<std::string>{"live.open"});
  EXPECT_TRUE(calls.calls()[0].engine_locked);
  EXPECT_EQ(live.opened_on, &engine->reactor());
  EXPECT_TRUE(lock_free_for_others());

  // Paths, log directory and the previous crash record (read once, then gone).
  EXPECT_EQ(std::string(qz_get_work_path()), dir + "/");
  EXPECT_EQ(std::string(qz_get_app_path()), dir + "/");
  struct stat st;
  EXPECT_EQ(stat((dir + "/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat(record.c_str(), &st), 0);
  const qz_crash_record* crash = qz_get_pre_crash_info();
  EXPECT_EQ(crash->address, 0x7f0012345678ull);
  EXPECT_EQ(crash->crash_sec, 1700000000u);
  EXPECT_EQ(crash->run_sec, 42);
  EXPECT_STREQ(crash->thread_name, "qz-main");

  // The version text and the port.
  const char* info = getEngineCompileInfo(info_length);
  EXPECT_TRUE(looks_like_build_info(info)) << info;
  EXPECT_EQ(info_length, static_cast<int>(std::strlen(info)) + 1);
  EXPECT_TRUE(log_lines.contains(std::string("engInfo: ") + info));
  EXPECT_TRUE(log_lines.contains("start http task, port:47001"));
  EXPECT_EQ(qz_set_and_get_http_port(5000, 0), 47001);
  EXPECT_EQ(qz_set_and_get_http_port(70000, 1), 47001);  // not a port: refused

  // A second init changes nothing.
  log_lines.clear();
  EXPECT_EQ(init(dir.c_str(), nullptr), 0);
  EXPECT_LE(tasks().size(), after.size());
  EXPECT_EQ(CEngineOS::peekInstance(), engine);
  EXPECT_FALSE(log_lines.contains("qz_system_init completed"));
  EXPECT_TRUE(log_lines.contains("<-- engine init completed"));

  check_dispatch(calls, 1);
  EXPECT_EQ(use_chan_byid(3, [](IChanTask* t) {
              EXPECT_EQ(t, reinterpret_cast<IChanTask*>(&g_live_task_tag));
              return qztest::engine_lock_held() ? 7 : 8;
            }),
            7);
  live.task = nullptr;
  EXPECT_EQ(use_chan_byid(4, [](IChanTask*) { return 7; }), -1);

  // Settings and device state through the flat API, in live mode.
  check_device_api(calls, log_lines);

  // "wkm": 2 closes live and opens VOD, all under the engine lock.
  calls.clear();
  log_lines.clear();
  setParam("wkm=2");
  EXPECT_EQ(zik_get_work_mod(), 2);
  std::vector<qztest::FacadeCall> switched = calls.calls();
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0].op, "live.close");
  EXPECT_EQ(switched[1].op, "vod.open");
  EXPECT_TRUE(switched[0].engine_locked);
  EXPECT_TRUE(switched[1].engine_locked);
  EXPECT_EQ(vod.opened_on, &engine->reactor());
  EXPECT_TRUE(log_lines.contains("engine work mode 1 --> 2"));
  EXPECT_TRUE(lock_free_for_others());
  check_dispatch(calls, 2);

  // The same mode again, and values that are no mode, change nothing.
  struct Switch {
    const char* text;
    int mode;
    std::vector<std::string> ops;
  } switches[] = {
      {"wkm=2", 2, {}},
      {"wkm=0", 2, {}},
      {"wkm=3", 2, {}},
      {"wkm=abc", 2, {}},
      {"wkm=257", 1, {"vod.close", "live.open"}},  // low byte 1
      {"wkm=258", 2, {"live.close", "vod.open"}},  // low byte 2
      {"wkm=1", 1, {"vod.close", "live.open"}},
      {"wkm=", 1, {}},  // empty: the default 1, already the mode
  };
  for (const Switch& s : switches) {
    calls.clear();
    log_lines.clear();
    setParam(s.text);
    EXPECT_EQ(zik_get_work_mod(), s.mode) << s.text;
    EXPECT_EQ(calls.ops(), s.ops) << s.text;
    if (s.ops.empty()) {
      EXPECT_FALSE(log_lines.contains("engine work mode")) << s.text;
    }
    EXPECT_TRUE(lock_free_for_others()) << s.text;
  }

  // Switching while other host threads dispatch: each call reaches one facade.
  {
    calls.clear();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread host([&] {
      while (!done.load()) {
        int r = get_down_speed(3);
        if (r == 109 || r == 209) {
          answered.fetch_add(1);
        } else {
          ADD_FAILURE() << "answer " << r;
        }
      }
    });
    for (int i = 0; i < 10; ++i) setParam(i % 2 ? "wkm=1" : "wkm=2");
    done.store(true);
    host.join();
    EXPECT_EQ(zik_get_work_mod(), 1);
    EXPECT_GT(answered.load(), 0);
  }

  // Uninit closes the work mode's facade and stops every thread the engine started.
  calls.clear();
  EXPECT_EQ(uninit(), 0);
  EXPECT_EQ(calls.ops(), std::vector<std::string>{"live.close"});
  EXPECT_EQ(isInit(), 0);
  EXPECT_EQ(zik_get_work_mod(), 0);
  EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
  std::vector<Task> stopped;
  for (int i = 0; i < 300; ++i) {
    stopped = tasks();
    if (stopped.size() == before.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stopped.size(), before.size());
  EXPECT_TRUE(std::none_of(stopped.begin(), stopped.end(), [](const Task& t) {
    return t.name.compare(0, 3, "qz-") == 0;
  }));
  EXPECT_EQ(CEngineOS::releaseOS(), 0);  // nothing left to release

  // Channel calls answer as with no engine, and a setting does not start one.
  calls.clear();
  check_dispatch(calls, 0);
  setParam("wkm=2");
  EXPECT_EQ(CEngineOS::peekInstance(), nullptr);
  EXPECT_TRUE(calls.ops().empty());

  // init starts the same engine object again, with its threads, in work mode 1.
  log_lines.clear();
  ASSERT_EQ(init(dir.c_str(), nullptr), 0);
  EXPECT_EQ(CEngineOS::peekInstance(), engine);
  EXPECT_EQ(zik_get_work_mod(), 1);
  EXPECT_EQ(calls.ops(), std::vector<std::string>{"live.open"});
  EXPECT_TRUE(log_lines.contains("<-- qz_system_init completed"));
  EXPECT_TRUE(log_lines.contains("start http task, port:47001"));
  EXPECT_NE(engine->main_thread(), 0u);
  live.task = reinterpret_cast<IChanTask*>(&g_live_task_tag);
  check_dispatch(calls, 1);
  EXPECT_EQ(uninit(), 0);
  EXPECT_EQ(CEngineOS::peekInstance(), nullptr);

  ILiveNetPm::install(nullptr);
  IVodNetPm::install(nullptr);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
