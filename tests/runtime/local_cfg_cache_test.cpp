// The config cache file read back by an independent reader (Python's struct, from the
// layout table), the slot and growth rules, and torn or hostile files read as absent.
#include "runtime/local_cfg_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/qz_system.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

// What the independent reader makes of the file.
std::string dump(const std::string& path) {
  return qztest::run_command("python3 " QZ_TEST_DATA_DIR "/cfg_cache_dump.py " + path + " 2>&1");
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LocalCfgCacheTest : public ::testing::Test {
 protected:
  qztest::TempDir dir;
  std::string path = dir.file("cache.log");
};

TEST_F(LocalCfgCacheTest, LayoutAsTheIndependentReaderSeesIt) {
  CLocalCfgCache c(path);
  ASSERT_TRUE(c.store(3, "hello", 5));
  EXPECT_EQ(dump(path), "a5b79cd3 8 272\n2 8 3 0 68656c6c6f000000\n");
  char buf[100];
  EXPECT_EQ(c.load(3, buf, sizeof buf), 8u);
  EXPECT_EQ(std::string(buf, 8), std::string("hello\0\0\0", 8));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";
  // A larger record under the same key moves to the end; the old bytes leave.
  ASSERT_TRUE(c.store(100, "ABCD", 4));
  ASSERT_TRUE(c.store(3, "0123456789abcdefghij", 20));
  EXPECT_EQ(dump(path), "a5b79cd3 24 288\n2 20 3 4 303132333435363738396162636465666768696a\n16 4 100 0 41424344\n");
  // A shorter record overwrites in place; the rest of the old one is cleared.
  ASSERT_TRUE(c.store(3, "xy", 2));
  EXPECT_EQ(dump(path), "a5b79cd3 24 288\n2 20 3 4 7879" + std::string(36, '0') + "\n16 4 100 0 41424344\n");
  EXPECT_EQ(c.load(3, buf, 2), 2u);
  EXPECT_EQ(c.load(7, buf, sizeof buf), 0u);
  EXPECT_EQ(c.load(0, buf, sizeof buf), 0u);
  EXPECT_FALSE(c.store(0, "x", 1));
  EXPECT_FALSE(c.store(5, "x", 0));
}

TEST_F(LocalCfgCacheTest, KeysAboveSixteenShareSixteenSlots) {
  CLocalCfgCache c(path);
  ASSERT_TRUE(c.store(100, "a", 1));
  ASSERT_TRUE(c.store(200, "b", 1));
  std::string d = dump(path);
  EXPECT_NE(d.find("\n16 4 100 0 61000000\n17 4 200 4 62000000\n"), std::string::npos) << d;
  for (uint16_t k = 300; k < 314; ++k) ASSERT_TRUE(c.store(k, "c", 1)) << k;
  EXPECT_FALSE(c.store(999, "d", 1)) << "a seventeenth key above 16 is dropped";
  EXPECT_TRUE(c.store(200, "e", 1)) << "a held key still finds its slot";
  char buf[4];
  EXPECT_EQ(c.load(200, buf, 4), 4u);
  EXPECT_EQ(buf[0], 'e');
  // A record that would take the file past 65,535 bytes is refused; the file stays.
  std::vector<char> big(65300, 'z');
  EXPECT_FALSE(c.store(5, big.data(), static_cast<uint16_t>(big.size())));
  EXPECT_EQ(c.load(100, buf, 4), 4u);
}

TEST(LocalCfgCacheEngine, NothingIsWrittenBeforeTheWorkPathIsSet) {
  // This test binary never starts the runtime, so the work path is empty.
  ASSERT_STREQ(qz_get_work_path(), "");
  EXPECT_FALSE(store_local_cfg_cache(3, "x", 1));
  char buf[4];
  EXPECT_EQ(load_loacal_cfg_cache(3, buf, sizeof buf), 0u);
  EXPECT_NE(access("cache.log", F_OK), 0) << "no file in the current folder";
}

TEST_F(LocalCfgCacheTest, TornOrHostileFilesReadAsAbsent) {
  CLocalCfgCache c(path);
  ASSERT_TRUE(c.store(3, "hello", 5));
  ASSERT_TRUE(c.store(100, "abcd", 4));
  const std::string good = file_bytes(path);
  auto with = [&](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  const std::string le_big("\xff\xff\x00\x00", 4);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 100)},
      {"cut in the data", good.substr(0, good.size() - 2)},
      {"longer than its data length", good + "xx"},
      {"wrong magic", with(0, "XXXX")},
      {"record past the data", with(8 + 8 * 2 + 4, le_big)},
      {"size not a multiple of 4", with(8 + 8 * 2, std::string("\x05\x00", 2))},
      {"key in the wrong slot", with(8 + 8 * 2 + 2, std::string("\x04\x00", 2))},
      {"low key in a shared slot", with(8 + 8 * 16 + 2, std::string("\x02\x00", 2))},
      {"overlapping records", with(8 + 8 * 16 + 4, std::string("\x04\x00\x00\x00", 4))},
      {"over 65,535 bytes", good + std::string(70000, 'x')},
  };
  for (const auto& k : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << k.bytes;
    char buf[64];
    EXPECT_EQ(c.load(3, buf, sizeof buf), 0u) << k.name;
    EXPECT_EQ(c.load(100, buf, sizeof buf), 0u) << k.name;
    // The next store replaces it with a file holding only the new record.
    ASSERT_TRUE(c.store(9, "new", 3)) << k.name;
    EXPECT_EQ(dump(path), "a5b79cd3 4 268\n8 4 9 0 6e657700\n") << k.name;
  }
  // A symlink in the file's place is not followed.
  std::remove(path.c_str());
  const std::string target = dir.file("elsewhere");
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  char buf[8];
  EXPECT_EQ(c.load(3, buf, sizeof buf), 0u);
  EXPECT_TRUE(c.store(3, "x", 1));
  EXPECT_EQ(file_bytes(target), "keep");
}

}  // namespace
