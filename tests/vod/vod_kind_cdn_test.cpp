// ctest-labels: tsan
// The three VOD kinds against the loopback test tracker over real UDP and nginx on
// loopback: a request task asks its tracker for the play information (1015 for catch-up,
// 1017 for DRM and MPT/MPQ, the fields read back from the tracker's log), the tracker
// answers with a CDN group (1016, type 4), the task stores the CDN address under the item,
// fetches its index from nginx with the group's header, and the task's receiver gets event
// 8197 with the kind's keys. No password, header or token reaches a log line.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client_context.h"
#include "p2p/channel_group.h"
#include "runtime/alloc.h"
#include "runtime/engine_version.h"
#include "runtime/qz_singleton.h"
#include "runtime/thin_http_client.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_kind_rig.h"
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

// Sent as ndpwd in kAccount. Its 10 characters are counted as a literal in the expected request
// length below, so a password of another length needs that sum changed too.
const char* kPassword = "nd-Pw-5521";
const char* kCdnSecret = "secret-cdn-7";
// nginx answers 403 under /vod/ without this value, so a stored index proves that the group's
// header went out with the fetch.
const char* kHeaderValue = "hdr-4410";
const std::string kIndex = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n";

// One row per VOD kind: what the task is built and started with, which request the tracker must
// log, and what the receiver must be told.
struct KindCase {
  const char* name;
  uint8_t kind;      // tracker kind
  uint8_t solution;  // the task is made with
  uint32_t request;  // request type sent to the tracker
  std::string params;
  // Builds the task from the item's hash and fills the second argument with a getter for the
  // task's publisher.
  std::function<CVodKindChanTask*(const unsigned char*, std::function<qztest::RigPublisher*()>&)> make;
  // Each entry is compared as a whole key=value item, so its position in the text does not matter.
  std::vector<std::string> keys;  // items of the 8197 text
};

template <class Kind>
CVodKindChanTask* make_kind(const unsigned char* hash, uint8_t solution, std::function<qztest::RigPublisher*()>& pub) {
  auto* t = new qztest::RigKind<Kind>(hash, 77, 65536, 0, 0, solution, 0, 1);
  // The getter reads t->pub at every call, so a publisher set after construction is still found.
  // It holds a bare pointer and must not be called once the task is gone.
  pub = [t] { return t->pub; };
  return t;
}

class VodKindCdn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http_client_initialze(1); }
  void SetUp() override {
    ASSERT_TRUE(origin.ok()) << origin.error();
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path() + "/nginx' '" + dir.path() + "/fdir'").c_str()), 0);
    // The index is served only with the group's header.
    const std::string extra =
        "    location /vod/ { if ($http_x_cdn_auth != \"" + std::string(kHeaderValue) + "\") { return 403; } }\n";
    // The document root is dir/root; each case writes its index below it later, under vod/ and the
    // item's hash.
    nginx.reset(new qztest::NginxServer(dir.path() + "/nginx", dir.path() + "/root", extra));
    ASSERT_TRUE(nginx->ok()) << "nginx is needed (apt-get install nginx)";
    ASSERT_EQ(CVodFileStorage::instance()->set_dir_root((dir.path() + "/fdir").c_str()), 1);
    int n = 0;
    getEngineCompileInfo(n);
    // The engine info belongs to the process, so it is filled only when the count comes back as
    // zero.
    if (n == 0) qz_fill_engine_info();
    qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, "127.0.0.1");
    main.start();
  }
  // Also runs after a failed assertion, when a case has left its task and tracker open. Both are
  // closed under the reactor's lock, then the reactor thread is stopped, and only then are the
  // objects freed: the task before the link it was created with, the link before the tracker it
  // points to.
  void TearDown() override {
    {
      std::lock_guard<critical_section> g(main.lock);
      if (task) task->force_close();
      if (tracker) tracker->close(false);
    }
    main.stop();
    // The host keeps a plain pointer to the task, so it is cleared before the task is freed.
    host.task = nullptr;
    task.reset();
    link.reset();
    tracker.reset();
  }
  void cmd(const std::string& line) {
    const std::string r = origin.command(line);
    ASSERT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }
  // The tracker of `kind` logged in to the loopback tracker.
  void login(uint8_t kind) {
    // The link is built from the raw tracker pointer, so the tracker has to exist and be connected
    // first.
    tracker = qztest::login_kind_tracker(main, kind, origin.addr(0), &host, &records);
    ASSERT_NE(tracker, nullptr);
    ASSERT_EQ(tracker->state(), TrackerBase::STATE_CONNECTED);
    link.reset(new CVodTaskTrackerLink(tracker.get()));
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    return qztest::wait_locked(main, done, limit);
  }

  // Members are destroyed in reverse order: the log capture, declared first, outlives everything
  // that may still log, and the temp folder outlives the nginx that serves from it.
  qztest::LogCapture logs;
  qztest::TempDir dir;
  qztest::TestTrackerProc origin{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"--token", "nokey"}};
  std::unique_ptr<qztest::NginxServer> nginx;
  qztest::ReactorThread main{"vod-kinds"};
  qztest::KindRoutingHost host;
  qztest::FakeVodRecords records;
  std::unique_ptr<CVodTracker> tracker;
  std::unique_ptr<CVodTaskTrackerLink> link;
  std::unique_ptr<CVodKindChanTask> task;
};

// Shared by the drm and mpt cases; mpt appends its trfid and trfsize.
const std::string kAccount =
    std::string("fkey=FK1&fid=F1&resNetDisk=disk1&fsize=5000&resTtNum=TT9&nduser=user1&ndpwd=") + kPassword +
    "&ndlgtyp=pwd&ph=127.0.0.1:9";

TEST_F(VodKindCdn, CdnNoticeFetchesTheIndexFromNginxAndTheHostGetsTheKindsKeys) {
  const std::vector<KindCase> cases = {
      {"catch-up",
       TrackerBase::KIND_CATCHUP,
       0,
       1015,
       "epgId=EPG-420000&start=1700000000&duration=1800&soluty=0",
       [](const unsigned char* h, std::function<qztest::RigPublisher*()>& p) {
         return make_kind<CVodCatchupChanTask>(h, 0, p);
       },
       {"epgId=EPG-420000", "start=1700000000", "duration=1800", "pt=CATCHUP-DRM"}},
      {"drm",
       TrackerBase::KIND_VOD,
       7,
       1017,
       kAccount,
       [](const unsigned char* h, std::function<qztest::RigPublisher*()>& p) {
         // The solution is written twice per case, here for the task and in the row for the disk
         // record and the expected play type; the two must agree.
         return make_kind<CVodDrmChanTask>(h, 7, p);
       },
       {"fid=F1", "fkey=FKANSWER", "pt=DRM", "useBlockIdMap=1", "soluty=7", "soluba=1", "fsize=5000"}},
      {"mpt",
       TrackerBase::KIND_VOD,
       1,
       1017,
       kAccount + "&trfid=S77&trfsize=6000",
       [](const unsigned char* h, std::function<qztest::RigPublisher*()>& p) {
         return make_kind<CVodMptMpqChanTask>(h, 1, p);
       },
       {"fid=F1", "trfid=S77", "fsize=5000", "trfsize=6000", "pt=mpt", "useBlockIdMap=0", "soluty=1"}},
  };
  // Shifts the hash bytes so that each case has its own item in the shared storage: the first hash
  // runs from 0x30 to 0x43, the second from 0x31 to 0x44.
  uint8_t salt = 0;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(0x30 + i + salt);
    ++salt;
    const std::string hex = qztest::hash_hex(hash);
    // The item's index under nginx, and its record in the disk cache.
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path() + "/root/vod/" + hex + "'").c_str()), 0);
    // The temporary stream closes at the end of the statement, so the index is complete on disk
    // before the task can ask for it.
    std::ofstream(dir.path() + "/root/vod/" + hex + "/index.m3u8") << kIndex;
    ASSERT_NE(CVodFileStorage::instance()->create_resource(hash, 4, 65536, 4 * 65536, "TT9", "disk1", c.solution),
              nullptr);
    login(c.kind);
    // Percent escapes keep the values apart from the command's own commas and equals signs: %3A
    // stands for a colon, %3D for an equals sign, %26 for an ampersand. {hash} ends up as the
    // item's hash, as the stored address checked below shows.
    const std::string server = "http%3A//127.0.0.1%3A" + std::to_string(nginx->port()) + "/vod/{hash}";
    cmd("set playinfo groups=4:gid=9,value=3,desc=edge,server=" + server +
        ",token=cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3Dindex.m3u8%26fileKey%3DFKANSWER%26playType%3DRPD"
        "%26tk%3D" +
        kCdnSecret + ",header=X-Cdn-Auth%3A%20" + kHeaderValue);
    std::function<qztest::RigPublisher*()> pub;
    {
      // The reactor thread is already running, so the task is made, given to the host, created and
      // started under one hold of its lock.
      std::lock_guard<critical_section> g(main.lock);
      task.reset(c.make(hash, pub));
      host.task = task.get();
      ASSERT_EQ(task->create(&main.reactor, link.get()), 0);
      ASSERT_EQ(task->startPlay("item", c.params.c_str()), 1);
    }
    // Gives the text of the first 8197 event, or an empty string while there is none, which is
    // what the wait below tests.
    auto event = [&]() -> std::string {
      for (const auto& e : pub()->events)
        if (e.code == 8197) return e.name;
      return std::string();
    };
    ASSERT_TRUE(waitFor([&] { return !event().empty(); }, 20s)) << "no event 8197";
    std::string query;
    {
      std::lock_guard<critical_section> g(main.lock);
      // The text is copied under the lock, so the checks after this block need no lock for it.
      query = event();
      EXPECT_EQ(task->rqxAnswered, 1);
      EXPECT_EQ(task->m_cdnMode, 1);
      EXPECT_EQ(task->playHashText(), hex);
    }
    // Ampersands around both the text and the key force whole-item matches: fsize=5000 cannot be
    // found inside trfsize=5000, nor soluty=1 inside soluty=17.
    for (const std::string& k : c.keys)
      EXPECT_NE(("&" + query + "&").find("&" + k + "&"), std::string::npos) << k << " in " << query;
    EXPECT_NE(query.find("chan=" + hex), std::string::npos);
    EXPECT_NE(query.find("md5=" + hex), std::string::npos);
    // The tracker got the kind's request with the task's sequence number.
    const auto requests = origin.entries("in", c.request);
    // drm and mpt both send 1017, so the checks read the last entry, the one of the current case.
    ASSERT_FALSE(requests.empty());
    // The tracker's log is compared with a lower-case copy, while paths and event texts use the
    // hash as hash_hex wrote it.
    std::string lowerHex = hex;
    for (char& ch : lowerHex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(requests.back().get("hash"), lowerHex);
    EXPECT_EQ(requests.back().get("reqseq"), std::to_string(task->requestSeq));
    // The sizes of the layout: 84 bytes besides the EPG id, 84 besides the eight texts.
    EXPECT_EQ(requests.back().get("len"),
              c.request == 1015 ? "90" : std::to_string(84 + 2 + 3 + 3 + 3 + 5 + 5 + 10 + 3));
    if (c.request == 1015) {
      EXPECT_EQ(requests.back().get("epg"), "EPG-420000");
      EXPECT_EQ(requests.back().get("start"), "1700000000");
    } else {
      EXPECT_EQ(requests.back().get("fileid"), "F1");
      EXPECT_EQ(requests.back().get("size"), "5000");
      EXPECT_EQ(requests.back().get("passlen"), std::to_string(std::strlen(kPassword)));
      // Solution 1 must be announced as mpt; the drm case, with solution 7, as RPD.
      EXPECT_EQ(requests.back().get("playtype"), c.solution == 1 ? "mpt" : "RPD");
    }
    // nginx served the index to the group's header; the address went into the cache.
    const std::string access = nginx->access_log();
    // The closing quote before 200 ties the status to this very request line, so a 403 for the
    // same path does not match.
    EXPECT_NE(access.find("GET /vod/" + hex + "/index.m3u8 HTTP/1.1\" 200"), std::string::npos) << access;
    char* addr = nullptr;
    char* header = nullptr;
    EXPECT_EQ(CVodFileStorage::instance()->getCdnAddr(hex.c_str(), &addr, &header), 2);
    EXPECT_EQ(std::string(addr ? addr : ""), "http://127.0.0.1:" + std::to_string(nginx->port()) + "/vod/" + hex);
    EXPECT_EQ(std::string(header ? header : ""), std::string("X-Cdn-Auth: ") + kHeaderValue);
    // The address, the header and the index text come back as buffers that the caller releases
    // with free_ex.
    free_ex(addr);
    free_ex(header);
    char* stored = CVodFileStorage::instance()->getM3u8(hex.c_str());
    EXPECT_EQ(std::string(stored ? stored : ""), kIndex);
    free_ex(stored);
    // Ends this case's run before the next login replaces the tracker and the link.
    qztest::close_kind_run(main, task, tracker, host);
    // Withdraws the answer, which names this case's file key and address, before the next case
    // sets its own.
    cmd("set playinfo off");
  }
  // Checked after the last case has closed, so the lines logged by all three kinds, closing
  // included, are searched.
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(kCdnSecret), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(kHeaderValue), std::string::npos) << l.text;
  }
}

}  // namespace
