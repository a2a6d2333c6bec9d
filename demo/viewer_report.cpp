/*
 * Keeps a stop flag, a start time and an output lock for the whole process. Signal handlers and a
 * detached reader of standard input raise the flag, nothing here lowers it, and the viewer polls
 * it through a const reference. The start time has no lock, so the clock must be started before
 * other threads read it.
 */
#include "demo/viewer_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace demo {
namespace {

std::atomic<bool> g_stop{false};
std::chrono::steady_clock::time_point g_t0 = std::chrono::steady_clock::now();
std::mutex g_out;

}  // namespace

void start_clock() { g_t0 = std::chrono::steady_clock::now(); }

long long since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_t0).count();
}

long long cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Microseconds of user and system time are added before the division: 600 and 700 give 1 ms,
  // where dividing each would give 0.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

void say(const std::string& line) {
  // Held over text, newline and flush, so lines from several threads do not mix and a reader on a
  // pipe gets each one at once.
  std::lock_guard<std::mutex> hold(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string word(const char* text) {
  if (text == nullptr || *text == '\0') return "-";
  std::string out;
  for (const char* p = text; *p; ++p) out += (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ? '_' : *p;
  return out;
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which has bind pick a free one; getsockname then tells which. If either
  // call fails the result is 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

const std::atomic<bool>& stop_asked() { return g_stop; }

void watch_stop() {
  // Otherwise a write to a connection or pipe the other end has closed would kill the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, [](int) { g_stop.store(true); });
  signal(SIGTERM, [](int) { g_stop.store(true); });
  std::thread input([] {
    char line[256];
    while (std::fgets(line, sizeof(line), stdin) != nullptr)
      if (std::strncmp(line, "quit", 4) == 0) {
        g_stop.store(true);
        return;
      }
    // A closed pipe means the parent is gone; the end of /dev/null or a file means nothing.
    struct stat st {};
    if (fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) g_stop.store(true);
  });
  // The thread can block in fgets indefinitely, so joining it could hang the exit.
  input.detach();
}

}  // namespace demo
