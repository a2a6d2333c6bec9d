// ctest-labels: tsan
// The three VOD kinds and a play server over real UDP on loopback: the loopback tracker
// answers the play-information request with a play-server group (1016, type 3) naming the
// play-server stand-in (tests/origin/test_server_peer.py with --vod). The task's P2P engine
// quick-connects to it (4012, the kind's sealed login text in the account field, which the
// stand-in opens with the shared key and checks), hands it the storage text (4014), and
// downloads the index the reply named piece by piece (4041): the stored index equals the
// file the play server holds and the host's event 8197 names the play server. A login the
// play server cannot open is refused; quick-connect replies from another address or with
// another code, and a media-file answer with another code, are dropped. On the injected
// clock: a tracker silent for 20 s makes the request task fall back to the default play
// server, which names the item in its media-file answer (4063); a play server silent for
// 20 s loses its link, and the tracker is told and asked again.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client_context.h"
#include "engine/engine_api.h"
#include "p2p/channel_group.h"
#include "runtime/alloc.h"
#include "runtime/builtin_keys.h"
#include "runtime/engine_version.h"
#include "runtime/qz_singleton.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_kind_rig.h"
#include "tests/vod/support/vod_play_server_lab.h"
#include "tests/vod/support/vod_task_rig.h"
#include "tests/vod/support/vod_tracker_host.h"
#include "vod/vod_catchup_chan_task.h"
#include "vod/vod_drm_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mpt_mpq_chan_task.h"
#include "vod/vod_task_tracker_link.h"
#include "vod/vod_tracker.h"

namespace {

using namespace std::chrono_literals;

const char* kPassword = "nd-Pw-7731";
const char* kProxyAuth = "PA-5150";
const char* kPmKey = "play-server-test-key";
const char* kFileKey = "FK-SERVER-3";
const char* kHostToken = "tkn-pm-6604-secret";  // the host's token, sent to the tracker
const std::string kIndex = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nseg1.ts\n#EXT-X-ENDLIST\n";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has_item(const std::string& query, const std::string& item) {
  return ("&" + query + "&").find("&" + item + "&") != std::string::npos;
}

const std::string kAccount =
    std::string("fkey=FK1&fid=F1&resNetDisk=disk1&fsize=5000&resTtNum=TT9&nduser=user1&ndpwd=") + kPassword +
    "&ndlgtyp=pwd";

class VodPlayServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "openssl is missing: install openssl";
  }
  // Play servers named by "ph" are never loopback addresses: such a test runs the engine in
  // a namespace of its own and the stand-ins at the other end of its link.
  virtual bool inNamespaces() const { return false; }
  void SetUp() override {
    qztest::OriginPlace place;
    std::string at = "127.0.0.1";
    std::vector<std::string> trackerAt = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    if (inNamespaces()) {
      const std::string why = qztest::netns_unavailable();
      if (!why.empty()) GTEST_SKIP() << why;
      lab = std::make_unique<qztest::NetnsLab>(2);
      ASSERT_TRUE(lab->ok()) << lab->reason();
      qztest::NetnsLab* l = lab.get();
      place = qztest::OriginPlace{l->name(0), [l](const std::function<void()>& f) { return l->enter(0, f); }};
      at = dotted(lab->hubIp(1));
      trackerAt = {at};
    }
    tracker_proc = std::make_unique<qztest::TestTrackerProc>(trackerAt, std::vector<std::string>{"--token", "nokey"},
                                                              place);
    ASSERT_TRUE(tracker_proc->ok()) << tracker_proc->error();
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path() + "/pm' '" + dir.path() + "/fdir'").c_str()), 0);
    std::ofstream(dir.path() + "/pm/index.m3u8") << kIndex;
    server = std::make_unique<qztest::OriginProc>(
        "test_server_peer.py", std::vector<std::string>{at},
        std::vector<std::string>{"--vod", dir.path() + "/pm", "--pm-key", kPmKey, "--file-key", kFileKey,
                                 "--index", "index.m3u8", "--mask", "none"},
        place);
    ASSERT_TRUE(server->ok()) << server->error();
    selfIp = inNamespaces() ? dotted(lab->ip(1)) : "127.0.0.1";
    ASSERT_EQ(CVodFileStorage::instance()->set_dir_root((dir.path() + "/fdir").c_str()), 1);
    int n = 0;
    getEngineCompileInfo(n);
    if (n == 0) qz_fill_engine_info();
    qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, selfIp.c_str());
    savedKey = getConnectToPmAesKey();
    ASSERT_TRUE(qz_set_pm_aes_key(kPmKey));
    CVodChanTask::set_connect_id(host.connectId);
    host.token = kHostToken;
    CVodChanTask::set_allow_seeder(1);
  }
  void TearDown() override {
    {
      std::lock_guard<critical_section> g(main.lock);
      if (task) task->force_close();
      if (tracker) tracker->close(false);
      host.task = nullptr;
    }
    std::this_thread::sleep_for(100ms);
    main.stop();
    task.reset();
    link.reset();
    tracker.reset();
    CVodChanTask::set_allow_seeder(0);
    qz_set_pm_aes_key(savedKey.c_str());
    if (HasFailure()) {
      // What the engine said, for the failure's reader.
      const auto lines = logs.lines();
      for (size_t i = lines.size() > 400 ? lines.size() - 400 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
    }
    qztest::expect_logs_hide(logs, {kPassword, kProxyAuth, kHostToken});
  }
  void cmd(qztest::OriginProc& p, const std::string& line) {
    const std::string r = p.command(line);
    ASSERT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }
  void login(uint8_t kind) {
    qztest::NetnsLab* l = lab.get();
    // The transport's sockets open where the engine lives.
    std::function<bool(const std::function<void()>&)> where;
    if (l != nullptr) where = [l](const std::function<void()>& f) { return l->enter(1, f); };
    tracker = qztest::login_kind_tracker(main, kind, tracker_proc->addr(0), &host, &records, where);
    ASSERT_NE(tracker, nullptr);
    ASSERT_EQ(tracker->state(), TrackerBase::STATE_CONNECTED);
    link.reset(new CVodTaskTrackerLink(tracker.get()));
  }
  // The tracker answers with a play-server group naming the stand-in.
  void playServerAnswer(const std::string& playType) {
    cmd(*tracker_proc, "set playinfo groups=3:gid=21,value=5,desc=pm1,addrs=" + server->addr(0) +
                          ",extra=cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3Dindex.m3u8%26fileKey%3D"
                          "FKANSWER%26playType%3D" +
                          playType + "%26Proxy-AuthId%3D" + kProxyAuth);
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit, qztest::FakeMonoClock* clock = nullptr,
               uint64_t stepMs = 50) {
    return qztest::wait_locked(main, done, limit, clock, stepMs);
  }
  // Moves the fake clock on by `ms` in steps, letting the reactor run between them.
  void pass(qztest::FakeMonoClock& clock, uint64_t ms, uint64_t stepMs = 100) {
    for (uint64_t done = 0; done < ms; done += stepMs) {
      {
        std::lock_guard<critical_section> g(main.lock);
        clock.advance(stepMs);
      }
      std::this_thread::sleep_for(3ms);
    }
  }
  std::string event8197() {
    for (const auto& e : pub->events)
      if (e.code == 8197) return e.name;
    return std::string();
  }
  template <class Kind>
  void startRequestTask(const unsigned char* hash, uint8_t solution, const std::string& params) {
    std::lock_guard<critical_section> g(main.lock);
    auto* t = new qztest::RigKind<Kind>(hash, 91, 65536, 0, 0, solution, 0, 1);
    task.reset(t);
    host.task = t;
    ASSERT_EQ(task->create(&main.reactor, link.get()), 0);
    pub = t->pub;
    ASSERT_EQ(task->startPlay("item", params.c_str()), 1);
  }
  // An item of 20 bytes from `base` on, with its record in the disk cache; its hex text.
  std::string newItem(uint8_t base, unsigned char* hash, uint8_t solution = 1) {
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(base + i);
    EXPECT_NE(CVodFileStorage::instance()->create_resource(hash, 4, 65536, 4 * 65536, "TT9", "disk1", solution),
              nullptr);
    return qztest::hash_hex(hash);
  }
  std::vector<qztest::OriginLogEntry> serverLog(const std::string& dir, uint32_t type) {
    return server->entries(dir, type);
  }

  qztest::LogCapture logs;
  qztest::TempDir dir;
  static std::string dotted(uint32_t hostOrder) {
    return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 255) + "." +
           std::to_string((hostOrder >> 8) & 255) + "." + std::to_string(hostOrder & 255);
  }

  std::unique_ptr<qztest::NetnsLab> lab;
  std::string selfIp;
  std::unique_ptr<qztest::TestTrackerProc> tracker_proc;
  std::unique_ptr<qztest::OriginProc> server;
  qztest::ReactorThread main{"vod-pm"};
  qztest::KindRoutingHost host;
  qztest::FakeVodRecords records;
  std::unique_ptr<CVodTracker> tracker;
  std::unique_ptr<CVodTaskTrackerLink> link;
  std::unique_ptr<CVodKindChanTask> task;
  qztest::RigPublisher* pub = nullptr;
  std::string savedKey;
};

struct KindCase {
  const char* name;
  uint8_t kind;
  uint8_t solution;
  std::string params;
  std::string playType;  // in the tracker's answer
  std::function<void(VodPlayServer&, const unsigned char*)> start;
  std::string loginKeys;    // as the play server opened them
  std::string storageKeys;  // "" when no 4014 goes out
  std::string loginText;    // the whole opened texts ("{hash}" for the item's hash)
  std::string storageText;
  uint32_t indexType;
  std::vector<std::string> query;  // items of the 8197 text
};

}  // namespace

// Under a name the fixture can reach from the table.
class VodPlayServerKinds : public VodPlayServer {
 public:
  template <class Kind>
  void start(const unsigned char* hash, uint8_t solution, const std::string& params) {
    startRequestTask<Kind>(hash, solution, params);
  }
  void runCase(const KindCase& c, uint8_t salt);
};

void VodPlayServerKinds::runCase(const KindCase& c, uint8_t salt) {
  unsigned char hash[20];
  const std::string hex = newItem(static_cast<uint8_t>(0x50 + salt), hash, c.solution);
  login(c.kind);
  playServerAnswer(c.playType);
  const size_t quick0 = serverLog("in", 4012).size();
  const size_t storage0 = serverLog("vod", 4014).size();
  c.start(*this, hash);
  ASSERT_TRUE(waitFor([&] { return !event8197().empty(); }, 20s)) << "no event 8197";
  std::string query;
  {
    std::lock_guard<critical_section> g(main.lock);
    query = event8197();
    EXPECT_EQ(task->m_cdnMode, 0);
    EXPECT_EQ(task->playHashText(), hex);
  }
  // The login the play server opened: the kind's keys, accepted.
  const auto quick = serverLog("in", 4012);
  ASSERT_GT(quick.size(), quick0);
  EXPECT_EQ(quick.back().get("login"), "ok");
  EXPECT_EQ(quick.back().get("keys"), c.loginKeys);
  const auto withHash = [&](std::string text) {
    const size_t at = text.find("{hash}");
    if (at != std::string::npos) text.replace(at, 6, hex);
    return text;
  };
  EXPECT_EQ(quick.back().get("loginsha1"), qztest::sha1_of_text(withHash(c.loginText)))
      << "the opened login text is " << withHash(c.loginText);
  EXPECT_EQ(quick.back().get("chan"), lower(hex));
  EXPECT_FALSE(serverLog("out", 4013).empty());
  const auto storage = serverLog("vod", 4014);
  if (c.storageKeys.empty()) {
    EXPECT_EQ(storage.size(), storage0);
  } else {
    ASSERT_GT(storage.size(), storage0);
    EXPECT_EQ(storage.back().get("keys"), c.storageKeys);
    EXPECT_EQ(storage.back().get("sha1"), qztest::sha1_of_text(c.storageText))
        << "the opened storage text is " << c.storageText;
  }
  // The index came from the play server by the name its reply carried.
  const auto asked = serverLog("vod", 4041);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().get("name"), "index.m3u8");
  EXPECT_EQ(asked.back().get("restype"), std::to_string(c.indexType));
  EXPECT_EQ(asked.back().get("found"), "1");
  char* stored = CVodFileStorage::instance()->getM3u8(hex.c_str());
  EXPECT_EQ(std::string(stored ? stored : ""), kIndex);
  free_ex(stored);
  for (const std::string& k : c.query) EXPECT_TRUE(has_item(query, k)) << k << " in " << query;
  EXPECT_TRUE(has_item(query, "ph=" + server->addr(0))) << query;
  EXPECT_TRUE(has_item(query, "cgSvrId=21")) << query;
  qztest::close_kind_run(main, task, tracker, host);
  cmd(*tracker_proc, "set playinfo off");
  CVodFileStorage::instance()->remove_chan_node_and_data(hash);
}

TEST_F(VodPlayServerKinds, EachKindLogsInToThePlayServerAndTakesTheIndexFromIt) {
  main.start();
  const std::vector<KindCase> cases = {
      {"mpt",
       TrackerBase::KIND_VOD,
       1,
       kAccount + "&trfid=S77&trfsize=6000",
       "mpt",
       [](VodPlayServer& f, const unsigned char* h) {
         static_cast<VodPlayServerKinds&>(f).start<CVodMptMpqChanTask>(
             h, 1, kAccount + "&trfid=S77&trfsize=6000");
       },
       "EXTRA,PLAYTYPE,isFromTracker",
       "Proxy-AuthId,fileId,fileSize,playSource",
       "EXTRA=TT9&PLAYTYPE=mpt&isFromTracker=1",
       std::string("Proxy-AuthId=") + kProxyAuth + "&fileId=S77&fileSize=6000&playSource=disk1",
       1,
       {"fid=F1", "trfid=S77", "pt=mpt", "soluty=1", "fkey=FKANSWER"}},
      {"drm",
       TrackerBase::KIND_VOD,
       7,
       kAccount,
       "RPD",
       [](VodPlayServer& f, const unsigned char* h) {
         static_cast<VodPlayServerKinds&>(f).start<CVodDrmChanTask>(h, 7, kAccount);
       },
       "EXTRA,PLAYTYPE,isFromTracker",
       "Proxy-AuthId,fileId,fileSize,playSource",
       "EXTRA=TT9&PLAYTYPE=RPD&isFromTracker=1",
       std::string("Proxy-AuthId=") + kProxyAuth + "&fileId=F1&fileSize=5000&playSource=disk1",
       3,
       {"fid=F1", "pt=DRM", "soluty=7", "useBlockIdMap=1"}},
      {"catch-up",
       TrackerBase::KIND_CATCHUP,
       0,
       "epgId=EPG-55&start=1700000000&duration=1800&soluty=0",
       "CRT",
       [](VodPlayServer& f, const unsigned char* h) {
         static_cast<VodPlayServerKinds&>(f).start<CVodCatchupChanTask>(
             h, 0, "epgId=EPG-55&start=1700000000&duration=1800&soluty=0");
       },
       "EPGID,STARTUTC,DURATION,PLAYTYPE,CODE,isFromTracker",
       "",
       "EPGID=EPG-55&STARTUTC=1700000000&DURATION=1800&PLAYTYPE=CRT&CODE={hash}&isFromTracker=1",
       "",
       3,
       {"epgId=EPG-55", "pt=CATCHUP-DRM"}},
  };
  uint8_t salt = 0;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c, salt++);
    if (HasFatalFailure()) return;
  }
}

// The play server refuses a login it cannot open; replies that do not come from where the
// quick connect went, or carry another code, never link it. Once the keys agree the next
// attempt logs in.
TEST_F(VodPlayServer, RefusedLoginAndForgedRepliesNeverLinkThePlayServer) {
  main.start();
  unsigned char hash[20];
  const std::string hex = newItem(0x70, hash);
  login(TrackerBase::KIND_VOD);
  playServerAnswer("mpt");
  cmd(*server, "answer 4012 off");
  startRequestTask<CVodMptMpqChanTask>(hash, 1, kAccount);
  ASSERT_TRUE(server->wait_for("in", 4012, 1, 10s)) << "no quick connect";
  // From an address the quick connect did not go to, and from the right one with another code.
  cmd(*server, "send 4013 from=127.0.0.9 play=last");
  cmd(*server, "send 4013 hcc=12345 play=last");
  cmd(*server, "sync");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->entries("in", 4014).empty()) << "a forged reply linked the play server";
  EXPECT_TRUE(server->entries("in", 4041).empty());
  // A login sealed under another key is refused (result 1).
  cmd(*server, "set pmkey other-key");
  cmd(*server, "answer 4012 on");
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : server->entries("in", 4012))
      if (e.get("login") == "sealed") return true;
    return false;
  }, 15s)) << "no quick connect after the forged replies";
  cmd(*server, "sync");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->entries("in", 4041).empty()) << "a refused login still asked for the index";
  {
    std::lock_guard<critical_section> g(main.lock);
    EXPECT_TRUE(event8197().empty());
  }
  cmd(*server, std::string("set pmkey ") + kPmKey);
  ASSERT_TRUE(waitFor([&] { return !event8197().empty(); }, 20s)) << "no index once the keys agree";
  const auto quick = server->entries("in", 4012);
  EXPECT_EQ(quick.back().get("login"), "ok");
  char* stored = CVodFileStorage::instance()->getM3u8(hex.c_str());
  EXPECT_EQ(std::string(stored ? stored : ""), kIndex);
  free_ex(stored);
  CVodFileStorage::instance()->remove_chan_node_and_data(hash);
}

// A tracker that never answers: 20 s after the request started, the task turns to the
// default play server ("ph") with the fall-back texts, waits for its media-file answer
// (a forged one with another code is dropped) and asks for the index with no name.
class VodPlayServerNetns : public VodPlayServer {
 protected:
  bool inNamespaces() const override { return true; }
};

TEST_F(VodPlayServerNetns, SilentTrackerFallsBackToTheDefaultPlayServer) {
  qztest::FakeMonoClock clock;
  main.start();
  unsigned char hash[20];
  newItem(0x90, hash);
  unsigned char media[20];
  for (int i = 0; i < 20; ++i) media[i] = static_cast<unsigned char>(0x11 + i);
  const std::string mediaHex = qztest::hash_hex(media);
  cmd(*server, "set hash " + mediaHex);
  cmd(*server, "set media off");
  login(TrackerBase::KIND_VOD);
  cmd(*tracker_proc, "set playinfo off");
  startRequestTask<CVodMptMpqChanTask>(hash, 1, kAccount + "&ph=" + server->addr(0));
  pass(clock, 19000);
  EXPECT_TRUE(server->entries("in", 4012).empty()) << "fell back before 20 s";
  ASSERT_TRUE(waitFor([&] { return !server->entries("vod", 4014).empty(); }, 20s, &clock)) << "no fall-back";
  {
    std::lock_guard<critical_section> g(main.lock);
    EXPECT_EQ(task->fromDefaultPm, 1);
    EXPECT_EQ(task->m_solutionType, 1);
  }
  const auto quick = server->entries("in", 4012);
  ASSERT_FALSE(quick.empty());
  EXPECT_EQ(quick.back().get("login"), "ok");
  EXPECT_EQ(quick.back().get("keys"), "EXTRA,PLAYTYPE,isFromTracker");
  EXPECT_EQ(quick.back().get("loginsha1"), qztest::sha1_of_text("EXTRA=TT9&PLAYTYPE=mpt&isFromTracker=0"));
  EXPECT_EQ(server->entries("vod", 4014).back().get("keys"),
            "fileId,fileSize,fileKey,playSource,username,password,loginType");
  EXPECT_EQ(server->entries("vod", 4014).back().get("sha1"),
            qztest::sha1_of_text(std::string("fileId=F1&fileSize=5000&fileKey=FK1&playSource=disk1&username=user1&"
                                             "password=") +
                                 kPassword + "&loginType=pwd"));
  // The task waits for the media-file answer: a forged one changes nothing.
  cmd(*server, "send 4063 hcc=4242 play=last");
  cmd(*server, "sync");
  pass(clock, 1000);
  EXPECT_TRUE(server->entries("vod", 4041).empty()) << "the index was asked before the media-file answer";
  cmd(*server, "send 4063 play=last");
  ASSERT_TRUE(waitFor([&] { return !event8197().empty(); }, 20s, &clock)) << "no event 8197";
  const auto asked = server->entries("vod", 4041);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().get("name"), "index.m3u8") << "the unnamed index is the play server's";
  std::string query;
  {
    std::lock_guard<critical_section> g(main.lock);
    query = event8197();
    EXPECT_EQ(task->playHashText(), mediaHex) << "the media-file answer names the item";
  }
  EXPECT_TRUE(has_item(query, "cgSvrDesc=defaultPm")) << query;
  EXPECT_TRUE(has_item(query, "ph=" + server->addr(0))) << query;
  EXPECT_TRUE(has_item(query, "soluty=1")) << query;
  EXPECT_TRUE(has_item(query, std::string("fkey=FK1"))) << query;
  CVodFileStorage::instance()->remove_chan_node_and_data(hash);
}

// A linked play server that goes silent is dropped after 20 s: the tracker hears the
// server's status (1) for the item, the task asks it again and the engine tries the server anew.
TEST_F(VodPlayServer, SilentPlayServerLosesItsLinkAndTheTaskAsksAgain) {
  qztest::FakeMonoClock clock;
  main.start();
  unsigned char hash[20];
  const std::string hex = newItem(0xA0, hash);
  records.records.push_back(qztest::FakeVodRecords::make(hex, 2, 0, 0));
  login(TrackerBase::KIND_VOD);
  playServerAnswer("mpt");
  startRequestTask<CVodMptMpqChanTask>(hash, 1, kAccount);
  ASSERT_TRUE(waitFor([&] { return !event8197().empty(); }, 20s, &clock, 10)) << "no index";
  // Keep-alives are answered while the server talks.
  pass(clock, 3000);
  EXPECT_FALSE(server->entries("in", 4017).empty());
  auto lost = [&] {
    for (const auto& st : records.statusSets)
      if (st.second == 1) return true;
    return false;
  };
  {
    std::lock_guard<critical_section> g(main.lock);
    ASSERT_FALSE(records.statusSets.empty()) << "the linked server's status 0 for the item";
    EXPECT_EQ(records.statusSets.front(), std::make_pair(hex, 0u));
    EXPECT_FALSE(lost());
  }
  const size_t requests = tracker_proc->entries("in", 1017).size();
  const size_t quicks = server->entries("in", 4012).size();
  cmd(*server, "set silent on");
  pass(clock, 18000);
  {
    std::lock_guard<critical_section> g(main.lock);
    EXPECT_FALSE(lost()) << "dropped before 20 s of silence";
  }
  ASSERT_TRUE(waitFor(lost, 20s, &clock, 100)) << "the link never timed out";
  {
    std::lock_guard<critical_section> g(main.lock);
    EXPECT_EQ(records.statusSets.back(), std::make_pair(hex, 1u));
    ASSERT_FALSE(host.infoRequests.empty());
    EXPECT_EQ(host.infoRequests.front(), hex);
  }
  // The task asked the tracker again, and the engine tries the play server anew.
  EXPECT_TRUE(tracker_proc->wait_for("in", 1017, requests + 1, 10s));
  EXPECT_TRUE(waitFor([&] { return server->entries("in", 4012).size() > quicks; }, 20s, &clock, 100));
  CVodFileStorage::instance()->remove_chan_node_and_data(hash);
}
