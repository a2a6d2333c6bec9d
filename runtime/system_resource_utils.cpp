/*
 * Reads device figures from sysinfo, statfs, two proc files and directory walks, and gives 0 when
 * a source cannot be read. The functions are static and mostly independent of each other.
 * getCpuUsage keeps its last sample between calls, since its result is the difference between that
 * sample and a new one. The recursive walk returns its sum through a thread-local, because an nftw
 * callback gets no user argument.
 */
#include "runtime/system_resource_utils.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_system.h"

namespace {

constexpr uint64_t kMiB = 1024u * 1024u;

std::string g_meminfo = "/proc/meminfo";
std::string g_stat = "/proc/stat";

// The previous CPU sample: user, nice, system, idle, iowait, irq, softirq, steal, guest.
uint32_t g_prev_cpu[9] = {0};

// Bytes summed by the directory walk.
thread_local uint64_t t_walk_total = 0;

// Adding half a MiB before the division rounds to the nearest: 1.5 MiB gives 2, 1.4 gives 1.
uint32_t round_mib(uint64_t bytes) { return static_cast<uint32_t>((bytes + kMiB / 2) / kMiB); }

// Parses only the first line, where the kernel puts the sum over the CPUs. Four numbers are the
// minimum because idle is the fourth; later fields that are absent stay 0. The counters may be cut
// to 32 bits because getCpuUsage works with unsigned differences.
bool read_cpu_line(FILE* f, uint32_t out[9]) {
  char line[512];
  if (std::fgets(line, sizeof line, f) == nullptr) return false;
  unsigned long long v[9] = {0};
  int n = std::sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5], &v[6], &v[7], &v[8]);
  if (n < 4) return false;
  for (int i = 0; i < 9; ++i) out[i] = static_cast<uint32_t>(v[i]);
  return true;
}

int add_entry(const char*, const struct stat* st, int, struct FTW*) {
  t_walk_total += static_cast<uint64_t>(st->st_size);
  // Zero tells nftw to go on; another value would end the walk.
  return 0;
}

}  // namespace

uint32_t CSystemResourceUtils::getTotalMemorySize() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  // Widened before the multiplication, as totalram counts units of mem_unit bytes and can be a
  // 32-bit type.
  return static_cast<uint32_t>(static_cast<uint64_t>(si.totalram) * si.mem_unit / kMiB);
}

uint32_t CSystemResourceUtils::getFreeMemorySize() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(si.freeram) * si.mem_unit / kMiB);
}

uint32_t CSystemResourceUtils::getMemorySize(uint32_t& free_mb, uint32_t& available_mb, uint32_t& cached_mb) {
  FILE* f = std::fopen(g_meminfo.c_str(), "r");
  if (f == nullptr) {
    int err = errno;
    QZ_LOG_LEVEL_ERR(1, "open proc meminfo failed,%d,%s", err, std::strerror(err));
    return 0;
  }
  // The kernel's order: MemTotal, MemFree, MemAvailable, Buffers, Cached.
  char lines[5][40];
  int got = 0;
  while (got < 5 && std::fgets(lines[got], sizeof lines[got], f) != nullptr) {
    size_t len = std::strlen(lines[got]);
    // A line longer than the buffer: skip the rest so the next line starts in place.
    if (len > 0 && lines[got][len - 1] != '\n') {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    ++got;
  }
  std::fclose(f);
  // The outputs are assigned only once five lines were read, so a short file leaves them as they
  // were. Lines are picked by position; their labels are not checked.
  if (got < 5) return 0;
  free_mb = static_cast<uint32_t>(getNumFromMeminfoLine(lines[1], static_cast<int>(std::strlen(lines[1]))) / 1024);
  available_mb = static_cast<uint32_t>(getNumFromMeminfoLine(lines[2], static_cast<int>(std::strlen(lines[2]))) / 1024);
  cached_mb = static_cast<uint32_t>(getNumFromMeminfoLine(lines[4], static_cast<int>(std::strlen(lines[4]))) / 1024);
  return cached_mb;
}

// Works backwards from the end: in "MemFree: 2048 kB\n" it clears the newline, "kB" and the blank,
// steps back over the digits and converts 2048. getMemorySize then divides by 1024 and reports 2
// MiB.
int CSystemResourceUtils::getNumFromMeminfoLine(char* line, int len) {
  if (line == nullptr || len <= 0 || line[0] == '\0') {
    QZ_LOG_LEVEL_ERR(1, "mem info line is wrong:%s %d", line != nullptr ? line : "", len);
    return 0;
  }
  int i = len - 1;
  while (i >= 0 && !std::isdigit(static_cast<unsigned char>(line[i]))) line[i--] = '\0';
  if (i < 0) return 0;
  while (i >= 0 && std::isdigit(static_cast<unsigned char>(line[i]))) --i;
  if (i < 0) return 0;
  return std::atoi(line + i + 1);
}

uint32_t CSystemResourceUtils::getWorkPathTotalSize() { return getPathTotalSize(qz_get_work_path()); }

uint32_t CSystemResourceUtils::getWorkPathAvailableSize() { return getPathAvailableSize(qz_get_work_path()); }

uint32_t CSystemResourceUtils::getWorkPathUsedSize() { return getUsedSizeForPathSysApi(qz_get_work_path()); }

uint32_t CSystemResourceUtils::getPathTotalSize(const char* path) {
  struct statfs fs;
  if (path == nullptr || statfs(path, &fs) != 0) return 0;
  return round_mib(static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize));
}

uint32_t CSystemResourceUtils::getPathAvailableSize(const char* path) {
  struct statfs fs;
  if (path == nullptr || statfs(path, &fs) != 0) return 0;
  // f_bavail counts the blocks open to unprivileged users, which can be fewer than the free ones.
  return round_mib(static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize));
}

uint32_t CSystemResourceUtils::getUsedSizeForPathSysApi(const char* dir) {
  if (dir == nullptr) return 0;
  t_walk_total = 0;
  // The walk holds at most one directory open at a time. The sum is of file lengths, not of disk
  // blocks in use.
  if (nftw(dir, add_entry, 1, FTW_PHYS) != 0) return 0;
  return round_mib(t_walk_total);
}

uint32_t CSystemResourceUtils::getUsedSizeForPathTraverseFile(const char* dir) {
  if (dir == nullptr) return 0;
  qz_find_entry e;
  qz_find_t l = qz_file_find_first(dir, e, 1);
  if (l == nullptr) return 0;
  uint64_t total = 0;
  do {
    const char* name = qz_file_find_get_name(e);
    // In a do-while, continue jumps to the condition, so a skipped entry still advances the
    // search.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (qz_file_find_is_dir(e)) continue;
    char path[256];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
    int64_t size = qz_file_attribe(path, nullptr);
    if (size > 0) total += static_cast<uint64_t>(size);
  } while (qz_file_find_next(l, e));
  qz_file_find_close(l);
  return round_mib(total);
}

int CSystemResourceUtils::getCpuUsage() {
  FILE* f = std::fopen(g_stat.c_str(), "r");
  if (f == nullptr) {
    int err = errno;
    QZ_LOG_LEVEL_ERR(1, "open proc stat failed,%d,%s", err, std::strerror(err));
    return 0;
  }
  // A zero user count stands for no earlier sample; the baseline is then read from the same file
  // just before the second reading.
  if (g_prev_cpu[0] == 0) {
    read_cpu_line(f, g_prev_cpu);
    std::rewind(f);
  }
  uint32_t cur[9] = {0};
  bool ok = read_cpu_line(f, cur);
  std::fclose(f);
  if (!ok) return 0;
  uint32_t prev_total = 0, cur_total = 0;
  for (int i = 0; i < 9; ++i) {
    prev_total += g_prev_cpu[i];
    cur_total += cur[i];
  }
  // Totals of 1000 and 1200 with idle at 700 and 850 give dt 200, didle 150, 50 busy ticks and 25
  // percent. Unsigned subtraction stays right when a sum wraps. Only idle is taken off, so iowait
  // counts as busy.
  const uint32_t dt = cur_total - prev_total;
  const uint32_t didle = cur[3] - g_prev_cpu[3];
  std::memcpy(g_prev_cpu, cur, sizeof cur);
  if (dt == 0) return 0;
  // In 64 bits: the busy ticks times 100 can pass 32 bits after a long pause.
  uint64_t busy = didle <= dt ? dt - didle : 0;
  return static_cast<int>(busy * 100u / dt);
}

void CSystemResourceUtils::setProcFiles(const char* meminfo, const char* stat) {
  g_meminfo = meminfo != nullptr ? meminfo : "/proc/meminfo";
  g_stat = stat != nullptr ? stat : "/proc/stat";
}
