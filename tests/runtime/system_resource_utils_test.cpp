/*
 * Checks the memory, disk and CPU figures of CSystemResourceUtils against free, df, awk and Python
 * on the same machine, and against small fixture files whose results are known. Sizes are in whole
 * MiB and CPU usage is in percent. Commands go through run(), and number() takes the leading
 * integer of their output. setProcFiles redirects the meminfo and stat paths for the whole
 * process, so a test that uses it passes null at the end of its fixture part to return to the real
 * files. CPU usage is measured against the previous call, which makes the order of calls part of
 * that test.
 */
#include "runtime/system_resource_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/qz_system.h"
#include "tests/runtime/support/log_capture.h"

namespace {

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/qz_res_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // rm removes a symbolic link itself and not its target, which matters for the link to /usr made
  // in one of the tests.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns an empty string when the command cannot be started; number() turns that into 0, which
// the checks for a positive total catch.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

long number(const std::string& cmd) { return std::strtol(run(cmd).c_str(), nullptr, 10); }

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

void write_size(const std::string& path, size_t bytes) { write_file(path, std::string(bytes, 'z')); }

TEST(SystemResources, MemoryAgreesWithFree) {
  long total = number("free -m | awk '/^Mem:/ {print $2}'");
  long free_mb = number("free -m | awk '/^Mem:/ {print $4}'");
  ASSERT_GT(total, 0);
  // The two MiB allow for rounding. For the moving free figure below, a machine with 16000 MiB
  // gets a tolerance of 1024 + 800 = 1824.
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getTotalMemorySize()), total, 2);
  // Free memory moves while other work runs: a generous tolerance.
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getFreeMemorySize()), free_mb, 1024 + total / 20);
}

TEST(SystemResources, MeminfoFiguresAgreeWithTheKernelsFile) {
  uint32_t free_mb = 0, avail = 0, cached = 0;
  uint32_t r = CSystemResourceUtils::getMemorySize(free_mb, avail, cached);
  // The return value repeats the cached figure that is also written to the third argument.
  EXPECT_EQ(r, cached);
  long want_free = number("awk '/^MemFree:/ {print int($2/1024)}' /proc/meminfo");
  long want_avail = number("awk '/^MemAvailable:/ {print int($2/1024)}' /proc/meminfo");
  long want_cached = number("awk '/^Cached:/ {print int($2/1024)}' /proc/meminfo");
  long slack = 1024 + number("awk '/^MemTotal:/ {print int($2/1024)}' /proc/meminfo") / 20;
  EXPECT_NEAR(static_cast<long>(free_mb), want_free, slack);
  EXPECT_NEAR(static_cast<long>(avail), want_avail, slack);
  EXPECT_NEAR(static_cast<long>(cached), want_cached, slack);
}

TEST(SystemResources, MeminfoFromAFixtureAndAMissingFile) {
  TempDir t;
  write_file(t.file("meminfo"),
             "MemTotal:       16318600 kB\n"
             "MemFree:          123456 kB\n"
             "MemAvailable:    8388608 kB\n"
             "Buffers:           10240 kB\n"
             "Cached:           204800 kB\n"
             "SwapCached:            0 kB\n");
  CSystemResourceUtils::setProcFiles(t.file("meminfo").c_str(), nullptr);
  uint32_t f = 0, a = 0, c = 0;
  // KiB are divided by 1024 and rounded down: 123456 gives 120, 8388608 gives 8192 and 204800
  // gives 200. The SwapCached line also contains "Cached:", and a loose match would replace the
  // 200 with 0.
  EXPECT_EQ(CSystemResourceUtils::getMemorySize(f, a, c), 200u);
  EXPECT_EQ(f, 120u);
  EXPECT_EQ(a, 8192u);
  EXPECT_EQ(c, 200u);
  qztest::LogCapture cap;
  CSystemResourceUtils::setProcFiles(t.file("missing").c_str(), nullptr);
  // A value other than 0 shows that a failed open leaves the arguments alone while the return
  // value is 0.
  f = a = c = 7;
  EXPECT_EQ(CSystemResourceUtils::getMemorySize(f, a, c), 0u);
  EXPECT_EQ(f, 7u);  // untouched
  EXPECT_TRUE(cap.contains("open proc meminfo failed,2,No such file or directory"));
  CSystemResourceUtils::setProcFiles(nullptr, nullptr);
}

TEST(SystemResources, NumberAtTheEndOfAMeminfoLine) {
  // The parser wants a number with something before it on the line. Finding none gives 0 without a
  // message; an empty line is also logged as wrong.
  struct Case {
    const char* line;
    int want;
    bool logs;
  } cases[] = {
      {"MemFree:          123456 kB\n", 123456, false},
      {"Cached: 7 kB", 7, false},
      {"HugePages_Total:       0\n", 0, false},
      {"123456 kB", 0, false},  // the number starts the line
      {"MemFree: kB\n", 0, false},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    qztest::LogCapture cap;
    char buf[64];
    std::strcpy(buf, c.line);
    EXPECT_EQ(CSystemResourceUtils::getNumFromMeminfoLine(buf, static_cast<int>(std::strlen(buf))), c.want) << c.line;
    EXPECT_EQ(cap.contains("mem info line is wrong:"), c.logs) << c.line;
  }
  char buf[] = "MemFree: 5 kB";
  // The length argument decides, not the NUL: with 0 the 5 in the buffer is not found.
  EXPECT_EQ(CSystemResourceUtils::getNumFromMeminfoLine(buf, 0), 0);
}

TEST(SystemResources, FileSystemSpaceAgreesWithDf) {
  const char* path = "/tmp";
  // The -P option keeps each file system on one output line, so the second line always holds the
  // figures.
  long total = number("df -m -P /tmp | awk 'NR==2 {print $2}'");
  long avail = number("df -m -P /tmp | awk 'NR==2 {print $4}'");
  ASSERT_GT(total, 0);
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getPathTotalSize(path)), total, 2);
  // Other work writes to the disk meanwhile.
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getPathAvailableSize(path)), avail, 512 + avail / 50);
  EXPECT_EQ(CSystemResourceUtils::getPathTotalSize("/no/such/path"), 0u);
}

TEST(SystemResources, BytesUnderADirectoryAgreeWithPython) {
  TempDir t;
  write_size(t.file("a"), 3 * 1024 * 1024);
  write_size(t.file("b"), 1536 * 1024);
  mkdir(t.file("sub").c_str(), 0755);
  // Together the three files hold 6.5 MiB and 4000 bytes. With the directories and the link added,
  // the sum is just past the half and rounds to 7.
  write_size(t.file("sub/c"), 2 * 1024 * 1024 + 4000);
  symlink("/usr", t.file("link").c_str());  // not followed
  // os.walk does not enter the linked directory and lstat counts the link itself. Adding 524288
  // before the division rounds to the nearest MiB.
  const std::string py =
      "python3 -c \"import os,sys\n"
      "t=0\n"
      "for r,ds,fs in os.walk(sys.argv[1]):\n"
      "  for n in ds+fs: t+=os.lstat(os.path.join(r,n)).st_size\n"
      "t+=os.lstat(sys.argv[1]).st_size\n"
      "print((t+524288)//1048576)\" '" + t.path() + "'";
  long want = number(py);
  EXPECT_EQ(want, 7);
  EXPECT_EQ(static_cast<long>(CSystemResourceUtils::getUsedSizeForPathSysApi(t.path().c_str())), want);
  // Direct regular entries only: a and b (4.5 MiB, rounded to 5).
  EXPECT_EQ(CSystemResourceUtils::getUsedSizeForPathTraverseFile(t.path().c_str()), 5u);
  mkdir(t.file("empty").c_str(), 0755);
  // The directory's own few bytes count too, but round down to 0.
  EXPECT_EQ(CSystemResourceUtils::getUsedSizeForPathSysApi(t.file("empty").c_str()), 0u);
  EXPECT_EQ(CSystemResourceUtils::getUsedSizeForPathSysApi(t.file("missing").c_str()), 0u);
  EXPECT_EQ(CSystemResourceUtils::getUsedSizeForPathTraverseFile(t.file("missing").c_str()), 0u);
}

TEST(SystemResources, CpuUsageFromSamples) {
  TempDir t;
  write_file(t.file("a"), "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  write_file(t.file("b"), "cpu  200 0 150 1150 0 0 0 0 0 0\ncpu0 200 0 150 1150 0 0 0 0 0 0\n");
  CSystemResourceUtils::setProcFiles(nullptr, t.file("a").c_str());
  // This expects no earlier getCpuUsage call in the process; one would have left a sample to
  // compare with.
  EXPECT_EQ(CSystemResourceUtils::getCpuUsage(), 0);  // the first call has nothing to compare
  CSystemResourceUtils::setProcFiles(nullptr, t.file("b").c_str());
  // From a to b the total grows from 1000 to 1500 ticks and the busy part, user plus system, from
  // 200 to 350: 150 of 500 is 30 percent.
  EXPECT_EQ(CSystemResourceUtils::getCpuUsage(), 30);  // 150 busy of 500 ticks
  // The same sample twice gives a difference of 0 ticks, which must not end up as a divisor.
  EXPECT_EQ(CSystemResourceUtils::getCpuUsage(), 0);   // no ticks in between
  qztest::LogCapture cap;
  CSystemResourceUtils::setProcFiles(nullptr, t.file("missing").c_str());
  EXPECT_EQ(CSystemResourceUtils::getCpuUsage(), 0);
  EXPECT_TRUE(cap.contains("open proc stat failed,2,"));

  // The real file: a busy second gives a percentage.
  CSystemResourceUtils::setProcFiles(nullptr, nullptr);
  // The result is ignored; the call replaces the fixture's sample with one from the real file, so
  // that the next call measures the second in between.
  CSystemResourceUtils::getCpuUsage();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // volatile keeps the compiler from removing the loop's work.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  int busy = CSystemResourceUtils::getCpuUsage();
  EXPECT_GE(busy, 0);
  EXPECT_LE(busy, 100);
}

TEST(SystemResources, WorkPathFigures) {
  // Before the runtime knows its work path there is nothing to measure.
  if (qz_get_work_path()[0] == '\0') {
    EXPECT_EQ(CSystemResourceUtils::getWorkPathTotalSize(), 0u);
    EXPECT_EQ(CSystemResourceUtils::getWorkPathUsedSize(), 0u);
  }
  TempDir t;
  write_size(t.file("blob"), 3 * 1024 * 1024);
  // The start-up sets the work path for the whole process and adds the trailing slash checked
  // below.
  qz_system_init(t.path().c_str(), nullptr, nullptr);  // no engine services here: paths only
  ASSERT_EQ(std::string(qz_get_work_path()), t.path() + "/");
  long total = number("df -m -P '" + t.path() + "' | awk 'NR==2 {print $2}'");
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getWorkPathTotalSize()), total, 2);
  long avail = number("df -m -P '" + t.path() + "' | awk 'NR==2 {print $4}'");
  EXPECT_NEAR(static_cast<long>(CSystemResourceUtils::getWorkPathAvailableSize()), avail, 512 + avail / 50);
  // The blob and the log directory the start-up made.
  EXPECT_EQ(CSystemResourceUtils::getWorkPathUsedSize(), 3u);
}

}  // namespace
