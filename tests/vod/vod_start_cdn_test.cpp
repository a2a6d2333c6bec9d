// ctest-labels: tsan
// An MPT item cut from an ffmpeg MP4 and served by nginx, started by a C++ host through
// startVodChannel in proxy mode with the real engine, facade, manager, task, disk cache and
// publisher: ffprobe reads the source's duration from the local HTTP server and curl the
// source's bytes; with nginx stopped, a replay plays the same bytes from the disk cache.
// The manager makes the MPT kind, which starts in CDN mode from the address the cache keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/data_utils.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/vod_file_storage.h"
#include "vod/zik_mnet_pm.h"

namespace {

// Prepares one item on disk, plays it through the local HTTP server in two rounds and compares
// what the players get with the source file. The order matters: the slices and nginx come first,
// then the engine, then the saved index and CDN address, and only then startVodChannel, which
// needs both. The block size must be the same in the split command, the index and the buffer set
// up for the channel, or offsets would no longer match the slices.
constexpr uint32_t kBlock = 262144;
const char kHashText[] = "6D2A49C0B1E5F7A3C4D5E6F708192A3B4C5D6E7F";

// Four padded digits match the names that split writes with -d -a 4, so entry 0 of the index,
// slice_0000, is a real file.
std::string slice_name(size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "slice_%04zu", n);
  return b;
}

TEST(VodStartCdn, PlayersReadTheItemFromTheCdnThenFromTheDiskCache) {
  ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
  ASSERT_NE(ZikMNetPm::installed(), nullptr);
  qztest::TempDir tmp;
  const std::string mp4 = qztest::make_media(
      tmp.path(), "item.mp4",
      "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 8 -c:v libx264 -preset veryfast "
      "-b:v 600k -maxrate 600k -bufsize 600k -c:a aac -b:a 64k");
  ASSERT_FALSE(mp4.empty()) << "ffmpeg failed to make the MP4";
  const std::vector<uint8_t> source = qztest::read_file(mp4);
  // Rounds up so that a short last slice counts: 600000 bytes give 3 blocks, the last one partly
  // filled. At least two are required so that playback crosses a block border.
  const size_t blocks = (source.size() + kBlock - 1) / kBlock;
  ASSERT_GE(blocks, 2u);
  const std::string slices = tmp.path() + "/root/vod/" + kHashText;
  ASSERT_EQ(std::system(("mkdir -p '" + slices + "' '" + tmp.path() + "/nginx' && cd '" + slices + "' && split -b " +
                         std::to_string(kBlock) + " -d -a 4 '" + mp4 + "' slice_")
                            .c_str()),
            0)
      << "split (coreutils) is needed";
  // The header gives the total size and the slice size; the names follow in block order, so a
  // name's position is its block number.
  std::string index = "#EXTMPT\n#EXT-X-SIZE:" + std::to_string(source.size()) + "\n#EXTINF:" + std::to_string(kBlock) +
                      "\n";
  for (size_t i = 0; i < blocks; ++i) index += slice_name(i) + "\n";
  // Requests without the X-Test header get 403, so the first round can succeed only if the header
  // saved with the CDN address is sent along.
  auto nginx = std::make_unique<qztest::NginxServer>(tmp.path() + "/nginx", tmp.path() + "/root",
                                                     "    location /vod/ { if ($http_x_test != \"1\") { return 403; } }\n");
  ASSERT_TRUE(nginx->ok()) << "nginx is needed (apt-get install nginx)";

  qztest::local_mgr();
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  // The cache lies in the new temporary directory, so the first round finds no blocks there and
  // has to fetch them.
  setParam(("vodInit=fdir=" + tmp.path() + "/cache#port=44000:500").c_str());
  setParam("wkm=2");
  ASSERT_EQ(save_m3u8(kHashText, index.c_str(), int(index.size())), 1);
  {
    // The storage is written under the engine's lock, and the inner scope gives the lock back
    // before a channel starts. No index.mpt is placed under nginx's root: the index is the one
    // saved above, and the address tells where the slices lie.
    CEngineOS* engine = CEngineOS::peekInstance();
    std::lock_guard<critical_section> hold(engine->engine_lock());
    ASSERT_EQ(CVodFileStorage::instance()->saveCdnAddr(
                  kHashText, nginx->url(std::string("/vod/") + kHashText + "/index.mpt").c_str(), "X-Test: 1"),
              1);
  }
  const std::string params = std::string("chan=") + kHashText + "&pt=MPT&fsize=" + std::to_string(source.size()) +
                             "&tt=T1&ndisk=D1&cdn=1&cdnucb=1&fkey=K1&fid=F1&nduser=u1&ndpwd=p1&ndlgtyp=pwd";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold, from nginx" : "warm, nginx stopped");
    const int chan = startVodChannel(params.c_str(), nullptr, 1, nullptr);
    ASSERT_GT(chan, 0);
    {
      unsigned char kind = 2;
      // Checked in both rounds, since each start has to fill the name map for its own channel.
      const char* n = qz_singleton<CIndexFilenameIdMap>::instance()->getFilename(chan, 0, kind);
      ASSERT_NE(n, nullptr) << "block 0 has no name";
      EXPECT_EQ(std::string(n), "slice_0000");
    }
    apiBufferInitChan(chan, kBlock, source.size(), 1, 0, "", 0);
    const std::string url = qztest::local_url(chan, "item.mp4");
    int status = 0;
    // Error output is merged into the result so that a failure message shows it. Such text
    // normally converts to 0 in atof and misses the 8 s as well; the timeout ends a stalled read.
    const std::string probe = qztest::run_command(
        "timeout 90 ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_NEAR(std::atof(probe.c_str()), 8.0, 0.2) << probe;
    // The status is that of sha1sum, the last command in the pipe, so a failed download shows up
    // as a different digest. Only the first 40 characters are the digest; a file name mark
    // follows.
    const std::string sha = qztest::run_command("timeout 90 curl -s '" + url + "' | sha1sum", &status);
    const std::string want = qztest::run_command("sha1sum < '" + mp4 + "'");
    EXPECT_EQ(sha.substr(0, 40), want.substr(0, 40));
    stopChannel(chan);
    apiBufferCloseChan(chan);
    if (round == 0) {
      // The log has to be read before the server object goes. It proves that the first round
      // really used nginx.
      const std::string log = nginx->access_log();
      EXPECT_NE(log.find("slice_0000"), std::string::npos) << log;
      nginx.reset();  // the replay has no CDN
    }
  }
  setParam("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
}

}  // namespace
