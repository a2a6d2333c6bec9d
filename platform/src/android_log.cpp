// Writes what Android's liblog would take: priority, tag and text on standard error,
// and hands each line to a sink that tests install.
#include <android/log.h>
#include <qz_platform/log_capture.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

struct Sink {
  std::mutex mu;
  qz_log_sink_fn fn = nullptr;
  void* user = nullptr;
  int to_stderr = std::getenv("QZ_LOG_QUIET") == nullptr;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log during exit
  return *s;
}

char prio_letter(int prio) {
  static const char letters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

}  // namespace

extern "C" void qz_platform_set_log_sink(qz_log_sink_fn fn, void* user) {
  Sink& s = sink();
  std::lock_guard<std::mutex> g(s.mu);
  s.fn = fn;
  s.user = user;
}

extern "C" void qz_platform_set_log_stderr(int on) {
  Sink& s = sink();
  std::lock_guard<std::mutex> g(s.mu);
  s.to_stderr = on;
}

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  Sink& s = sink();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.to_stderr) std::fprintf(stderr, "%c/%s: %s\n", prio_letter(prio), tag, text);
  if (s.fn != nullptr) s.fn(prio, tag, text, s.user);
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return __android_log_write(prio, tag, buf);
}
