// Device measurements: memory, file-system space, bytes under a directory, CPU load.
// All sizes are whole MiB; file-system and directory figures rounded, memory truncated.
#pragma once

#include <cstdint>

class CSystemResourceUtils {
 public:
  static uint32_t getTotalMemorySize();
  static uint32_t getFreeMemorySize();
  // MemFree, MemAvailable and Cached of /proc/meminfo in MiB; returns cached. The outputs
  // stay untouched (and 0 is returned) when the file cannot be read.
  static uint32_t getMemorySize(uint32_t& free_mb, uint32_t& available_mb, uint32_t& cached_mb);
  // The last decimal number of a meminfo line (the text after it is cleared); 0 when the
  // number starts the line or there is none.
  static int getNumFromMeminfoLine(char* line, int len);

  // Space of the work path's file system, and the bytes stored under the work path.
  static uint32_t getWorkPathTotalSize();
  static uint32_t getWorkPathAvailableSize();
  static uint32_t getWorkPathUsedSize();
  // Space of the file system that holds `path`.
  static uint32_t getPathTotalSize(const char* path);
  static uint32_t getPathAvailableSize(const char* path);
  // Sizes of every entry under dir, recursively (directories with their own size,
  // symbolic links not followed); 0 when the walk fails. Not for concurrent calls.
  static uint32_t getUsedSizeForPathSysApi(const char* dir);
  // Sizes of the regular entries directly in dir.
  static uint32_t getUsedSizeForPathTraverseFile(const char* dir);
  // Busy percentage since the previous call (0 on the first). Not for concurrent calls.
  static int getCpuUsage();

  // Where the kernel figures are read from (tests point these at fixture files); null
  // restores "/proc/meminfo" and "/proc/stat".
  static void setProcFiles(const char* meminfo, const char* stat);
};
