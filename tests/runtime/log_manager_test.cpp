// ctest-labels: tsan
#include "runtime/log_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::TempDir;

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists names through ls, one per line, with the newline stripped. The path is put in single
// quotes, so it must not contain one itself. If popen fails the result is empty.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  FILE* p = popen(("ls -1 '" + dir + "'").c_str(), "r");
  char line[512];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p != nullptr) pclose(p);
  return out;
}

TEST(LogManager, DirectoryFromBaseAndName) {
  TempDir t;
  const std::string b = t.path();
  struct Case {
    std::string base;
    const char* name;
    std::string want;  // "" when refused
  } cases[] = {
      {b, "logs", b + "/logs/"},
      {b + "/", "logs", b + "/logs/"},
      {b + "/", "other/", b + "/other/"},
      {b, "", b + "/logs/"},
      {b + "/" + std::string(200, 'x'), "logs", ""},  // does not fit: refused, never cut
  };
  for (const Case& c : cases) {
    // A fresh manager for each row, because the directory can be set only once per object.
    LogManager m;
    int rc = m.init_log_manager(c.base.c_str(), c.name);
    if (c.want.empty()) {
      EXPECT_EQ(rc, -1) << c.base;
      EXPECT_STREQ(m.log_dir(), "");
      continue;
    }
    EXPECT_EQ(rc, 0) << c.base;
    EXPECT_EQ(std::string(m.log_dir()), c.want);
    EXPECT_TRUE(is_dir(c.want)) << c.want;
    EXPECT_EQ(m.init_log_manager("/elsewhere", "x"), 0);  // set once: nothing changes
    EXPECT_EQ(std::string(m.log_dir()), c.want);
  }
}

TEST(LogManager, EmptyBaseMeansTheCurrentDirectory) {
  TempDir t;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  {
    // The log directory is relative here, so the manager lives in an inner scope and is gone
    // before the old working directory comes back.
    LogManager m;
    EXPECT_EQ(m.init_log_manager(nullptr, nullptr), 0);
    EXPECT_STREQ(m.log_dir(), "./logs/");
    EXPECT_TRUE(is_dir(t.path() + "/logs"));
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST(LogManager, LoggersByName) {
  LogManager m;
  EXPECT_EQ(m.getLogger(""), nullptr);
  // 32 characters are one too many; the 31 on the next line are the longest name accepted.
  EXPECT_EQ(m.getLogger(std::string(32, 'n').c_str()), nullptr);
  Logger* a = m.getLogger(std::string(31, 'n').c_str());
  ASSERT_NE(a, nullptr);
  Logger* b = m.getLogger("net");
  EXPECT_NE(a, b);
  EXPECT_EQ(m.getLogger("net"), b);
}

TEST(LogRingBuffer, WrapsOnlyStrictlyBeforeTheReader) {
  LogRingBuffer r(10);  // raised to the minimum
  ASSERT_EQ(r.size(), LogRingBuffer::kMinSize);
  const uint32_t n = r.size();
  std::string a(60000, 'a'), b(49999, 'b');
  std::vector<char> out(n);
  ASSERT_TRUE(r.put(a.data(), 60000));
  ASSERT_EQ(r.take(out.data(), 50000), 50000u);  // reader at 50,000
  EXPECT_FALSE(r.put(std::string(50000, 'c').data(), 50000));  // would reach the reader
  ASSERT_TRUE(r.put(b.data(), 49999));                        // wraps to the start
  EXPECT_FALSE(r.put("d", 1));                                // writer would meet the reader
  EXPECT_EQ(r.used(), 10000u + 49999u);
  // Asks for more than is held and gets 59,999 bytes in the order written: 10,000 from offset
  // 50,000 up to 60,000, then 49,999 from the start of the ring.
  ASSERT_EQ(r.take(out.data(), n), 59999u);
  EXPECT_EQ(std::string(out.data(), 10000), std::string(10000, 'a'));
  EXPECT_EQ(std::string(out.data() + 10000, 49999), b);
  EXPECT_EQ(r.used(), 0u);
  EXPECT_FALSE(r.put(std::string(n, 'e').data(), n));  // never the whole ring
  // The last read ended at offset 49,999, yet an empty ring still takes n - 1 bytes, so its
  // capacity does not depend on where the reader stopped.
  EXPECT_TRUE(r.put(std::string(n - 1, 'e').data(), n - 1));
}

TEST(Logger, FlushesIntoNamedFilesAndRotates) {
  TempDir t;
  LogManager m;
  ASSERT_EQ(m.init_log_manager(t.path().c_str(), "logs"), 0);
  const std::string dir = m.log_dir();
  Logger* plain = m.getLogger("plain");
  LOG_CFG cfg{0, 1u, 1000000, 0, 0, 0, "plain"};
  ASSERT_TRUE(plain->config(cfg));
  ASSERT_TRUE(plain->append("hello\n", 6, 3));
  // Called by hand instead of through run_loop(), so the flush has finished when the file is read
  // back.
  EXPECT_EQ(m.handle_timeout(nullptr), 0);
  EXPECT_EQ(read_all(dir + "plain_0000.log"), "hello\n");

  Logger* rot = m.getLogger("rot");
  LOG_CFG rcfg{0, 1u | 2u | 4u, 10, 0, 0, 0, "rot"};
  ASSERT_TRUE(rot->config(rcfg));
  // These 11 bytes exceed the limit of 10, so the flush after the next append goes to another
  // file: file_index() moves from 1 to 2 and two files are left.
  rot->append("first line\n", 11, 3);
  m.handle_timeout(nullptr);
  EXPECT_EQ(rot->file_index(), 1u);
  rot->append("second\n", 7, 3);  // the first file passed its 10 bytes
  m.handle_timeout(nullptr);
  EXPECT_EQ(rot->file_index(), 2u);
  std::vector<std::string> files = list_dir(dir);
  int rotated = 0;
  // The time in the name varies, so only the prefix and the length are compared; the literal below
  // just supplies the right length.
  for (const std::string& f : files) {
    // rot_YYYY-MM-DD_HH_MM_SS_000N.log
    if (f.rfind("rot_", 0) == 0 && f.size() == std::string("rot_2025-12-22_00_00_00_0001.log").size()) ++rotated;
  }
  EXPECT_EQ(rotated, 2) << dir;
}

TEST(Logger, BlockingLinesWaitForRoom) {
  LogManager m;
  Logger* l = m.getLogger("blk");
  LOG_CFG cfg{0, 0, 1000000, 0, 0, 5, "blk"};
  ASSERT_TRUE(l->config(cfg));
  std::string big(LogRingBuffer::kMinSize - 10, 'x');
  // Leaves about 10 bytes, too few for the 16 that follow. Level 9 is accepted here because there
  // is still room: the blocking level matters only when a line does not fit.
  ASSERT_TRUE(l->append(big.data(), static_cast<uint32_t>(big.size()), 9));
  EXPECT_FALSE(l->append("0123456789abcdef", 16, 9));  // above the blocking level: dropped
  TempDir t;
  // The 50 ms delay makes it likely that the append below is already waiting when ProcTimer()
  // empties the ring. Had the drain come first, the append would simply find room and the test
  // would still pass.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<char> copy(LogManager::kCopySize);
    l->ProcTimer(1u << 30, (t.path() + "/").c_str(), copy.data(), LogManager::kCopySize);
  });
  EXPECT_TRUE(l->append("0123456789abcdef", 16, 5));  // at the blocking level: waits
  // The thread uses l, which comes from m, and t, so it must end before either is destroyed.
  drain.join();
}

TEST(LogManager, LoopStopsWhenAsked) {
  LogManager m;
  // The wait for state 1 keeps stop_loop() from being called before the loop runs. State 3 is read
  // after the join, when run_loop() has returned.
  std::thread loop([&] { m.run_loop(); });
  while (m.loop_state() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.stop_loop();
  loop.join();
  EXPECT_EQ(m.loop_state(), 3);
}

TEST(LogManager, ShutdownDeletesTheSingleton) {
  LogManager* m = qz_singleton<LogManager>::instance();
  ASSERT_NE(m, nullptr);
  // Deletes the object m points to, so m must not be used from here on.
  system_log_shutdown();
  EXPECT_EQ(qz_singleton<LogManager>::peek(), nullptr);
}

}  // namespace
