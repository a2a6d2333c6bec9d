/*
 * Gathers log lines in a vector guarded by one mutex, so logging threads and the test can use it
 * together. The constructor registers the object as the sink's user pointer, which the static
 * callback casts back.
 */
#include "tests/runtime/support/log_capture.h"

#include <qz_platform/log_capture.h>

namespace qztest {

LogCapture::LogCapture() {
  qz_platform_set_log_stderr(0);
  qz_platform_set_log_sink(&LogCapture::on_line, this);
}

LogCapture::~LogCapture() {
  qz_platform_set_log_sink(nullptr, nullptr);
  qz_platform_set_log_stderr(1);
}

void LogCapture::on_line(int prio, const char* tag, const char* text, void* user) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> g(self->mu_);
  self->lines_.push_back({prio, tag, text});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  // The copy is made under the lock, so callers can walk it while lines keep arriving.
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& l : lines_)
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

}  // namespace qztest
