// The disk cache across processes: what one process stored, another finds, byte for byte;
// a writer killed at any moment leaves no accepted partial block and loses nothing it
// reported stored; a full file system fails the writes and keeps the cache readable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/select_reactor.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "vod/vod_cache_files.h"
#include "vod/vod_file_storage.h"

namespace {

using qztest::drain_vod_jobs;

// A cache over `root`, analysed, as a process opens it at start.
struct OpenCache {
  // The reactor is declared before the storage that works on it, so it is destroyed after it, even
  // once the destructor body has emptied `fs`.
  qz_select_reactor reactor;
  std::unique_ptr<CVodFileStorage> fs;
  explicit OpenCache(const std::string& root) {
    reactor.open(20, 2, "cache", nullptr);
    fs.reset(new CVodFileStorage());
    fs->set_dir_root(root.c_str());
    fs->start_work(&reactor);
    // The constructor returns only after the drain, so callers ask a cache whose start-up jobs are
    // done.
    drain_vod_jobs();
  }
  ~OpenCache() {
    // Closing, freeing and then draining happens while the reactor member is still alive; jobs
    // left behind by the close must not outlive it.
    fs->close();
    fs.reset();
    drain_vod_jobs();
  }
};

// An MPT item cut from one source text, and an MPQ item of blocks of varied sizes.
struct Items {
  static constexpr uint32_t kBlockSize = 65536;
  static constexpr uint32_t kMpqCount = 40;
  uint32_t kMptSeed, kMpqSeed;
  std::string source;
  // Rounds get disjoint seed pairs (round 0 has 10 and 11, round 1 has 12 and 13), so items of
  // different rounds never share a hash seed. The source is built from kMptSeed, which is declared
  // first and so already set.
  explicit Items(uint32_t round = 0)
      : kMptSeed(10 + 2 * round), kMpqSeed(11 + 2 * round), source(qztest::block_bytes(kMptSeed, 0, 20 * kBlockSize + 1234)) {}
  // Rounds up: 20 * 65536 + 1234 = 1311954 bytes make 21 blocks.
  uint32_t mptCount() const { return static_cast<uint32_t>((source.size() + kBlockSize - 1) / kBlockSize); }
  // substr cuts at the end of the source, so block 20 is just 1234 bytes long. An index of 21
  // would start past the end and throw.
  std::string mptBlock(uint32_t n) const { return source.substr(static_cast<size_t>(n) * kBlockSize, kBlockSize); }
  // Lengths run from 1000 to at most 300999 and jump between neighbours: block 1 has 8919 bytes,
  // block 37 has 294003, and block 38 wraps round the modulus to 1922.
  static uint32_t mpqLen(uint32_t n) { return 1000 + (n * 7919u) % 300000; }
  std::string mpqBlock(uint32_t n) const { return qztest::block_bytes(kMpqSeed, n, mpqLen(n)); }

  // The MPT item declares its block size and total length, from which the length of each block
  // follows. The MPQ item passes zero for both, since its block lengths follow no rule the cache
  // could check.
  void create(CVodFileStorage& fs) const {
    uint8_t h[20];
    qztest::item_hash(kMptSeed, h);
    fs.create_resource(h, mptCount(), kBlockSize, source.size(), "mpt-title", "disk", 1);
    qztest::item_hash(kMpqSeed, h);
    fs.create_resource(h, kMpqCount, 0, 0, "mpq-title", "disk", 2);
  }
  // Any seed other than this object's kMptSeed is treated as the MPQ one, so callers must pass a
  // seed of the same round.
  std::string expected(uint32_t seed, uint32_t n) const { return seed == kMptSeed ? mptBlock(n) : mpqBlock(n); }
  uint32_t count(uint32_t seed) const { return seed == kMptSeed ? mptCount() : kMpqCount; }
};

// The path is built here independently of the cache, as root, hash directory, then hash,
// underscore and decimal block number. `root` must already end in a slash.
std::string block_path(const std::string& root, uint32_t seed, uint32_t n) {
  const std::string hex = qztest::item_hex(seed);
  return root + hex + "/" + hex + "_" + std::to_string(n) + ".dat";
}

// Hands over one block and reports nothing back. Whether it reached the disk is known only after
// drain_vod_jobs() and a call of stored().
void push(CVodFileStorage& fs, uint32_t seed, uint32_t n, const std::string& bytes) {
  uint8_t h[20];
  qztest::item_hash(seed, h);
  fs.pushBlock(h, n, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

bool stored(CVodFileStorage& fs, uint32_t seed, uint32_t n) {
  uint8_t h[20];
  qztest::item_hash(seed, h);
  return fs.isLocalResource(h, n) == 1;
}

// The writer is a forked child, so nothing it held in memory can help the parent: what the parent
// finds must come from the files. The fake disk sizes are set up before the fork and are the same
// on both sides.
TEST(VodCacheDurability, ASecondProcessFindsEveryBlockTheFirstStored) {
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/cache/";
  qztest::FakeDiskSizes sizes(200000, 100000, 0);
  const Items items;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 0;
    {
      // The cache lives in an inner block, because the _exit below runs no destructors and would
      // skip its orderly close.
      OpenCache c(root);
      items.create(*c.fs);
      for (uint32_t n = 0; n < items.mptCount(); ++n) push(*c.fs, items.kMptSeed, n, items.mptBlock(n));
      // Only even MPQ blocks are stored; the parent then also checks that the gaps are still
      // reported as missing.
      for (uint32_t n = 0; n < Items::kMpqCount; n += 2) push(*c.fs, items.kMpqSeed, n, items.mpqBlock(n));
      drain_vod_jobs();
      for (uint32_t n = 0; n < items.mptCount(); ++n) rc |= stored(*c.fs, items.kMptSeed, n) ? 0 : 1;
    }
    // _exit keeps the child from running the exit handlers and the remaining tests of the copied
    // gtest process. The exit code carries the result, as a failed expectation in the child would
    // not reach the parent.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer stored every block";

  OpenCache c(root);
  uint8_t h[20];
  for (uint32_t seed : {items.kMptSeed, items.kMpqSeed}) {
    qztest::item_hash(seed, h);
    MFileResNode* r = c.fs->get_resource(h);
    ASSERT_NE(r, nullptr) << seed;
    uint64_t bytes = 0;
    uint32_t blocks = 0;
    for (uint32_t n = 0; n < items.count(seed); ++n) {
      bool want = seed == items.kMptSeed || n % 2 == 0;
      EXPECT_EQ(stored(*c.fs, seed, n), want) << seed << "/" << n;
      if (!want) continue;
      const std::vector<uint8_t> got = qztest::read_file(block_path(root, seed, n));
      EXPECT_EQ(std::string(got.begin(), got.end()), items.expected(seed, n)) << seed << "/" << n;
      bytes += got.size();
      ++blocks;
    }
    // The node belongs to the storage, so its fields are read under the storage's lock. For the
    // MPT item they must come to 21 blocks and 1311954 bytes, for the MPQ item to 20 blocks.
    c.fs->lock();
    EXPECT_EQ(r->downLen, bytes);
    EXPECT_EQ(r->readyBlocks, blocks);
    EXPECT_EQ(r->state, MFileResNode::kSharing);
    c.fs->unlock();
  }
  // The MPT item's blocks put together are the source.
  std::string whole;
  for (uint32_t n = 0; n < items.mptCount(); ++n) whole += qztest::read_text(block_path(root, items.kMptSeed, n));
  EXPECT_EQ(whole, items.source);
}

// Each round forks a writer that sends a line through a pipe for each block it sees stored, kills
// it after a random delay, reopens the cache and compares. A reported block must be there, and a
// block that is there must be whole.
TEST(VodCacheDurability, AWriterKilledAtAnyMomentLeavesNoPartialBlockAndLosesNothingReported) {
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/cache/";
  qztest::FakeDiskSizes sizes(200000, 100000, 0);
  // The fixed seed repeats the series of delays from run to run; where in the writer's work each
  // kill lands still depends on scheduling.
  std::mt19937 rng(20261227);
  std::vector<Items> all;
  std::set<std::pair<uint32_t, uint32_t>> reported;
  uint32_t killedWhileWriting = 0;
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round brings new items, so the writer is always at work when it is killed;
    // what earlier rounds stored must survive the later kills too.
    all.emplace_back(static_cast<uint32_t>(round));
    // The reference holds for this round only, since the next emplace_back may move the vector's
    // elements.
    const Items& items = all.back();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      OpenCache c(root);
      items.create(*c.fs);
      uint8_t h[20];
      // Blocks in a shuffled order, records rewritten by state changes in between.
      std::mt19937 order(static_cast<uint32_t>(round));
      std::vector<std::pair<uint32_t, uint32_t>> todo;
      for (uint32_t seed : {items.kMptSeed, items.kMpqSeed})
        for (uint32_t n = 0; n < items.count(seed); ++n) todo.emplace_back(seed, n);
      // The order is seeded by the round number, so the kills of different rounds interrupt
      // different sequences of MPT and MPQ blocks.
      std::shuffle(todo.begin(), todo.end(), order);
      for (const auto& t : todo) {
        if (stored(*c.fs, t.first, t.second)) continue;
        push(*c.fs, t.first, t.second, items.expected(t.first, t.second));
        drain_vod_jobs();
        // The line goes out only after the storage confirms the block, and by a plain write with
        // no user-space buffer, so it stays in the pipe when the process is killed. At most 61
        // short lines are sent, which a pipe holds without a reader.
        if (stored(*c.fs, t.first, t.second)) {
          char line[32];
          int len = std::snprintf(line, sizeof line, "%u %u\n", t.first, t.second);
          if (write(fds[1], line, static_cast<size_t>(len)) != len) _exit(3);
        }
        qztest::item_hash(t.first, h);
        // Flipping the state by the parity of the block number makes record changes part of what a
        // kill can interrupt.
        c.fs->change_resource_state(h, t.second % 2 ? 1 : 0);
        drain_vod_jobs();
      }
      _exit(0);
    }
    ::close(fds[1]);
    // The delay lies between 2 ms and just under 62 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer that finished before the kill has exited normally and is not counted, as its round
    // proves nothing about interruption.
    if (WIFSIGNALED(status)) ++killedWhileWriting;
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    unsigned seed = 0, n = 0;
    // Each pass reads one pair and then steps behind its newline; the loop ends when no complete
    // pair is left.
    for (const char* p = text.c_str(); std::sscanf(p, "%u %u", &seed, &n) == 2;) {
      reported.emplace(seed, n);
      p = std::strchr(p, '\n');
      if (p == nullptr) break;
      ++p;
    }

    // What the next start finds: every reported block, and nothing that is not whole.
    OpenCache c(root);
    // Items of all rounds so far are checked, not just the newest.
    for (const Items& it : all) {
      for (uint32_t s : {it.kMptSeed, it.kMpqSeed}) {
        uint8_t h[20];
        qztest::item_hash(s, h);
        bool anyReported = false;
        for (const auto& r : reported) anyReported |= r.first == s;
        if (anyReported) {
          ASSERT_NE(c.fs->get_resource(h), nullptr) << "an item reported stored was lost: " << s;
        }
        // An item with nothing reported may be missing altogether, because the kill can come
        // before its record was written.
        if (c.fs->get_resource(h) == nullptr) continue;
        for (uint32_t b = 0; b < it.count(s); ++b) {
          bool isStored = stored(*c.fs, s, b);
          // The check goes one way only: a block may be stored but unreported when the kill falls
          // between the storing and the pipe write.
          if (reported.count({s, b})) {
            EXPECT_TRUE(isStored) << "lost block " << s << "/" << b;
          }
          if (!isStored) continue;
          EXPECT_EQ(qztest::read_text(block_path(root, s, b)), it.expected(s, b)) << "accepted partial block " << s << "/" << b;
        }
        for (const std::string& name : qztest::dir_names(root + qztest::item_hex(s)))
          EXPECT_EQ(name.find(".tmp"), std::string::npos) << "the analysis leaves no temporary file: " << name;
      }
    }
  }
  // At least 11 of the 14 writers must have died by the signal.
  EXPECT_GT(killedWhileWriting, 10u) << "the kills must land while the writer works";
  EXPECT_GT(reported.size(), 10u);
}

// A private mount namespace, so the test's tmpfs goes with the process whatever happens.
bool mount_small_tmpfs(const std::string& dir, const char* size, std::string* why) {
  // Needs a privilege that test machines may withhold; a failure here makes the test skip, with
  // `why` as the reason.
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Mounts are often shared between namespaces by default. Without this step the tmpfs could
  // spread back into the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making mounts private: ") + std::strerror(errno);
    return false;
  }
  std::string opts = std::string("size=") + size + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    *why = std::string("mount tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The child mounts the file system, fills it and sends its findings as lines of a key and a value;
// the parent does all the asserting.
TEST(VodCacheDurability, AFullFileSystemFailsTheWritesAndKeepsTheCacheReadable) {
  qztest::TempDir tmp;
  const std::string mnt = tmp.path() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // Run in a child: the namespace change stays out of the other tests.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
    auto say = [&](const std::string& s) {
      std::string line = s + "\n";
      if (write(fds[1], line.data(), line.size()) < 0) _exit(4);
    };
    if (!mount_small_tmpfs(mnt, "1m", &why)) {
      say("skip " + why);
      _exit(0);
    }
    const std::string root = mnt + "/cache/";
    // The space figures say there is room: the file system itself runs out.
    qztest::FakeDiskSizes sizes(200000, 100000, 0);
    {
      OpenCache c(root);
      uint8_t h[20];
      qztest::item_hash(5, h);
      // 40 blocks of 100000 bytes are 4000000 bytes against 1048576 of space, so no more than ten
      // can fit and at least 30 must fail.
      c.fs->create_resource(h, 40, 0, 0, "t", "d", 2);
      const std::string index = "#EXTM3U\n#EXT-X-VERSION:3\n";
      const std::string hex = qztest::item_hex(5);
      // The small index is saved while there is still room, to serve later as the old content that
      // a failed save must leave in place.
      say("saveM3u8 " + std::to_string(c.fs->saveM3u8(hex.c_str(), index.c_str(), static_cast<uint32_t>(index.size()))));
      uint32_t storedCount = 0, failed = 0;
      for (uint32_t n = 0; n < 40; ++n) {
        push(*c.fs, 5, n, qztest::block_bytes(5, n, 100000));
        drain_vod_jobs();
        if (stored(*c.fs, 5, n)) {
          ++storedCount;
        } else {
          ++failed;
        }
      }
      say("stored " + std::to_string(storedCount) + " failed " + std::to_string(failed));
      std::string big(300000, 'i');
      // After the blocks have filled the disk, 300000 bytes cannot fit any more, so this save has
      // to fail.
      say("bigM3u8 " + std::to_string(c.fs->saveM3u8(hex.c_str(), big.c_str(), static_cast<uint32_t>(big.size()))));
      char* back = c.fs->getM3u8(hex.c_str());
      say(std::string("index ") + (back != nullptr && index == back ? "kept" : "lost"));
      free_ex(back);
      int bad = 0;
      for (uint32_t n = 0; n < 40; ++n) {
        if (!stored(*c.fs, 5, n)) continue;
        if (qztest::read_text(block_path(root, 5, n)) != qztest::block_bytes(5, n, 100000)) ++bad;
      }
      say("bad " + std::to_string(bad));
      for (const std::string& name : qztest::dir_names(root + hex))
        if (name.find(".tmp") != std::string::npos) say("leftover " + name);
    }
    // A new start reads the same cache.
    {
      // The first cache was closed at the end of its block, so this one has to learn its contents
      // from the full file system.
      OpenCache c(root);
      uint32_t found = 0;
      for (uint32_t n = 0; n < 40; ++n) found += stored(*c.fs, 5, n) ? 1 : 0;
      uint8_t h[20];
      qztest::item_hash(5, h);
      say("reopened " + std::to_string(c.fs->get_resource(h) != nullptr) + " found " + std::to_string(found));
    }
    _exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  // Waiting before reading works because the child's few short lines fit into the pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string text;
  char buf[1024];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  if (text.rfind("skip ", 0) == 0) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << text.substr(5) << ")";
  // The first word of a line becomes the key and the rest its value: "stored 9 failed 31" gives "9
  // failed 31" under "stored". Each line ends in a newline, so the search always finds one.
  std::map<std::string, std::string> said;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    std::string line = text.substr(p, e - p);
    size_t sp = line.find(' ');
    said[line.substr(0, sp)] = line.substr(sp + 1);
    p = e + 1;
  }
  EXPECT_EQ(said["saveM3u8"], "1");
  unsigned s = 0, f = 0;
  ASSERT_EQ(std::sscanf(said["stored"].c_str(), "%u failed %u", &s, &f), 2) << text;
  EXPECT_GT(s, 3u) << text;
  EXPECT_GT(f, 20u) << "1 MiB holds about ten blocks of 100 kB: " << text;
  EXPECT_EQ(said["bigM3u8"], "-1") << "a failed save reports failure";
  EXPECT_EQ(said["index"], "kept");
  EXPECT_EQ(said["bad"], "0");
  EXPECT_EQ(said.count("leftover"), 0u) << text;
  // The reopened cache must find exactly as many blocks as the first one counted, neither losing a
  // stored block nor accepting a failed one.
  EXPECT_EQ(said["reopened"], "1 found " + std::to_string(s)) << text;
}

}  // namespace
