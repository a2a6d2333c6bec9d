// Collects the lines the engine writes to the Android log while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qztest {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

// Installs itself as the log sink for its lifetime and mutes standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // True when some captured line contains `needle`.
  bool contains(const std::string& needle) const;
  void clear();

 private:
  static void on_line(int prio, const char* tag, const char* text, void* user);
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace qztest
