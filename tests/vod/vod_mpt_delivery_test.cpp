// An MPT item made from an ffmpeg MP4, cut into the slices its MPT text gives, fed to the
// VOD publisher window by window (each window's blocks out of order, as downloads finish)
// and written to a file by a C++ receiver on the real monitor thread: the file equals the
// source and ffprobe reads it without an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "delivery/mpt_playlist.h"
#include "p2p/storage_object.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_pub_rig.h"
#include "vod/vod_chan_publisher.h"

namespace {

using namespace qztest::vodpub;

constexpr uint32_t kChan = 31;
constexpr uint32_t kSlice = 65536;
constexpr uint32_t kWindow = 10;

std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t>& file, const MptSummary& s) {
  std::vector<std::vector<uint8_t>> blocks;
  for (uint32_t i = 0; i < s.sliceCount; ++i) {
    const uint64_t from = uint64_t(i) * s.sliceSize;
    const uint64_t len = i + 1 == s.sliceCount && s.lastSliceSize != 0 ? s.lastSliceSize : s.sliceSize;
    blocks.emplace_back(file.begin() + long(from), file.begin() + long(from + len));
  }
  return blocks;
}

TEST(VodMptDelivery, FileWritingReceiverGetsTheWholeItem) {
  ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
  qztest::TempDir tmp;
  const std::string mp4 = qztest::make_media(
      tmp.path(), "item.mp4",
      "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 6 -c:v libx264 -preset veryfast "
      "-b:v 3M -c:a aac -movflags +faststart");
  ASSERT_FALSE(mp4.empty()) << "ffmpeg failed to make the MP4";
  const std::vector<uint8_t> source = qztest::read_file(mp4);
  ASSERT_GT(source.size(), 12u * kSlice);

  // The item's MPT text, read as the VOD start reads it: the slices from the total size.
  const std::string text = "#EXTMPT\n#EXT-X-VERSION:1\n#EXT-X-SIZE:" + std::to_string(source.size()) +
                           "\n#EXTINF:" + std::to_string(kSlice) + "\nitem.mp4\n";
  MptPlaylist mpt;
  ASSERT_TRUE(mpt.parse(text.c_str(), unsigned(text.size())));
  ASSERT_EQ(mpt.summary.size, source.size());
  ASSERT_EQ(mpt.summary.sliceSize, kSlice);
  mpt.summary.sliceCount = uint32_t((mpt.summary.size + kSlice - 1) / kSlice);
  mpt.summary.lastSliceSize = uint32_t(mpt.summary.size % kSlice);
  const std::vector<std::vector<uint8_t>> blocks = cut(source, mpt.summary);
  const uint32_t count = uint32_t(blocks.size());

  qztest::LogCapture cap;
  VodMonitorRig monitor;
  TestVodTask task(kChan, 1);
  RecordingVodReceiver rec;
  rec.appendTo = tmp.file("played.mp4");
  auto* pub = new CVodChanPublisher;
  ASSERT_EQ(pub->initialize(&task, count, kSlice, source.size(), 1), 0);
  pub->register_reader(&rec);
  pub->onNewRequest(0, 1, 0);

  // The task's windows: ten blocks, handed over last first, the next window once the
  // publisher can start a new round and has consumed this one.
  uint32_t windowStart = 0;
  uint32_t windowEnd = 0;
  auto feed = [&] {
    if (windowEnd >= count) return;
    if (windowEnd != 0 && (!pub->canStartNewRound() || uint32_t(pub->getWantBlock()) < windowEnd)) return;
    windowStart = windowEnd;
    windowEnd = std::min(count, windowStart + kWindow);
    pub->setPlayRange(int(windowEnd));
    for (uint32_t i = windowEnd; i-- > windowStart;) {
      StorageObject* o = make_block(i, blocks[i]);
      pub->pushTs(o, 1);
      free_block(o);
    }
  };
  monitor.advance(pub, 100, 50, feed);
  for (int i = 0; i < 400 && rec.order().size() < count; ++i) monitor.advance(pub, 50, 50, feed);

  std::vector<uint32_t> want(count);
  for (uint32_t i = 0; i < count; ++i) want[i] = i;
  EXPECT_EQ(rec.order(), want);
  EXPECT_TRUE(qztest::read_file(rec.appendTo) == source) << "the written file differs from the source";
  int status = 0;
  const std::string errors = qztest::run_command("ffprobe -v error '" + rec.appendTo + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_FALSE(cap.contains("duplicate ts"));

  qztest::clear_released();
  pub->release_reader(qztest::record_release);
  pub->close();
  for (int i = 0; i < 100 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
  EXPECT_EQ(qztest::released(), std::vector<ChanReciever*>{&rec});
}

}  // namespace
