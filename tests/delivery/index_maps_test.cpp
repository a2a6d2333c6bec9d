// ctest-labels: tsan
// The index maps: names to block ids and back, MPQ files to blocks, and the standard
// playlist rewritten from an MPQ index, which ffprobe and ffmpeg read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "delivery/vod_index_maps.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/chan_api.h"
#include "runtime/alloc.h"
#include "runtime/qz_singleton.h"
#include "support/fixture_text.h"
#include "support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::data_file;

// The id the maps give back for "not found". It cannot be mistaken for block 0, which is a valid
// id.
constexpr unsigned kNone = 0xFFFFFFFFu;

// Blocks are numbered through the whole index, not per file: a0 to a2 are blocks 0 to 2 of file 0,
// and b0 to b2 are 3 to 5 of file 1. The standard text keeps just the first URI of each file, with
// ".ts" added, drops the #EXT-X-VIDEO-INF line and ends at #EXT-X-ENDLIST.
TEST(VodMpqTsBlockMap, TwoFilesOfThreeBlocks) {
  CVodMpqTsBlockMap map;
  map.init(5, RES_TYPE_MPT_MPQ);
  const char* mpq = "#EXTM3U\n#EXT-X-VIDEO-INF:BANDWIDTH=1\n#EXTINF:10.5,3000\na0\na1\na2\n#EXTINF:4,2000\nb0\nb1\nb2\n"
                    "#EXT-X-ENDLIST\nignored\n";
  ASSERT_EQ(map.addBlockIdFromMpqM3u8(5, mpq, 0), 1);
  unsigned len = 0;
  EXPECT_EQ(map.getStandardM3u8(5, len), nullptr) << "the map's own text only under its lock";
  map.lock();
  const char* text = map.getStandardM3u8(5, len);
  ASSERT_NE(text, nullptr);
  // Copied while the lock is held, because the pointer refers to the map's own text.
  const std::string standard(text, len);
  map.unlock();
  EXPECT_EQ(standard, "#EXTM3U\n#EXTINF:10.5,3000\na0.ts\n#EXTINF:4,2000\nb0.ts\n#EXT-X-ENDLIST\n");
  const struct {
    unsigned block, ts, size, first;
  } cases[] = {{0, 0, 3000, 0}, {2, 0, 3000, 0}, {3, 1, 2000, 3}, {4, 1, 2000, 3}, {5, 1, 2000, 3}};
  // Every block of a file answers with that file's index, size and first block: block 4 gives file
  // 1, 2000 bytes and first block 3.
  for (const auto& c : cases) {
    unsigned ts, size, first;
    EXPECT_EQ(map.getTsIdx(5, c.block, ts, size, first), 1);
    EXPECT_EQ(ts, c.ts) << c.block;
    EXPECT_EQ(size, c.size) << c.block;
    EXPECT_EQ(first, c.first) << c.block;
  }
  unsigned ts, size, first;
  // Block 6 is one past the end. The call returns 0 but still sets its outputs: the block number
  // comes back as ts, with size 0 and no first block.
  EXPECT_EQ(map.getTsIdx(5, 6, ts, size, first), 0);
  EXPECT_EQ(ts, 6u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(first, kNone);
  // The reverse lookup, from file index to first block. An index past the last file and an unknown
  // channel both give -1.
  EXPECT_EQ(map.getFirstBlockId(5, 0), 0);
  EXPECT_EQ(map.getFirstBlockId(5, 1), 3);
  EXPECT_EQ(map.getFirstBlockId(5, 2), -1);
  EXPECT_EQ(map.getFirstBlockId(6, 0), -1);
  unsigned copyLen = 0;
  // Unlike getStandardM3u8, this is called without the lock. The caller owns the copy and releases
  // it with free_ex.
  char* copy = map.copyStandardM3u8(5, copyLen);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy, copyLen), standard);
  map.close(5);
  EXPECT_EQ(std::string(copy, copyLen), standard) << "the copy outlives the channel";
  free_ex(copy);
  map.lock();
  EXPECT_EQ(map.getStandardM3u8(5, len), nullptr);
  map.unlock();
}

// The number after the comma is the file's size in an MPQ index. A missing one, or a title as in
// ordinary playlists, gives 0, and a number too large for 32 bits stops at the maximum instead of
// wrapping round.
TEST(VodMpqTsBlockMap, ExtinfValues) {
  const struct {
    const char* line;
    unsigned size;
    float duration;
  } cases[] = {{"#EXTINF:10.010,1500000", 1500000, 10.01f}, {"#EXTINF:4", 0, 4.0f}, {"#EXTINF:", 0, 0.0f},
               {"#EXTINF:2.5,title", 0, 2.5f}, {"#EXTINF:1,99999999999", 0xFFFFFFFFu, 1.0f}};
  for (const auto& c : cases) {
    // Both outputs start at 7, a value no row expects, so an output that parse left unset would
    // show.
    unsigned size = 7;
    float duration = 7;
    CVodMpqTsBlockMap::parse(c.line, size, duration);
    EXPECT_EQ(size, c.size) << c.line;
    EXPECT_FLOAT_EQ(duration, c.duration) << c.line;
  }
}

// Refusals are told apart by their log lines, since the calls return only 0 or nothing. The order
// of the calls matters: the refused DRM type must leave channel 1 free for the second init, which
// in turn makes the third one a duplicate.
TEST(VodMpqTsBlockMap, ChannelEntriesAndRefusals) {
  qztest::LogCapture log;
  CVodMpqTsBlockMap map;
  map.init(1, RES_TYPE_DRM_RPD);
  EXPECT_TRUE(log.contains("vod mpq block map, init chan, chanId:1, type:3 is not m3u8"));
  map.init(1, RES_TYPE_PLAIN_RPD);
  map.init(1, RES_TYPE_MPT_MPQ);
  EXPECT_TRUE(log.contains("vod mpq block map, init chanId:1, type:5 OK"));
  EXPECT_TRUE(log.contains("vod mpq block map, init chan, chanId:1, type:1 chan already exists"));
  EXPECT_EQ(map.addBlockIdFromMpqM3u8(2, "#EXTM3U\n", 0), 0);
  EXPECT_TRUE(log.contains("vod mpq block map, add block, chan:2 not found"));
  EXPECT_EQ(map.addBlockIdFromMpqM3u8(1, nullptr, 0), 0);
  EXPECT_TRUE(log.contains("vod mpq block map, add block, chan:1 content is null"));
  EXPECT_EQ(map.addBlockId(3, 0, 0, 0, 0, 0), 0);
  EXPECT_TRUE(log.contains("vod mpq block map, add block id, chan:3 not found"));
  unsigned len;
  // Channel 3 does not exist either, yet the message is about the lock: that check comes before
  // the channel is looked up. The same call under the lock then reports the missing channel.
  EXPECT_EQ(map.getStandardM3u8(3, len), nullptr);
  EXPECT_TRUE(log.contains("vod mpq block map, get m3u8, chan:3, lock is not held"));
  map.lock();
  EXPECT_EQ(map.getStandardM3u8(3, len), nullptr);
  map.unlock();
  EXPECT_TRUE(log.contains("vod mpq block map, get m3u8, chan:3 not found"));
  // Closing a channel that was never opened is no error, so a caller may close without knowing
  // whether the map was used.
  map.close(9);
  EXPECT_TRUE(log.contains("vod mpq block map, close chan:9 OK, not use block map"));
  map.close(1);
  EXPECT_TRUE(log.contains("vod mpq block map, close chan:1 OK!"));
  // Zero means that the lock was taken, so an unlock has to follow.
  EXPECT_EQ(map.lock_try("test", 10), 0);
  map.unlock();
}

// A text whose every line is a one-character URI: the rewrite grows it by three
// characters a file and must still fit.
TEST(VodMpqTsBlockMap, StandardTextLongerThanTheIndex) {
  std::string mpq;
  // Each entry is 12 characters long, so the index has 24000 and the rewritten text 30000. A
  // buffer sized from the input would be too small.
  for (int i = 0; i < 2000; ++i) mpq += "#EXTINF:1\nx\n";
  CVodMpqTsBlockMap map;
  map.init(1, RES_TYPE_MPT_MPQ);
  ASSERT_EQ(map.addBlockIdFromMpqM3u8(1, mpq.c_str(), unsigned(mpq.size())), 1);
  unsigned len = 0;
  char* text = map.copyStandardM3u8(1, len);
  EXPECT_EQ(len, mpq.size() + 2000 * 3);
  EXPECT_EQ(std::string(text, 14), "#EXTINF:1\nx.ts");
  free_ex(text);
  unsigned ts, size, first;
  // With one block per file, block number and file index are the same, up to the last file.
  map.getTsIdx(1, 1999, ts, size, first);
  EXPECT_EQ(ts, 1999u);
  EXPECT_EQ(first, 1999u);
}

// Block ids given in any order (as addBlockId allows): the lookups answer what a walk of the
// records in list order answers, also after a record's last block id grew.
TEST(VodMpqTsBlockMap, LookupsAgreeWithAListWalk) {
  // The reference model: one record per file in the order the files were first added. first stays
  // what the first add gave, even if a smaller block follows, while last only grows.
  struct Rec {
    unsigned ts, size, first, last;
    std::vector<unsigned> blocks;
  };
  std::vector<Rec> model;
  CVodMpqTsBlockMap map;
  map.init(4, RES_TYPE_MPT_MPQ);
  unsigned seed = 12345;
  // A small generator with a fixed seed, so each run adds the same blocks and a failure can be
  // repeated. Unsigned overflow wraps by definition, and the division drops the low 16 bits before
  // the remainder is taken.
  auto rnd = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) {
      // With 300 adds a round over only 60 files, most adds hit a file that already has a record
      // and so test the growth of its last block.
      unsigned ts = rnd(60), block = rnd(5000);
      ASSERT_EQ(map.addBlockId(4, ts, 1000 + ts, 1.5f, block, block), 1);
      Rec* r = nullptr;
      for (auto& m : model)
        if (m.ts == ts) r = &m;
      if (r == nullptr) {
        model.push_back({ts, 1000 + ts, block, block, {}});
        // r is taken again after push_back, which may move the records to new memory.
        r = &model.back();
      }
      r->last = std::max(r->last, block);
      r->blocks.push_back(block);
    }
    // Block ids are drawn below 5000, so probing up to 5100 also covers blocks beyond every
    // record, which must miss.
    for (unsigned block = 0; block < 5100; block += 7) {
      unsigned ts, size, first;
      int found = map.getTsIdx(4, block, ts, size, first);
      const Rec* want = nullptr;
      // The first record in list order whose last block reaches the wanted one wins, not the
      // closest. With last blocks 40 and then 20, block 10 belongs to the record ending at 40.
      for (auto& m : model)
        if (!want && m.last >= block) want = &m;
      ASSERT_EQ(found, want ? 1 : 0) << block;
      EXPECT_EQ(ts, want ? want->ts : block) << block;
      EXPECT_EQ(size, want ? want->size : 0u) << block;
      EXPECT_EQ(first, want ? want->first : kNone) << block;
    }
    // Files 60 and 61 are never drawn and must give -1. For the others the answer is the block
    // added first, not the smallest one.
    for (unsigned ts = 0; ts < 62; ++ts) {
      const Rec* want = nullptr;
      for (auto& m : model)
        if (m.ts == ts) want = &m;
      EXPECT_EQ(map.getFirstBlockId(4, ts), want ? int(want->blocks.front()) : -1) << ts;
    }
  }
  // One file of many blocks.
  for (unsigned b = 0; b < 60000; ++b) ASSERT_EQ(map.addBlockId(4, 99, 1, 1, 10000 + b, 10000), 1) << b;
  unsigned ts, size, first;
  EXPECT_EQ(map.getTsIdx(4, 69999, ts, size, first), 1);
  EXPECT_EQ(ts, 99u);
}

// Three index formats go through the same map, each on its own channel, and every name is looked
// up both ways. Two counts are kept for an MPQ name: id is its position among all blocks and value
// the index of its file. For the RPD channel both are the position.
TEST(IndexFilenameIdMap, NamesToIdsAndBack) {
  qztest::LogCapture log;
  CIndexFilenameIdMap map;
  // An MPQ channel (solution 2) from the generated fixture.
  const std::string mpq = data_file("item.mpq");
  std::vector<std::pair<std::string, unsigned>> blocks;
  std::stringstream ex(data_file("item.mpq.expect"));
  // Only the "block" lines of the expectation file are used; the rest of any other line is read
  // and dropped so that the next word starts a new line.
  for (std::string kind, name; ex >> kind;) {
    unsigned ts;
    if (kind != "block") {
      std::getline(ex, name);
      continue;
    }
    ex >> name >> ts;
    blocks.push_back({name, ts});
  }
  ASSERT_GT(blocks.size(), 10u);
  map.init(11, RES_TYPE_MPT_MPQ, 2, unsigned(blocks.size()));
  ASSERT_EQ(map.addFromIndex(11, mpq.c_str(), unsigned(mpq.size())), 1);
  for (unsigned i = 0; i < blocks.size(); ++i) {
    unsigned id, value;
    // The lookup takes the name with ".ts", as the standard playlist hands it to players, while
    // getFilename returns the name as the index wrote it.
    map.getId(11, (blocks[i].first + ".ts").c_str(), id, value);
    EXPECT_EQ(id, i) << blocks[i].first;
    EXPECT_EQ(value, blocks[i].second) << blocks[i].first;
    unsigned char kind = 0;
    EXPECT_STREQ(map.getFilename(11, i, kind), blocks[i].first.c_str());
    EXPECT_EQ(kind, CIndexFilenameIdMap::kKindSegment);
  }
  // Near misses: a known name without ".ts" or with a longer extension must not match, nor may an
  // empty name, a bare extension or bytes outside ASCII cause trouble.
  const char* misses[] = {"", "a", ".ts", "item/ts0_0", "item/ts0_0.tsx", "item/ts9_9.ts", "\xC3\xA9t\xC3\xA9.ts"};
  for (const char* name : misses) {
    unsigned id = 1, value = 1;
    map.getId(11, name, id, value);
    EXPECT_EQ(id, kNone) << name;
    EXPECT_EQ(value, kNone) << name;
  }
  EXPECT_EQ(map.getResType(11), 1);

  // A DRM RPD channel: inits and segments in one numbering.
  map.init(12, RES_TYPE_DRM_RPD, 7, 5);
  // The HEADER line takes no id, and a URI ends at the comma, so ",X=1" is not part of the name.
  const char* rpd = "HEADER:TYPE=vod\nINIT:URI=v/init_0.mp4\nSEGMENT:URI=v/seg_1.m4s,X=1\nSEGMENT:URI=v/seg_2.m4s\n"
                    "INIT:URI=v/init_3.mp4\nSEGMENT:URI=v/seg_4.m4s\n";
  ASSERT_EQ(map.addFromIndex(12, rpd, 0), 1);
  // The position in this table is the expected id. The kind tells an init (4) from a segment (2),
  // as the shared numbering does not.
  const struct {
    const char* name;
    unsigned char kind;
  } rpdNames[] = {{"v/init_0.mp4", 4}, {"v/seg_1.m4s", 2}, {"v/seg_2.m4s", 2}, {"v/init_3.mp4", 4}, {"v/seg_4.m4s", 2}};
  for (unsigned i = 0; i < 5; ++i) {
    unsigned id, value;
    map.getId(12, rpdNames[i].name, id, value);
    EXPECT_EQ(id, i) << rpdNames[i].name;
    EXPECT_EQ(value, i) << rpdNames[i].name;
    unsigned char kind = 0;
    EXPECT_STREQ(map.getFilename(12, i, kind), rpdNames[i].name);
    EXPECT_EQ(kind, rpdNames[i].kind);
  }
  EXPECT_EQ(map.getResType(12), 3);

  // An MPT channel: slice names after the first #EXTINF.
  map.init(13, RES_TYPE_MPT_MPQ, 1, 3);
  // Lines before the first #EXTINF and comment lines take no number, and a name is cut at a comma
  // and at trailing blanks or "\r". So s_1 and s_2 get ids 1 and 2.
  ASSERT_EQ(map.addFromIndex(13, "#EXTMPT\nbefore\n#EXTINF:524288\ns_0\n#comment\ns_1  \r\ns_2,x\ns_3\n", 0), 1);
  const char* slices[] = {"s_0", "s_1", "s_2"};
  for (unsigned i = 0; i < 3; ++i) {
    unsigned id, value;
    map.getId(13, slices[i], id, value);
    EXPECT_EQ(id, i) << slices[i];
  }
  unsigned id, value;
  map.getId(13, "before", id, value);
  EXPECT_EQ(id, kNone);
  map.getId(13, "s_3", id, value);
  EXPECT_EQ(id, kNone) << "beyond the file count given to init";

  // Entries and refusals.
  map.init(11, RES_TYPE_MPT_MPQ, 2, 1);
  EXPECT_TRUE(log.contains("index filename id map, init chan, chanId:11, type:1 chan already exists"));
  map.getId(11, "item/ts0_0.ts", id, value);
  EXPECT_EQ(id, 0u) << "a second init changes nothing";
  map.init(14, RES_TYPE(2), 2, 1);
  EXPECT_TRUE(log.contains("index filename id map, init chan, chanId:14, type:2 is invalid"));
  EXPECT_EQ(map.getResType(14), 255);
  // Solution 9 passes init and is refused only once an index is added.
  map.init(15, RES_TYPE_PLAIN_RPD, 9, 1);
  EXPECT_EQ(map.addFromIndex(15, "x", 0), 0);
  EXPECT_TRUE(log.contains("index filename id map, add block, chan:15 type:9 is not support"));
  EXPECT_EQ(map.addFromIndex(16, "x", 0), 0);
  EXPECT_TRUE(log.contains("index filename id map, add block, chan:16 not found"));
  // Channel 15 also has the unsupported solution, so this message shows that null content is
  // checked first.
  EXPECT_EQ(map.addFromIndex(15, nullptr, 0), 0);
  EXPECT_TRUE(log.contains("index filename id map, add block, chan:15 content is null"));
  map.close(12);
  EXPECT_TRUE(log.contains("index filename id map, close chan:12 OK!"));
  unsigned char kind;
  EXPECT_EQ(map.getFilename(12, 0, kind), nullptr);
  // A second close of the same channel is harmless; its "not found" line is checked at the end of
  // the test.
  map.close(12);
  // A name handed out stays readable after its channel is closed.
  map.init(17, RES_TYPE_PLAIN_RPD, 6, 2);
  ASSERT_EQ(map.addFromIndex(17, "#EXTINF:4\nseg_17_a.ts\n#EXTINF:4\nseg_17_b.ts\n", 0), 1);
  const char* first = map.getFilename(17, 0, kind);
  ASSERT_NE(first, nullptr);
  map.close(17);
  EXPECT_STREQ(first, "seg_17_a.ts");
  EXPECT_TRUE(log.contains("index filename id map, close chan:12 OK, not found"));
}

// A real VOD item: ffmpeg's segments stored as blocks of 64 KiB, described by an MPQ index;
// the standard playlist made from it plays in ffmpeg and lasts what ffprobe says.
TEST(IndexMaps, StandardPlaylistOfARealItem) {
  const std::string dir = std::string(QZ_BINARY_DIR) + "/test-media/mpq_item";
  // The item is made once and kept for later runs. ffmpeg writes to a directory named by process
  // id, which is then renamed into place, so a run that is cut short leaves no half-made item
  // under the final name. If another process got there first, mv -T fails on the filled directory
  // and the own copy is removed.
  if (qztest::read_file(dir + "/index.m3u8").empty()) {
    const std::string tmp = dir + ".tmp" + std::to_string(getpid());
    int st = 0;
    qztest::run_command("mkdir -p '" + tmp + "' && cd '" + tmp +
                            "' && timeout 120 ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=320x240:r=25 -f lavfi "
                            "-i sine=r=48000 -c:v libx264 -preset ultrafast -g 25 -c:a aac -t 9 -f hls -hls_time 2 "
                            "-hls_playlist_type vod -hls_segment_filename 'chan_%d' index.m3u8 2>&1",
                        &st);
    ASSERT_EQ(st, 0);
    qztest::run_command("mv -T '" + tmp + "' '" + dir + "' 2>/dev/null || rm -rf '" + tmp + "'");
  }
  std::vector<uint8_t> hls = qztest::read_file(dir + "/index.m3u8");
  ASSERT_FALSE(hls.empty());
  // The MPQ text: each TS file's #EXTINF with its size, then one URI line per 64 KiB block.
  std::string mpq = "#EXTM3U\n#EXT-PROTOCOL:MPQ1\n#EXT-X-VIDEO-INF:BANDWIDTH=500000\n";
  struct File {
    std::string name;
    unsigned size, firstBlock, blocks;
  };
  std::vector<File> files;
  unsigned block = 0;
  std::stringstream ss(std::string(hls.begin(), hls.end()));
  std::string extinf;
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      // The title after the comma is cut off, since the MPQ form puts the file's size there.
      extinf = line.substr(0, line.find(','));
    } else if (!line.empty() && line[0] != '#') {
      unsigned size = unsigned(qztest::read_file(dir + "/" + line).size());
      ASSERT_GT(size, 0u) << line;
      // Rounded up, so a partly filled last block counts: 150000 bytes make 3 blocks. The first
      // carries the file's own name and the others get "_1" and "_2".
      unsigned n = (size + 65535) / 65536;
      files.push_back({line, size, block, n});
      mpq += extinf + "," + std::to_string(size) + "\n" + line + "\n";
      for (unsigned b = 1; b < n; ++b) mpq += line + "_" + std::to_string(b) + "\n";
      // block is the running total, so it is the first block of the next file and, after the loop,
      // the count given to names.init.
      block += n;
    } else if (line.rfind("#EXT-X-TARGETDURATION", 0) == 0 || line.rfind("#EXT-X-ENDLIST", 0) == 0 ||
               line.rfind("#EXT-X-VERSION", 0) == 0) {
      mpq += line + "\n";
    }
  }
  ASSERT_GE(files.size(), 4u);
  CVodMpqTsBlockMap blocks;
  CIndexFilenameIdMap names;
  blocks.init(21, RES_TYPE_MPT_MPQ);
  names.init(21, RES_TYPE_MPT_MPQ, 2, block);
  ASSERT_EQ(blocks.addBlockIdFromMpqM3u8(21, mpq.c_str(), unsigned(mpq.size())), 1);
  ASSERT_EQ(names.addFromIndex(21, mpq.c_str(), unsigned(mpq.size())), 1);
  // Both maps were filled from the same text and must agree: the id found by name is the first
  // block of the file that the block map reports.
  for (unsigned t = 0; t < files.size(); ++t) {
    EXPECT_EQ(blocks.getFirstBlockId(21, t), int(files[t].firstBlock));
    for (unsigned b = files[t].firstBlock; b < files[t].firstBlock + files[t].blocks; ++b) {
      unsigned ts, size, first;
      ASSERT_EQ(blocks.getTsIdx(21, b, ts, size, first), 1);
      EXPECT_EQ(ts, t);
      EXPECT_EQ(size, files[t].size);
      EXPECT_EQ(first, files[t].firstBlock);
    }
    // The player asks for the name the standard playlist gave the file.
    unsigned id, value;
    names.getId(21, (files[t].name + ".ts").c_str(), id, value);
    EXPECT_EQ(id, files[t].firstBlock);
    EXPECT_EQ(value, t);
  }
  unsigned len = 0;
  char* copied = blocks.copyStandardM3u8(21, len);
  ASSERT_NE(copied, nullptr);
  const std::string text(copied, len);
  free_ex(copied);
  // The player fetches "<name>.ts": the block files joined back into each TS file.
  for (const File& f : files) qztest::run_command("cp '" + dir + "/" + f.name + "' '" + dir + "/" + f.name + ".ts'");
  ASSERT_TRUE(qztest::write_file(dir + "/standard.m3u8", text));
  int st = 0;
  // Copying to the null output makes ffmpeg read every segment without decoding. At this log level
  // it prints errors only, so the output must be empty as well as the status 0.
  std::string err = qztest::run_command("ffmpeg -v error -nostdin -i '" + dir + "/standard.m3u8' -c copy -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  // ffmpeg itself refuses the item's own list (segment names without an extension).
  double want = 0;
  for (const File& f : files)
    want += std::strtod(qztest::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + dir +
                                            "/" + f.name + ".ts'").c_str(), nullptr);
  double got = std::strtod(qztest::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + dir +
                                               "/standard.m3u8'").c_str(), nullptr);
  // strtod gives 0 when ffprobe prints nothing, and two zeros would pass the comparison below. The
  // item is 9 seconds long, so a sum above 8 shows that the files were really measured.
  EXPECT_GT(want, 8.0);
  EXPECT_NEAR(got, want, 0.15);
}

// The flat API's standard playlist is a copy per calling thread: the text a caller holds
// survives a rewrite and the close of its channel, and another thread's call leaves it alone.
TEST(IndexMaps, FlatStandardPlaylistIsTheCallersCopy) {
  CVodIndexMaps::installInstance();
  CVodMpqTsBlockMap* blocks = qz_singleton<CVodMpqTsBlockMap>::instance();
  const std::string want = "#EXTM3U\n#EXTINF:2,100\nx_0.ts\n#EXT-X-ENDLIST\n";
  blocks->init(41, RES_TYPE_MPT_MPQ);
  ASSERT_EQ(blocks->addBlockIdFromMpqM3u8(41, "#EXTM3U\n#EXTINF:2,100\nx_0\nx_1\n#EXT-X-ENDLIST\n", 0), 1);
  uint32_t len = 0;
  const char* text = getStandardM3u8(41, len);
  ASSERT_NE(text, nullptr);
  std::string other;
  // The thread is joined at once, so other can be read afterwards without a lock.
  std::thread([&] {
    uint32_t n = 0;
    const char* t = getStandardM3u8(41, n);
    other = t ? std::string(t, n) : "";
  }).join();
  EXPECT_EQ(other, want);
  // The second index replaces the channel's text and the close then frees it; text must still hold
  // the x_0 version.
  ASSERT_EQ(blocks->addBlockIdFromMpqM3u8(41, "#EXTM3U\n#EXTINF:2,100\ny_0\n#EXT-X-ENDLIST\n", 0), 1);
  blocks->close(41);
  EXPECT_EQ(std::string(text, len), want) << "read after the map freed its own text";
  // This comes after the check of text on purpose: the copy is kept per thread, so another call
  // from this thread may replace it.
  EXPECT_EQ(getStandardM3u8(41, len), nullptr);
  EXPECT_EQ(len, 0u);
  // n starts at 7 to show that a miss sets the length to 0.
  uint32_t n = 7;
  EXPECT_EQ(copyStandardM3u8(99, n), nullptr);
  EXPECT_EQ(n, 0u);
}

// Lookups from the server thread while the host thread opens and closes channels.
TEST(IndexMaps, LookupsWhileChannelsComeAndGo) {
  CIndexFilenameIdMap* names = qz_singleton<CIndexFilenameIdMap>::instance();
  CVodMpqTsBlockMap* blocks = qz_singleton<CVodMpqTsBlockMap>::instance();
  EXPECT_EQ(names, qz_singleton<CIndexFilenameIdMap>::instance());
  const char* mpq = "#EXTM3U\n#EXTINF:2,100\nx_0\nx_1\n#EXTINF:2,100\ny_0\n#EXT-X-ENDLIST\n";
  std::atomic<bool> stop{false};
  // The reader may meet the channel closed, opened but still empty, or filled, so a miss is
  // allowed at every step. What it checks is that an answer, when there is one, is right: y_0 is
  // the third block and so id 2.
  std::thread reader([&] {
    while (!stop.load()) {
      unsigned id, value, ts, size, first, len;
      names->getId(31, "y_0.ts", id, value);
      if (id != kNone) {
        EXPECT_EQ(id, 2u);
      }
      unsigned char kind;
      // No lock is needed for the name, as names stay readable after their channel is closed.
      if (const char* name = names->getFilename(31, 1, kind)) {
        EXPECT_STREQ(name, "x_1");
      }
      // The lock covers both the call and the use of the text, since the other thread frees it on
      // close.
      blocks->lock();
      if (const char* text = blocks->getStandardM3u8(31, len)) {
        EXPECT_EQ(std::string(text, len).rfind("#EXTM3U", 0), 0u);
      }
      blocks->unlock();
      blocks->getTsIdx(31, 1, ts, size, first);
      char* copy = blocks->copyStandardM3u8(31, len);
      if (copy) {
        EXPECT_EQ(std::string(copy).rfind("#EXTM3U", 0), 0u);
      }
      free_ex(copy);
    }
  });
  for (int i = 0; i < 200; ++i) {
    names->init(31, RES_TYPE_MPT_MPQ, 2, 3);
    names->addFromIndex(31, mpq, 0);
    blocks->init(31, RES_TYPE_MPT_MPQ);
    blocks->addBlockIdFromMpqM3u8(31, mpq, 0);
    names->close(31);
    blocks->close(31);
  }
  // The reader is stopped and joined before the test returns, because it uses stop and the map
  // pointers by reference.
  stop = true;
  reader.join();
}

}  // namespace
